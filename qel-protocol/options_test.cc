/*
 * Pins down how plugin options are checked and described. The `check` tests pass parsed JSON
 * against a list of fields and compare the whole list of messages, so order and wording count as
 * much as the verdict. The later tests cover the text helpers that build those messages, then the
 * JSON form of `OptionField`, written, read back and refused. Each test builds its own fields and
 * shares no state with the others.
 */
#include "qel-protocol/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qel_protocol::options {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

Json parse(const char* text) { return Json::parse(text); }

TEST(Check, UnknownKeysWithAndWithoutFields) {
  // With no fields declared there is nothing to suggest, so the message says that no options are
  // taken instead of listing expected names.
  EXPECT_THAT(check(Kind::Destination, "slack", {}, parse(R"({"chanel":1})")),
              ElementsAre("the `slack` destination takes no options, but got `chanel`; check the key's spelling"));
  // Each unknown key gets its own message; checking does not stop at the first.
  EXPECT_THAT(check(Kind::Source, "pg", {}, parse(R"({"a":1,"b":2})")),
              ElementsAre("the `pg` source takes no options, but got `a`; check the key's spelling",
                          "the `pg` source takes no options, but got `b`; check the key's spelling"));
  const std::vector<OptionField> fields{OptionField("delimiter", OptionType::Char, ""),
                                        OptionField("quote", OptionType::String, "")};
  // Once fields exist, the message lists their names in declaration order, which helps with a
  // misspelling such as this one.
  EXPECT_THAT(check(Kind::Format, "csv", fields, parse(R"({"delimeter":","})")),
              ElementsAre("unknown option `delimeter` for format `csv`; expected one of delimiter, quote"));
}

TEST(Check, RequiredAndNull) {
  std::vector<OptionField> fields{OptionField("path", OptionType::String, ""),
                                  OptionField("mode", OptionType::String, "")};
  fields[0].required = true;
  // A null counts as not given: the required `path` is reported as missing, while the optional
  // `mode` passes without a type complaint.
  EXPECT_THAT(check(Kind::Format, "f", fields, parse(R"({"path":null,"mode":null})")),
              ElementsAre("`path` is required"));
  EXPECT_THAT(check(Kind::Format, "f", fields, parse("{}")), ElementsAre("`path` is required"));
}

TEST(Check, TypesAndBounds) {
  OptionField limit("limit", OptionType::Integer, "");
  limit.min = 1;
  limit.max = 10;
  OptionField ratio("ratio", OptionType::Number, "");
  ratio.min = 0.5;
  OptionField big("big", OptionType::Integer, "");
  // This bound lies far above the 64-bit integer range, so the message for `big` shows the largest
  // such integer, 9223372036854775807, instead of 1e30.
  big.max = 1e30;
  const std::vector<OptionField> fields{OptionField("sep", OptionType::Char, ""),
                                        limit,
                                        ratio,
                                        OptionField("cols", OptionType::Strings, ""),
                                        OptionField("flag", OptionType::Boolean, ""),
                                        OptionField("items", OptionType::List, ""),
                                        OptionField("extra", OptionType::Map, ""),
                                        OptionField("whatever", OptionType::Any, ""),
                                        big};
  // An empty `want` means the options are accepted.
  struct Case {
    const char* options;
    std::vector<std::string> want;
  };
  // A character is one code point, not one byte or one visible glyph: the two-byte é passes, while
  // e followed by U+0301 is two and fails. Integers go by how the JSON number is written, so 3.0
  // and 1e1 are refused although both values lie between 1 and 10. The bounds themselves are
  // allowed, as 0.5 for `ratio` shows. A text holding a `{{ }}` or `{% %}` template passes for a
  // boolean or integer field, since its final value isn't known yet.
  const Case cases[] = {
      {R"({"sep":";","limit":5,"ratio":0.5,"cols":[],"flag":false,"items":[1],"extra":{},"whatever":null})", {}},
      {R"({"sep":"é"})", {}},
      {R"({"sep":"e\u0301"})", {"`sep` must be a single character"}},
      {R"({"sep":""})", {"`sep` must be a single character"}},
      {R"({"sep":"ab"})", {"`sep` must be a single character"}},
      {R"({"limit":0})", {"`limit` must be a whole number from 1 to 10"}},
      {R"({"limit":11})", {"`limit` must be a whole number from 1 to 10"}},
      {R"({"limit":3.0})", {"`limit` must be a whole number from 1 to 10"}},
      {R"({"limit":1e1})", {"`limit` must be a whole number from 1 to 10"}},
      {R"({"limit":"5"})", {"`limit` must be a whole number from 1 to 10"}},
      {R"({"ratio":0.25})", {"`ratio` must be a number of at least 0.5"}},
      {R"({"big":1e31})", {"`big` must be a whole number of at most 9223372036854775807"}},
      {R"({"cols":"a"})", {}},
      {R"({"cols":["a","b"]})", {}},
      {R"({"cols":["a",1]})", {"`cols` must be a string or a list of strings"}},
      {R"({"cols":1})", {"`cols` must be a string or a list of strings"}},
      {R"({"flag":"yes"})", {"`flag` must be true or false"}},
      {R"({"flag":"{{ var('x') }}","limit":"{% if a %}1{% endif %}"})", {}},
      {R"({"items":{}})", {"`items` must be a list"}},
      {R"({"extra":[]})", {"`extra` must be a map"}},
  };
  for (const auto& c : cases) {
    // Names the failing options in the output, as every case runs through the same assertion.
    SCOPED_TRACE(c.options);
    EXPECT_EQ(check(Kind::Format, "f", fields, parse(c.options)), c.want);
  }
}

