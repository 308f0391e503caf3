/*
 * Pins down how YAML text becomes typed values, JSON, diagnostics and line numbers. Most tests
 * send text through the helpers `parse` and `parse_ok`, then compare either the typed value or its
 * compact JSON, so merging and key conversion are checked as a whole parse applies them. Refused
 * input is judged by its diagnostic: code, message, recorded file and line. The line lookup is
 * tested on a hand-built file, and `scalar_text` by parsing its output again.
 */
#include "qel-core/yaml.h"

#include <unistd.h>

#include <cmath>
#include <limits>
#include <fstream>

#include <gtest/gtest.h>

namespace qel_core::yaml {
namespace {

// `f.yml` is only the name recorded in diagnostics, and nothing is read from disk. SyntaxFailures
// expects this exact name.
std::optional<YamlFile> parse(std::string text, diag::Diagnostics& diags) {
  return YamlFile::parse(std::move(text), "f.yml", diags);
}

// A failed parse is reported with its first message and then gives a null value, so the calling
// test runs on. EXPECT is needed because gtest's ASSERT macros return without a value and so don't
// compile here.
Value parse_ok(std::string text) {
  diag::Diagnostics diags;
  auto f = parse(std::move(text), diags);
  EXPECT_TRUE(f) << (diags.items.empty() ? "" : diags.items[0].message);
  return f ? f->value : Value();
}

std::string json_of(std::string text) { return to_json(parse_ok(std::move(text))).dump(); }

TEST(Yaml, CoreSchemaTyping) {
  struct Case {
    std::string text;
    std::string kind;  // what the scalar resolves to
    std::string json;
  };
  // Near misses matter as much as matches: `yes` and `1_000` stay strings, `007` is decimal 7, and
  // quotes or `!!str` keep 42 a string while `!!int` turns a quoted 42 into a number.
  const Case cases[] = {
      {"~", "null", "null"},         {"null", "null", "null"},
      {"NULL", "null", "null"},      {"", "null", "null"},
      {"true", "bool", "true"},      {"False", "bool", "false"},
      {"yes", "string", "\"yes\""},  {"42", "int", "42"},
      {"-7", "int", "-7"},           {"+3", "int", "3"},
      {"0x1F", "int", "31"},         {"0o17", "int", "15"},
      {"007", "int", "7"},           {"1.5", "float", "1.5"},
      {"-2e3", "float", "-2000.0"},  {".5", "float", "0.5"},
      {"1_000", "string", "\"1_000\""}, {"'42'", "string", "\"42\""},
      {"\"true\"", "string", "\"true\""}, {"!!str 42", "string", "\"42\""},
      {"!!int \"42\"", "int", "42"}, {"18446744073709551615", "int", "18446744073709551615"},
      {"abc", "string", "\"abc\""},  {"!custom 5", "tagged", "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The prefix makes each text a mapping value; the empty text becomes a key with nothing after
    // it, which is null.
    Value v = parse_ok("v: " + c.text);
    const Value* got = v.get("v");
    ASSERT_TRUE(got);
    // `is_number` also holds for integers, so `is_int` has to be asked first or 42 would be called
    // a float.
    std::string kind = got->is_null()     ? "null"
                       : got->is_bool()   ? "bool"
                       : got->is_int()    ? "int"
                       : got->is_number() ? "float"
                       : got->is_string() ? "string"
                       : got->is_tagged() ? "tagged"
                                          : "other";
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(to_json(*got).dump(), c.json);
  }
  // Floats beyond the range of a double aren't errors: -1e999 becomes minus infinity and 1e-999
  // becomes 0.
  Value inf = parse_ok("a: .inf\nb: -.Inf\nc: .nan\nd: -1e999\ne: 1e-999\nf: 1.5e300");
  EXPECT_EQ(std::get<double>(inf.get("a")->data), std::numeric_limits<double>::infinity());
  EXPECT_EQ(std::get<double>(inf.get("b")->data), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(std::get<double>(inf.get("c")->data)));
  EXPECT_EQ(std::get<double>(inf.get("d")->data), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(std::get<double>(inf.get("e")->data), 0.0);
  EXPECT_EQ(std::get<double>(inf.get("f")->data), 1.5e300);
}

TEST(Yaml, TagsAreKeptUntilUnwrapped) {
  Value v = parse_ok("a: !secret {x: 1}\nb: !!map {y: 2}\n");
  const Value* a = v.get("a");
  ASSERT_TRUE(a->is_tagged());
  EXPECT_EQ(std::get<Tagged>(a->data).tag, "!secret");
  // The type checks look at the outermost value only, so code that wants the mapping under a tag
  // has to call `untag` first.
  EXPECT_FALSE(a->is_map());
  EXPECT_TRUE(a->untag().is_map());
  EXPECT_TRUE(v.get("b")->is_map());  // a core tag is the type itself
}

TEST(Yaml, ToJsonConvertsEveryValue) {
  // A tagged value anywhere converts as the value it tags instead of
  // emptying the whole map.
  EXPECT_EQ(json_of("a: 1\nb: !env [x, !n 2]\nc: {d: !t null}\n"),
            R"({"a":1,"b":["x",2],"c":{"d":null}})");
  // The double is inspected directly because nlohmann dumps an infinity as `null`, which would
  // look like a lost value.
  Value v = parse_ok("rate: .inf");
  auto j = to_json(v);
  EXPECT_TRUE(j["rate"].is_number_float());
  EXPECT_TRUE(std::isinf(j["rate"].get<double>()));
}

TEST(Yaml, MergeKeys) {
  struct Case {
    std::string text;
    std::string json;
  };
  // In the first case the mapping's own `a: 1` beats the merged 9, and `x` lands after the own
  // keys. In the second, `k` is 1 because the earlier list item wins. The others cover a merge
  // inside a merged mapping, through an alias, and below sequences and tags.
  const Case cases[] = {
      {"{a: 1, <<: {a: 9, x: 2}, b: 3}", R"({"a":1,"b":3,"x":2})"},
      {"{<<: [{k: 1}, {k: 2, j: 3}]}", R"({"k":1,"j":3})"},
      {"{<<: {<<: {deep: 1}, k: 2}}", R"({"k":2,"deep":1})"},
      {"base: &b {x: 1, y: 2}\nuse: {<<: *b, y: 5}", R"({"base":{"x":1,"y":2},"use":{"y":5,"x":1}})"},
      {"- {<<: {a: 1}}\n- !t {<<: {b: 2}}", R"([{"a":1},{"b":2}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_of(c.text), c.json);
  }
}

TEST(Yaml, SyntaxFailures) {
  struct Case {
    std::string text;
    std::string message;
    // None means the diagnostic must carry no line, as for bad merges and list keys; a duplicate
    // key is reported at its second occurrence.
    std::optional<std::uint64_t> line;
  };
  const std::string bad_merge = "invalid YAML merge key (`<<`): `<<` must be a map or a list of maps";
  // A tagged mapping is refused as a merge value, not unwrapped. `~` and `null` collide because
  // duplicates are found on resolved keys, not on their spelling.
  const Case cases[] = {
      {"a: {<<: 5}", bad_merge, std::nullopt},
      {"a:\n  <<:\n", bad_merge, std::nullopt},
      {"<<: [{a: 1}, 2]", bad_merge, std::nullopt},
      {"<<: !t {a: 1}", bad_merge, std::nullopt},
      {"? [1, 2]\n: x", "a map key is a list or a map; keys must be names", std::nullopt},
      {"a: 1\na: 2\n", "invalid YAML: duplicate key `a`", 2},
      {"~: 1\nnull: 2\n", "invalid YAML: duplicate key `null`", 2},
      {"a: !!int abc", "invalid YAML: `abc` isn't a valid `!!int`", 1},
      {"a: 1\n---\nb: 2\n",
       "invalid YAML: a file holds one document; this one has more, or text after its end",
       std::nullopt},
      {",]\n", "invalid YAML: a file holds one document; this one has more, or text after its end",
       std::nullopt},
      {"a: *nowhere", "invalid YAML: the referenced anchor is not defined", 1},
      {"a: &x [1, *x]", "invalid YAML: an alias refers to a value that isn't complete", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    diag::Diagnostics diags;
    EXPECT_FALSE(parse(c.text, diags));
    // This has to stop the test on failure, since the checks below index the first item.
    ASSERT_EQ(diags.items.size(), 1u);
    EXPECT_EQ(diags.items[0].code, "yaml-syntax");
    EXPECT_EQ(diags.items[0].message, c.message);
    EXPECT_EQ(diags.items[0].line, c.line);
    EXPECT_EQ(diags.items[0].file, std::filesystem::path("f.yml"));
  }
}

TEST(Yaml, SyntaxErrorCarriesItsLine) {
  diag::Diagnostics diags;
  // Six good lines come before the bad one, so the expected 7 also proves that lines count from 1.
  EXPECT_FALSE(parse("a: 1\nb: 2\nc: 3\nd: 4\ne: 5\nf: 6\ng: : x\n", diags));
  ASSERT_EQ(diags.items.size(), 1u);
  EXPECT_EQ(diags.items[0].line, 7u);
  EXPECT_TRUE(diags.items[0].message.starts_with("invalid YAML: "));
  EXPECT_EQ(diags.items[0].message, "invalid YAML: illegal map value");
}

// `a` holds ten scalars and each later letter lists the one before it ten times, so `b` stands for
// 100 and `j` for 10^10 values in a few hundred bytes of text. The parser has to give up during
// expansion, before memory runs out.
TEST(Yaml, AliasExpansionIsBounded) {
  std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  // `prev` trails `c` by one letter, so the first line added defines `b` from `a`.
  for (char c = 'b'; c <= 'j'; ++c, ++prev)
    text += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n",
                        c, prev);
  diag::Diagnostics diags;
  EXPECT_FALSE(parse(text, diags));
  ASSERT_EQ(diags.items.size(), 1u);
  EXPECT_EQ(diags.items[0].message,
            "invalid YAML: the document expands to too many values through aliases");
}

TEST(Yaml, StringKeys) {
  EXPECT_EQ(json_of("{1: a, true: b, null: c, 1.5: d}"),
            R"({"1":"a","true":"b","null":"c","1.5":"d"})");
  // Same text: the first key's place, the later value.
  Value v = parse_ok("{1: first, x: 0, '1': second}");
  EXPECT_EQ(to_json(v).dump(), R"({"1":"second","x":0})");
  // All keys strings already (a tagged string counts): left as it is.
  Value t = parse_ok("{!k a: 1, b: 2}");
  EXPECT_TRUE(t.as_map()->front().key.is_tagged());
  diag::Diagnostics diags;
  // The integer key 2 forces the mapping through conversion, and there the tagged key can't become
  // text, so the parse fails.
  EXPECT_FALSE(parse("{!k a: 1, 2: 2}", diags));
}

TEST(Yaml, ScalarStr) {
  EXPECT_EQ(scalar_str(Value("x")), "x");
  EXPECT_EQ(scalar_str(Value(true)), "true");
  EXPECT_EQ(scalar_str(Value(std::int64_t{-3})), "-3");
  EXPECT_EQ(scalar_str(Value(2.5)), "2.5");
  EXPECT_EQ(scalar_str(Value(Null{})), std::nullopt);
  EXPECT_EQ(scalar_str(Value(Sequence{})), std::nullopt);
  // The tag isn't unwrapped here, so even a tagged string gives none, unlike in `key_text`.
  EXPECT_EQ(scalar_str(Value(Tagged("!t", Value("x")))), std::nullopt);
}

TEST(Yaml, LineOf) {
  // line_of works on the text alone, so the value may stay empty
  YamlFile file{"f", "named: 1\n# name: 2\n-name: 3\nx:\n  - name : a\n'name': b\n\"name\": c\n"
                     "name: d\r\n- - name: e\n'name: f\n",
                Value()};
  EXPECT_EQ(file.line_of("name"), 5u);
  EXPECT_EQ(file.line_of("name", 6), 6u);
  EXPECT_EQ(file.line_of("name", 7), 7u);
  EXPECT_EQ(file.line_of("name", 8), 8u);
  EXPECT_EQ(file.line_of("name", 9), 9u);
  EXPECT_EQ(file.line_of("name", 10), std::nullopt);  // unclosed quote, no bare key
  EXPECT_EQ(file.line_of("named"), 1u);
  EXPECT_EQ(file.line_of("x", 5), std::nullopt);
}

TEST(YamlFile, LoadFailures) {
  diag::Diagnostics diags;
  EXPECT_FALSE(YamlFile::load("/nonexistent/q.yml", "q.yml", diags));
  auto dir = std::filesystem::temp_directory_path();
  // A directory exists but can't be read as a file, which tests a failure other than a missing
  // path.
  EXPECT_FALSE(YamlFile::load(dir, "d.yml", diags));
  // Named for the process: other test runs on this machine write here too.
  auto bad = dir / ("qel_yaml_test_bad_utf8_" + std::to_string(::getpid()) + ".yml");
  // The temporary stream closes at the end of this statement, so the bytes are on disk before
  // `load` reads them. The byte 0xFF can't occur in valid UTF-8.
  std::ofstream(bad) << "a: \xff\n";
  EXPECT_FALSE(YamlFile::load(bad, "b.yml", diags));
  // Removed before the ASSERT below, which would leave the file behind if it ended the test first.
  std::filesystem::remove(bad);
  ASSERT_EQ(diags.items.size(), 3u);
  EXPECT_EQ(diags.items[0].message, "cannot read file: No such file or directory");
  EXPECT_EQ(diags.items[1].message, "cannot read file: Is a directory");
  EXPECT_EQ(diags.items[2].message, "cannot read file: stream did not contain valid UTF-8");
  for (const auto& d : diags.items) {
    EXPECT_EQ(d.code, "io-error");
    EXPECT_EQ(d.line, std::nullopt);
  }
}

// Text without any content is a success holding null, so callers can't take a returned file to
// mean there is a mapping.
TEST(YamlFile, EmptyTextIsNull) {
  diag::Diagnostics diags;
  auto f = YamlFile::parse("# only a comment\n", "e.yml", diags);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->value.is_null());
  EXPECT_TRUE(diags.items.empty());
}

TEST(Yaml, ScalarTextReadsBackAsTheSameString) {
  struct Case {
    std::string text;
    // Whether `scalar_text` should give the text back unchanged, without quotes.
    bool plain;
  };
  // Unquoted, `1e3` would read back as a float and `x #y` would lose its end to a comment. A quote
  // or backslash in the middle of plain text has no special meaning, so that case stays plain.
  const Case cases[] = {
      {"warehouse", true},
      {"my-db_2", true},
      {"Ünïcode text", true},
      {"5432", false},
      {"1e3", false},
      {"0x1F", false},
      {"true", false},
      {"False", false},
      {"null", false},
      {"~", false},
      {"", false},
      {"{{ env_var('DB_PASSWORD') }}", false},
      {"a: b", false},
      {"#x", false},
      {"x #y", false},
      {"[x]", false},
      {"- x", false},
      {"*alias", false},
      {"!tag", false},
      {"two\nlines", false},
      {"quote \" and \\ backslash", true},
      {" padded ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string scalar = scalar_text(c.text);
    EXPECT_EQ(scalar.find('\n'), std::string::npos) << scalar;
    EXPECT_EQ(scalar == c.text, c.plain) << scalar;
    diag::Diagnostics diags;
    const auto file = YamlFile::parse("key: " + scalar + "\n", "t.yml", diags);
    ASSERT_TRUE(file) << scalar;
    const Value* value = file->value.get("key");
    ASSERT_NE(value, nullptr);
    // A missing quote shows up here: an unquoted 5432 would parse well but as an integer, which
    // gives no string.
    ASSERT_NE(value->as_string(), nullptr) << scalar;
    EXPECT_EQ(*value->as_string(), c.text);
  }
}

}  // namespace
}  // namespace qel_core::yaml
