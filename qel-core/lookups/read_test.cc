/*
 * Tests loading from single values up to whole files. `convert` and `parse_csv` are called
 * directly with text, while the `ReadFiles` fixture writes files to a temporary directory and goes
 * through `read`. Expected errors are mostly compared in full, so changing the wording of a
 * message means changing it here too.
 */
#include "qel-core/lookups/read.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "qel-core/lookups/csv.h"

namespace qel_core::lookups {
namespace {

namespace fs = std::filesystem;

dates::Day day(int y, unsigned m, unsigned d) { return date::sys_days(date::year(y) / m / d); }

// Each row of the table gives a text, a column type, and either the expected cell or the expected
// message. Among them are the smallest 64-bit integer and the first one too large, signs, blanks
// including non-ASCII spaces, and exponents.
TEST(Convert, EachTypeAndItsMessages) {
  struct Case {
    const char* text;
    ColType type;
    std::optional<Cell> cell;  // none: fails with `message`
    const char* message = "";
  } cases[] = {
      {"  a b ", ColType::String, Cell(std::string("  a b "))},
      {"+5", ColType::Integer, Cell(std::int64_t{5})},
      {" 007 ", ColType::Integer, Cell(std::int64_t{7})},
      {"-0", ColType::Integer, Cell(std::int64_t{0})},
      {"-9223372036854775808", ColType::Integer, Cell(std::numeric_limits<std::int64_t>::min())},
      {"1.0", ColType::Integer, std::nullopt, "`1.0` isn't an integer"},
      {"1e3", ColType::Integer, std::nullopt, "`1e3` isn't an integer"},
      {"9223372036854775808", ColType::Integer, std::nullopt,
       "`9223372036854775808` isn't an integer"},
      {"   ", ColType::Integer, std::nullopt, "`` isn't an integer"},
      {"\u00a05\u3000", ColType::Integer, Cell(std::int64_t{5})},
      {"1e3", ColType::Number, Cell(1000.0)},
      {"-.5", ColType::Number, Cell(-0.5)},
      {"nan", ColType::Number, std::nullopt, "`nan` isn't a finite number"},
      {"-Infinity", ColType::Number, std::nullopt, "`-Infinity` isn't a finite number"},
      {"1e999", ColType::Number, std::nullopt, "`1e999` isn't a finite number"},
      {"0x10", ColType::Number, std::nullopt, "`0x10` isn't a number"},
      {"1e", ColType::Number, std::nullopt, "`1e` isn't a number"},
      {" YES ", ColType::Boolean, Cell(true)},
      {"n", ColType::Boolean, Cell(false)},
      {"t", ColType::Boolean, std::nullopt, "`t` isn't a boolean (true/false)"},
      {"2", ColType::Boolean, std::nullopt, "`2` isn't a boolean (true/false)"},
      {"2024-02-29", ColType::Date, Cell(day(2024, 2, 29))},
      {"2023-02-29", ColType::Date, std::nullopt, "`2023-02-29` isn't a date (YYYY-MM-DD)"},
      {"2024-02-29 10:00:00", ColType::Date, std::nullopt,
       "`2024-02-29 10:00:00` isn't a date (YYYY-MM-DD)"},
  };
  for (const auto& c : cases) {
    auto got = convert(std::string(c.text), c.type);
    if (c.cell) {
      // Asserted before `*got` is used, since a failed result holds no cell. The text is printed
      // to show which row of the table failed.
      ASSERT_TRUE(got) << c.text << ": " << got.error().message;
      EXPECT_EQ(*got, *c.cell) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message, c.message);
    }
  }
  // Stands apart from the table, whose rows always supply a text.
  EXPECT_EQ(*convert(std::nullopt, ColType::Integer), Cell(Null{}));
}

TEST(Csv, RecordsFieldsAndLines) {
  auto rows = parse_csv(" id ,name,note\r\n1,\"a, \"\"quoted\"\"\nvalue\",\n\n,,\n3,x,\"\"");
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(rows->columns, (std::vector<std::string>{"id", "name", "note"}));
  ASSERT_EQ(rows->rows.size(), 3u);
  // A record is numbered by the line it starts on, even when it runs over several.
  EXPECT_EQ(rows->rows[0].number, 2u);
  EXPECT_EQ(rows->rows[0].values[1], "a, \"quoted\"\nvalue");
  // Nothing stands after the last comma, so the field is absent, not an empty text.
  EXPECT_EQ(rows->rows[0].values[2], std::nullopt);
  EXPECT_EQ(rows->rows[1].number, 5u);  // the quoted line break counts, the blank line too
  // A line of bare commas is a record of absent values, unlike the blank line before it, which
  // gives no row.
  EXPECT_EQ(rows->rows[1].values,
            (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(rows->rows[2].number, 6u);
}

// The unclosed quote is reported at the line where it opens, although the end of the text is what
// reveals it.
TEST(Csv, Errors) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"a,b\n1,2,3\n", "line 2: found a record with 3 fields, but the header has 2"},
      {"a,b\n1,\"open\n\n", "line 2: a quoted field that starts on line 2 isn't closed"},
      {"a,b\n\"x\"y,2\n", "line 2: text follows the closing quote of a field"},
  };
  for (const auto& c : cases) {
    auto rows = parse_csv(c.text);
    ASSERT_FALSE(rows) << c.text;
    EXPECT_EQ(rows.error().message, c.message);
  }
  // Empty text isn't an error for the parser; it gives no columns.
  auto empty = parse_csv("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->columns.empty());
}

// Each test gets its own directory with a `lookups` folder, removed afterwards.
class ReadFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qel-lookups-XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
    fs::create_directories(root_ / "lookups");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Returns a `Lookup` with no declared types, so its columns read as strings unless the test sets
  // `columns`.
  Lookup file(const std::string& name, const std::string& text) {
    // Binary mode keeps line endings and odd bytes exactly as given. The stream closes at the end
    // of the statement, so the file is complete before it is read.
    std::ofstream(root_ / "lookups" / name, std::ios::binary) << text;
    Lookup l;
    l.name = name.substr(0, name.find('.'));
    l.file = "lookups/" + name;
    return l;
  }
  std::string error(const Lookup& l) {
    auto t = read(root_, l);
    return t ? "(no error)" : t.error().message;
  }
  fs::path root_;
};