TEST(Check, ChoicesAndOrder) {
  const std::vector<OptionField> fields{
      OptionField("quote", OptionType::String, "").with_choices({"all", "needed"}),
      OptionField("eol", OptionType::Strings, "").with_choices({"lf", "crlf", "a\nb"}),
      OptionField("n", OptionType::Integer, ""),
  };
  // Unknown keys come first, although `zz` stands second in the input, and the field messages
  // follow. Two choices are joined with "or", three become "one of", and the choice holding a line
  // break is shown quoted and escaped so that the message stays on one line.
  EXPECT_THAT(check(Kind::Format, "csv", fields, parse(R"({"quote":"some","zz":1,"eol":"cr","n":"x"})")),
              ElementsAre("unknown option `zz` for format `csv`; expected one of quote, eol, n",
                          "`quote` must be `all` or `needed`",
                          "`eol` must be one of `lf`, `crlf`, \"a\\nb\"",
                          "`n` must be a whole number"));
  // The choices of a `Strings` field are held against a single text only: `cr` was refused above,
  // but the same value inside a list passes.
  EXPECT_THAT(check(Kind::Format, "csv", fields, parse(R"({"eol":["cr"],"quote":"all"})")), IsEmpty());
}

TEST(Texts, ShowNumberOneOf) {
  EXPECT_EQ(show("a b"), "`a b`");
  EXPECT_EQ(show("a\tb"), "\"a\\tb\"");
  // The bytes c2 85 are U+0085, a control character beyond ASCII. It switches the text to double
  // quotes like a tab does, but is itself kept unescaped.
  EXPECT_EQ(show("a\xc2\x85"), "\"a\xc2\x85\"");
  EXPECT_EQ(number(1), "1");
  EXPECT_EQ(number(-3.0), "-3");
  EXPECT_EQ(number(0.1), "0.1");
  // Small values are written out in full, without an exponent.
  EXPECT_EQ(number(1e-7), "0.0000001");
  // Whole values outside the signed 64-bit range are clamped to its nearest end.
  EXPECT_EQ(number(1e300), "9223372036854775807");
  EXPECT_EQ(number(-1e300), "-9223372036854775808");
  // A single choice still reads "one of"; only exactly two are joined with "or".
  EXPECT_EQ(one_of({"a"}), "one of `a`");
  EXPECT_EQ(one_of({"a", "b"}), "`a` or `b`");
  EXPECT_EQ(one_of({"a", "b", "c"}), "one of `a`, `b`, `c`");
}

TEST(OptionFieldJson, WritesInOrderAndReadsWithDefaults) {
  OptionField f("limit", OptionType::Integer, "max rows");
  // Unset members (default, choices, min and max) are left out, whereas `required` is written even
  // when false.
  EXPECT_EQ(compact(f.to_json()), R"({"name":"limit","type":"integer","description":"max rows","required":false})");
  f.required = true;
  f.default_value = 5;
  f.min = 1;
  f.max = 2.5;
  f = std::move(f).with_choices({"x"});
  // The bounds are floating-point, so a `min` set from 1 is written as 1.0, while the default
  // keeps its integer form 5.
  const std::string full =
      R"({"name":"limit","type":"integer","description":"max rows","required":true,"default":5,"choices":["x"],"min":1.0,"max":2.5})";
  EXPECT_EQ(compact(f.to_json()), full);
  auto back = OptionField::from_json(Json::parse(full));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, f);

  // Reading is lenient here: keys may come in any order, the unknown `x` is skipped, a null `min`
  // equals an absent one, and a missing description becomes empty.
  auto minimal = OptionField::from_json(parse(R"({"type":"strings","name":"a","min":null,"x":[{}]})"));
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, OptionField("a", OptionType::Strings, ""));

  struct Bad {
    const char* json;
    const char* want;
  };
  // The second case lacks both name and type, and the name is the one reported. Type names are
  // case-sensitive. Unlike `min`, `choices` may not be null. An array is read by position, so one
  // element is too few.
  const Bad bad[] = {
      {R"({"name":"a"})", "missing field `type`"},
      {R"({"description":"d"})", "missing field `name`"},
      {R"({"name":"a","type":"String"})",
       "unknown variant `String`, expected one of `string`, `char`, `boolean`, `integer`, `number`, "
       "`strings`, `list`, `map`, `any`"},
      {R"({"name":"a","type":"list","choices":null})", "invalid type: null, expected a sequence"},
      {R"({"name":"a","type":"list","choices":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"name":"a","type":"list","min":"1"})", "invalid type: string \"1\", expected f64"},
      {R"({"name":"a","type":"list","required":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"(["a"])", "invalid length 1, expected struct OptionField with 8 elements"},
      {R"(5)", "invalid type: integer `5`, expected struct OptionField"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.json);
    auto got = OptionField::from_json(parse(c.json));
    // Must be an assertion that ends the test, because the next line reads the error, which exists
    // only on failure.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.want);
  }
  // Name and type are enough in the positional form too; the other six elements take their
  // defaults.
  auto positional = OptionField::from_json(parse(R"(["a","map"])"));
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->type, OptionType::Map);
}

}  // namespace
}  // namespace qel_protocol::options