TEST_F(ReadFiles, CsvWithTypesAndBom) {
  // The literal is split after the byte order mark because the `c` of `code` would otherwise be
  // read as part of the last hex escape. If the mark weren't stripped it would stick to the first
  // column name, which would then fail the name check.
  Lookup l = file("rates.CSV", "\xEF\xBB\xBF" "code,amount,since\n1,2.5,2024-01-31\n2,,\n");
  l.columns = {{"amount", ColType::Number}, {"code", ColType::Integer}, {"since", ColType::Date}};
  auto t = read(root_, l);
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->columns, (std::vector<std::string>{"code", "amount", "since"}));
  // Cells follow the order of the file, although the map of declared types sorts `amount` first.
  EXPECT_EQ(t->rows[0], (std::vector<Cell>{std::int64_t{1}, 2.5, day(2024, 1, 31)}));
  EXPECT_EQ(t->rows[1], (std::vector<Cell>{std::int64_t{2}, Null{}, Null{}}));
}

TEST_F(ReadFiles, ErrorsInOrder) {
  EXPECT_EQ(error(file("a.csv", "a b,c\n1,2\n")),
            "column `a b`: names must be letters, digits and `_`, not starting with a digit, so "
            "SQL can use them unquoted");
  Lookup amount = file("b.csv", "amount\n1\n");
  // Differs from the data only in the case of one letter, which is enough to fail.
  amount.columns = {{"Amount", ColType::Number}};
  EXPECT_EQ(error(amount), "the config types column `Amount`, which isn't in the data (amount)");
  Lookup empty = file("e.csv", "");
  empty.columns = {{"x", ColType::String}};
  // The list of columns is empty because the file is, hence the bare parentheses.
  EXPECT_EQ(error(empty), "the config types column `x`, which isn't in the data ()");
  Lookup bad = file("c.csv", "id\n1\nx\n");
  bad.columns = {{"id", ColType::Integer}};
  EXPECT_EQ(error(bad), "line 3, column `id`: `x` isn't an integer");
  EXPECT_EQ(error(file("d.csv", "a\n\xff\n")), "the file isn't valid UTF-8");
  Lookup missing;
  missing.file = "lookups/none.csv";
  EXPECT_EQ(error(missing), "No such file or directory");
}

TEST_F(ReadFiles, Json) {
  // `c` appears only in the second object, so the first row has a null for it. A missing key, an
  // explicit null and an empty string all end as `Null`.
  Lookup l = file("j.json", R"([{"a":1,"b":2.0},{"b":true,"c":"","a":null}])");
  auto t = read(root_, l);
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->columns, (std::vector<std::string>{"a", "b", "c"}));
  // With no types declared, numbers arrive as text, and 2.0 keeps its fraction.
  EXPECT_EQ(t->rows[0], (std::vector<Cell>{std::string("1"), std::string("2.0"), Null{}}));
  EXPECT_EQ(t->rows[1], (std::vector<Cell>{Null{}, std::string("true"), Null{}}));
  l.columns = {{"b", ColType::Integer}};
  EXPECT_EQ(error(l), "entry 1, column `b`: `2.0` isn't an integer");
  EXPECT_EQ(error(file("o.json", R"({"a":1})")), "a .json lookup must be an array of objects");
  EXPECT_EQ(error(file("n.json", R"([{"a":1}, 3])")), "entry 2: each row must be an object");
  EXPECT_EQ(error(file("l.json", R"([{"a":[1]}])")),
            "entry 1, column `a`: values must be plain, not lists or maps");
  // Only the start is compared, since the rest is the parser's own wording.
  EXPECT_TRUE(error(file("s.json", "[{\"a\":1},")).starts_with("invalid JSON: "));
  EXPECT_EQ(error(file("k.json", R"([{"a b":1}])")).substr(0, 12), "column `a b`");
}

TEST_F(ReadFiles, JsonLinesCountLinesAndEntriesApart) {
  EXPECT_TRUE(error(file("a.jsonl", "{\"a\":1}\n  \n{\"a\":\n")).starts_with("line 3: invalid JSON: "));
  EXPECT_EQ(error(file("b.jsonl", "{\"a\":1}\r\n\r\n{\"a\":{}}")),
            "entry 2, column `a`: values must be plain, not lists or maps");
}

TEST_F(ReadFiles, YamlRows) {
  Lookup l;
  l.name = "y";
  l.file = "lookups/y.yml";
  // No file is written in this test: for a YAML lookup `read` uses `rows` alone, and without them
  // it reports this error.
  EXPECT_EQ(error(l), "a .yml lookup's rows must be a list of maps");
  l.rows = nlohmann::ordered_json::parse(R"([{"code": 1, "name": "x"}])");
  auto t = read(root_, l);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->rows[0], (std::vector<Cell>{std::string("1"), std::string("x")}));
}

}  // namespace
}  // namespace qel_core::lookups
