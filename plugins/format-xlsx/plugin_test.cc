// Drives the real `qel-format-xlsx` program over pipes and reads every
// workbook it writes back with openpyxl (tests/read_workbook.py).
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "columnar/builder.h"
#include "qel-protocol/numeric_text.h"
#include "plugins/format-xlsx/tests/plugin.h"
#include "testsupport/full_disk.h"
#include "testsupport/missing_peer.h"
#include "testsupport/temp_dir.h"

namespace qel_format_xlsx {
namespace {

using qel_protocol::Json;
using testing::Plugin;
using testing::read_back;
using testsupport::read_file;
using testsupport::TempDir;

::testing::AssertionResult is_written(const Json& reply, const std::string& path, const Json& warnings = Json::array()) {
  // `Json{path}` is an array of one string, so exactly one file must be reported. A reply without
  // `warnings` counts as one with an empty list; otherwise texts and order must both match. With
  // the default argument a write that warns about anything fails the check.
  if (reply["type"] == "written" && reply["files"] == Json{path} && reply.value("warnings", Json::array()) == warnings) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << reply.dump();
}

// Compared with the whole reply, so an error that also carries another key, such as `warnings`,
// doesn't match.
Json error_reply(const std::string& message) { return {{"type", "error"}, {"message", message}}; }

/// `rows` rows of one Int64 column "n" counting from `first`.
columnar::RecordBatch counting(int64_t first, int64_t rows) {
  columnar::Int64Builder n;
  for (int64_t i = 0; i < rows; ++i) n.append(first + i);
  // `rows` is also the batch's length and must equal the number of values appended.
  // `counting(1000, 2)` holds 1000 and 1001.
  return *columnar::RecordBatch::make(columnar::schema({columnar::field("n", columnar::int64())}), rows, {n.finish()});
}

// A batch of one row. The column name is a parameter because it is written as the header cell and
// quoted in the messages about its values.
columnar::RecordBatch one_text(std::string_view column, std::string_view value) {
  columnar::StringBuilder text;
  text.append(value);
  return *columnar::RecordBatch::make(columnar::schema({columnar::field(std::string(column), columnar::utf8())}), 1,
                                      {text.finish()});
}

TEST(Plugin, AnswersHelloAndDescribe) {
  Plugin plugin;
  EXPECT_EQ(plugin.hello(), Json::parse(R"({"type":"hello","protocol_version":0,"kind":"format","name":"xlsx",
      "version":"0.0.1-alpha-6","capabilities":["validate"]})"));
  // The descriptions, defaults and bounds must equal those of `option_fields`; a change there has
  // to be repeated here.
  EXPECT_EQ(plugin.request({{"type", "describe"}})["option_fields"], Json::parse(R"([
    {"name":"header","type":"boolean","description":"write column names above each result set","required":false,"default":true},
    {"name":"max_rows_per_sheet","type":"integer","description":"rows per sheet before continuing on `Name (2)`; Excel's limit less a header","required":false,"default":1000000,"min":1,"max":1048575}
  ])"));
  // 0 is just below the declared minimum of 1. The message quotes both bounds, so it changes with
  // the field's `max`.
  EXPECT_EQ(plugin.request({{"type", "validate"}, {"options", {{"max_rows_per_sheet", 0}}}}),
            (Json{{"type", "validated"}, {"errors", {"`max_rows_per_sheet` must be a whole number from 1 to 1048575"}}}));
}

// The first data row holds an ordinary value of each type, the second the edge cases: nulls, an
// empty text, and values that Excel can't hold as numbers or dates and that must come back as
// text.
TEST(Plugin, WritesEachKindOfValueAsExcelReadsIt) {
  auto schema = columnar::schema({
      columnar::field("id", columnar::int64()),        columnar::field("small", columnar::int32()),
      columnar::field("ratio", columnar::float64()),   columnar::field("price", columnar::decimal128(12, 2)),
      columnar::field("ok", columnar::boolean()),      columnar::field("name", columnar::utf8()),
      columnar::field("day", columnar::date32()),      columnar::field("at", columnar::timestamp(columnar::TimeUnit::Microsecond, "UTC")),
      columnar::field("clock", columnar::time64(columnar::TimeUnit::Microsecond)),
  });
  columnar::Int64Builder id;
  columnar::Int32Builder small;
  columnar::DoubleBuilder ratio;
  // Builders of parameterised types take the type from the schema, so that precision, scale, unit
  // and time zone agree with the field.
  columnar::Decimal128Builder price(schema->field(3)->type());
  columnar::BooleanBuilder ok;
  columnar::StringBuilder name;
  columnar::Date32Builder day;
  columnar::TimestampBuilder at(schema->field(7)->type());
  columnar::Time64Builder clock(schema->field(8)->type());
  // 15 digits, the most that Excel keeps, so this one stays a number; the 17 digits in the next
  // row don't.
  id.append(123456789012345);
  small.append(-7);
  ratio.append(0.1);
  // The unscaled integer of a decimal with scale 2: 123456 reads as 1234.56.
  price.append(123456);
  ok.append(true);
  name.append("Ada & <Bob>");
  day.append(19723);                 // 2024-01-01
  at.append(1704112496000000);       // 2024-01-01 12:34:56
  clock.append(45296000000);         // 12:34:56
  id.append(12345678901234567);      // 17 digits: text
  small.append_null();
  // Infinity has no numeric cell form; it is expected as the text `inf` in C3, with a warning.
  ratio.append(std::numeric_limits<double>::infinity());
  price.append_null();
  ok.append(false);
  // Neither the empty text nor the nulls appear among the cells read back: row 3 below has no B,
  // D, F, H or I.
  name.append("");
  // One day before 1900-03-01, the first day that is written as a date, so this checks the
  // boundary itself.
  day.append(-25509);                // 1900-02-28: text
  at.append_null();
  clock.append_null();
  auto batch = *columnar::RecordBatch::make(schema, 2,
      {id.finish(), small.finish(), ratio.finish(), price.finish(), ok.finish(), name.finish(), day.finish(),
       at.finish(), clock.finish()});

  TempDir dir;
  const auto path = dir.file("kinds.xlsx");
  Plugin plugin;
  // The warnings are expected by column name (`day`, `id`, `ratio`), not by position in the
  // schema, where `day` comes last of the three.
  EXPECT_TRUE(is_written(plugin.write(path, Json::object(), {{{{"name", "Kinds"}}, {batch}}}), path,
      {"column `day`: 1 date(s) before 1900-03-01 or after 9999-12-31, which Excel can't show as dates, were written as ISO text",
       "column `id`: 1 value(s) have more than Excel's 15 significant digits and were written as text, keeping every digit",
       "column `ratio`: 1 value(s) are beyond what Excel can store as a number and were written as text"}));
  const auto book = read_back("cells", path);
  EXPECT_EQ(book["sheets"], Json{"Kinds"});
  // Each entry is the reference, the value, openpyxl's type letter, the number format and whether
  // the cell is bold. The header takes row 1, so the two data rows are 2 and 3.
  EXPECT_EQ(book["cells"]["Kinds"], Json::parse(R"([
    ["A1","id","s","General",true], ["B1","small","s","General",true], ["C1","ratio","s","General",true],
    ["D1","price","s","General",true], ["E1","ok","s","General",true], ["F1","name","s","General",true],
    ["G1","day","s","General",true], ["H1","at","s","General",true], ["I1","clock","s","General",true],
    ["A2",123456789012345,"n","General",false], ["B2",-7,"n","General",false], ["C2",0.1,"n","General",false],
    ["D2",1234.56,"n","General",false], ["E2",true,"b","General",false], ["F2","Ada & <Bob>","s","General",false],
    ["G2","2024-01-01T00:00:00","d","yyyy-mm-dd",false], ["H2","2024-01-01T12:34:56","d","yyyy-mm-dd hh:mm:ss",false],
    ["I2","12:34:56","d","hh:mm:ss",false],
    ["A3","12345678901234567","s","General",false], ["C3","inf","s","General",false], ["E3",false,"b","General",false],
    ["G3","1900-02-28","s","General",false]
  ])"));
}

TEST(Plugin, NumbersPassedAsTextBecomeNumbers) {
  // A source's `sum` over numeric: exact decimal text, marked on its field.
  columnar::StringBuilder total;
  // The first two fit a float cell, and 1.50 comes back as 1.5. The third has 21 digits and NaN is
  // no number Excel stores, so both keep their text as passed.
  for (const char* v : {"1.50", "-2.25", "12345678901234567890.5", "NaN"}) total.append(v);
  // The column's type is plain utf8; the mark on the field is what says that its texts are
  // numbers.
  const auto batch = *columnar::RecordBatch::make(
      columnar::schema({columnar::field("total", columnar::utf8(), true, qel_protocol::numeric_text::mark())}), 4,
      {total.finish()});
  TempDir dir;
  const auto path = dir.file("totals.xlsx");
  Plugin plugin;
  // One column can give several warnings, one for each reason, and each reason has its own count.
  EXPECT_TRUE(is_written(
      plugin.write(path, Json::object(), {{{{"name", "Totals"}}, {batch}}}), path,
      {"column `total`: 1 value(s) have more than Excel's 15 significant digits and were written as text, keeping "
       "every digit",
       "column `total`: 1 value(s) are beyond what Excel can store as a number and were written as text"}));
  EXPECT_EQ(read_back("cells", path)["cells"]["Totals"], Json::parse(R"([
    ["A1","total","s","General",true], ["A2",1.5,"n","General",false], ["A3",-2.25,"n","General",false],
    ["A4","12345678901234567890.5","s","General",false], ["A5","NaN","s","General",false]
  ])"));
}

// Every number is written in the shortest digits that read back as the
// same 64-bit float; openpyxl and LibreOffice both read each cell back.
TEST(Plugin, NumbersReadBackAsTheSameFloat) {
  auto schema = columnar::schema({
      columnar::field("ratio", columnar::float64()),
      columnar::field("at", columnar::timestamp(columnar::TimeUnit::Microsecond)),
      columnar::field("clock", columnar::time64(columnar::TimeUnit::Microsecond)),
      columnar::field("id", columnar::int64()),
      columnar::field("ok", columnar::boolean()),
      columnar::field("name", columnar::utf8()),
  });
  columnar::DoubleBuilder ratio;
  columnar::TimestampBuilder at(schema->field(1)->type());
  columnar::Time64Builder clock(schema->field(2)->type());
  columnar::Int64Builder id;
  columnar::BooleanBuilder ok;
  columnar::StringBuilder name;
  // 0.1 + 0.2 is a float next to 0.3 and needs 17 digits, 0.30000000000000004; written with 15 it
  // would read back as 0.3. The others cover a repeating fraction, a negative exponent, an
  // ordinary decimal and a very large value.
  const double ratios[] = {0.1 + 0.2, 1.0 / 3, -1e-7, 123456.789, 2.5e300};
  for (double r : ratios) ratio.append(r);
  at.append(253402300799999999);  // 9999-12-31 23:59:59.999999
  at.append(1704112496123456);    // 2024-01-01 12:34:56.123456
  // The zeros fill the column up to the five rows that the batch needs; each is 1970-01-01, serial
  // 25569.
  at.append(0);
  at.append(0);
  at.append(0);
  // The last microsecond of a day, then 12:34:56.000001, then midnight as filler.
  for (int64_t micros : {int64_t{86399999999}, int64_t{45296000001}, int64_t{0}, int64_t{0}, int64_t{0}}) {
    clock.append(micros);
  }
  for (int64_t n : {int64_t{123456789012345}, int64_t{-1}, int64_t{0}, int64_t{0}, int64_t{0}}) id.append(n);
  for (bool b : {true, false, true, false, true}) ok.append(b);
  // Blanks at both ends, characters that XML escapes, a line break and two-byte characters, each
  // of which a careless writer or reader could change.
  for (const char* text : {" padded ", "Ada & <Bob>", "line\nbreak", "\xC3\xA9t\xC3\xA9", "x"}) name.append(text);
  auto batch = *columnar::RecordBatch::make(
      schema, 5, {ratio.finish(), at.finish(), clock.finish(), id.finish(), ok.finish(), name.finish()});

  TempDir dir;
  const auto path = dir.file("numbers.xlsx");
  Plugin plugin;
  // The sheet name holds what XML escapes.
  const std::string sheet = "Q&A <\"n\">";
  // No warnings are expected, so none of these numbers or dates may have fallen back to text. The
  // rest of the test needs the workbook, hence the assert.
  ASSERT_TRUE(is_written(plugin.write(path, Json::object(), {{{{"name", sheet}}, {batch}}}), path));
  const auto xml = read_back("raw", path, "1").get<std::string>();
  // Near 2958466 neighbouring floats are about 4.7e-10 apart, while a microsecond is about 1.2e-11
  // of a day. Plain rounding of 9999-12-31 23:59:59.999999 would therefore give 2958466 itself;
  // the float just below it is expected instead.
  for (const char* v : {"<v>0.30000000000000004</v>", "<v>2958465.9999999995</v>", "<v>2.5e+300</v>"}) {
    EXPECT_NE(xml.find(v), std::string::npos) << v << " in " << xml;
  }
  // The last microseconds of 9999 stay below 2958466 (10000-01-01).
  const double last_serial = std::nextafter(2958466.0, 0.0);
  // Excel's serials count days: 86400e6 is the microseconds in a day and 25569 the serial of
  // 1970-01-01. The constant is a double, so the division keeps the fraction.
  const double noon_serial = 1704112496123456 / 86400e6 + 25569;
  const auto read = read_back("cells", path);
  EXPECT_EQ(read["sheets"], Json{sheet});
  const auto book = read["cells"][sheet];
  // The cells form one flat list: six headers, then six for each row, with `ratio` first and the
  // value at item 1. Index 13 below is 6 + 6 + 1, the `at` of the second row. The positions hold
  // because no cell of this batch is empty.
  for (int r = 0; r < 5; ++r) EXPECT_EQ(book[6 + 6 * r][1].get<double>(), ratios[r]) << r;
  // openpyxl shows times to the millisecond, and rounds the last serial of
  // 9999 past its calendar (an error); LibreOffice below holds both exactly.
  EXPECT_EQ(book[13][1], "2024-01-01T12:34:56.123000");

  // LibreOffice holds the same floats, every cell in its place.
  const auto office = Json::parse(testing::run("/usr/bin/python3 " + std::string(QEL_SOURCE_DIR) +
                                               "/plugins/format-xlsx/tests/libreoffice_cells.py '" + path + "'"));
  // The third item is the number format, and text cells carry `@`. The expected list starts with
  // the headers and grows by six cells for each row, in the order of the sheet.
  const Json want = Json::parse(R"([
    ["A1","ratio","@"], ["B1","at","@"], ["C1","clock","@"], ["D1","id","@"], ["E1","ok","@"], ["F1","name","@"]])");
  Json rows = want;
  for (int r = 0; r < 5; ++r) {
    const std::string n = std::to_string(r + 2);
    rows.push_back({"A" + n, ratios[r], "General"});
    // The filler timestamps are 0, so their serial is the bare offset 25569.
    const double serial = r == 0 ? last_serial : r == 1 ? noon_serial : 25569.0;
    rows.push_back({"B" + n, serial, "YYYY-MM-DD HH:MM:SS"});
    // A time of day is the fraction of a day with no date offset: 45296000001 / 86400e6 is about
    // 0.524.
    const double day_part = r == 0 ? 86399999999 / 86400e6 : r == 1 ? 45296000001 / 86400e6 : 0.0;
    rows.push_back({"C" + n, day_part, "HH:MM:SS"});
    // 123456789012345 is below 2^53, so the double holds it exactly.
    const double ids[] = {123456789012345, -1, 0, 0, 0};
    rows.push_back({"D" + n, ids[r], "General"});
    // LibreOffice gives booleans back as formulas. The column starts with true and alternates, so
    // even rows are true.
    rows.push_back({"E" + n, r % 2 == 0 ? "=TRUE()" : "=FALSE()", "formula"});
    const char* names[] = {" padded ", "Ada & <Bob>", "line\nbreak", "\xC3\xA9t\xC3\xA9", "x"};
    rows.push_back({"F" + n, names[r], "@"});
  }
  // Comparing the whole list also catches a missing, extra or misplaced cell.
  EXPECT_EQ(office[sheet], rows);
}

TEST(Plugin, AnchorsHeadersAndContinuationSheets) {
  TempDir dir;
  const auto path = dir.file("layout.xlsx");
  Plugin plugin;
  // 2500 rows in uneven batches, 1000 per sheet; then exactly 1000 rows,
  // which need no continuation sheet; then a set without header at C5.
  EXPECT_TRUE(is_written(plugin.write(path, {{"max_rows_per_sheet", 1000}},
                                      {{{{"name", "Long"}}, {counting(1, 999), counting(1000, 2), counting(1002, 1499)}},
                                       {{{"name", "Exact"}, {"anchor", "C5"}}, {counting(1, 1000)}},
                                       {{{"name", "Bare"}, {"anchor", "$B$2"}, {"header", false}}, {counting(1, 2)}},
                                       {{{"name", "Empty"}}, {}}}),
                         path));
  const auto book = read_back("cells", path);
  // The raw string needs the delimiter `j`, because the `)"` after `Long (2` would otherwise end
  // it.
  EXPECT_EQ(book["sheets"], Json::parse(R"j(["Long","Long (2)","Long (3)","Exact","Bare","Empty"])j"));
  const auto& cells = book["cells"];
  struct Case {
    const char* sheet;
    std::size_t count;  // non-empty cells
    Json first;
    Json last;
  };
  // The batches of `Long` end at rows 999, 1001 and 2500, so the first sheet break, after 1000,
  // falls inside a batch. Counts include the header: 1000 + 1 for a full sheet, 500 + 1 for the
  // rest. `Exact` has its header in C5 and its rows in C6 to C1005. `Empty` has no batches and
  // still gets its header.
  const Case cases[] = {
      {"Long", 1001, {"A1", "n", "s", "General", true}, {"A1001", 1000, "n", "General", false}},
      {"Long (2)", 1001, {"A1", "n", "s", "General", true}, {"A1001", 2000, "n", "General", false}},
      {"Long (3)", 501, {"A1", "n", "s", "General", true}, {"A501", 2500, "n", "General", false}},
      {"Exact", 1001, {"C5", "n", "s", "General", true}, {"C1005", 1000, "n", "General", false}},
      {"Bare", 2, {"B2", 1, "n", "General", false}, {"B3", 2, "n", "General", false}},
      {"Empty", 1, {"A1", "n", "s", "General", true}, {"A1", "n", "s", "General", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sheet);
    // An assert, since taking the front or back of an empty array is undefined.
    ASSERT_EQ(cells[c.sheet].size(), c.count);
    EXPECT_EQ(cells[c.sheet].front(), c.first);
    EXPECT_EQ(cells[c.sheet].back(), c.last);
  }
}

// Anchored on the grid's last row, a header leaves no row for data and the write is refused.
// Without the header each sheet has room for one row, so two rows take two sheets, whatever
// `max_rows_per_sheet` allows.
TEST(Plugin, TheLastRowAsAnchor) {
  TempDir dir;
  Plugin plugin;
  const auto refused = dir.file("refused.xlsx");
  EXPECT_EQ(plugin.write(refused, Json::object(), {{{{"name", "S"}, {"anchor", "A1048576"}}, {counting(1, 2)}}}),
            error_reply("sheet `S`: anchor A1048576 leaves no room for rows"));
  const auto path = dir.file("one_row_each.xlsx");
  EXPECT_TRUE(is_written(
      plugin.write(path, {{"header", false}}, {{{{"name", "S"}, {"anchor", "A1048576"}}, {counting(1, 2)}}}), path));
  const auto shape = read_back("shape", path);
  ASSERT_EQ(shape.size(), 2u);
  // The continuation sheet starts at the same anchor as the first, not at A1, and its one row
  // holds the second value.
  EXPECT_EQ(shape[1]["name"], "S (2)");
  EXPECT_EQ(shape[1]["dimension"], "A1048576");
  EXPECT_EQ(shape[1]["first_row"], R"(<row r="1048576"><c r="A1048576"><v>2</v></c></row>)");
}

TEST(Plugin, NoResultSetsGiveOneEmptySheet) {
  TempDir dir;
  const auto path = dir.file("empty.xlsx");
  Plugin plugin;
  // An xlsx workbook needs at least one sheet, so a write without result sets succeeds with an
  // empty `Sheet1`.
  EXPECT_TRUE(is_written(plugin.write(path, Json::object(), {}), path));
  EXPECT_EQ(read_back("cells", path), Json::parse(R"({"sheets":["Sheet1"],"cells":{"Sheet1":[]}})"));
}

// Anchored at XFD1, the last of the 16384 columns, `a` still fits and `b` falls outside the grid.
columnar::RecordBatch two_columns() {
  columnar::Int64Builder a, b;
  a.append(1);
  b.append(2);
  return *columnar::RecordBatch::make(
      columnar::schema({columnar::field("a", columnar::int64()), columnar::field("b", columnar::int64())}), 1,
      {a.finish(), b.finish()});
}

TEST(Plugin, FailuresLeaveTheOutputUntouchedAndDropTheirWarnings) {
  TempDir dir;
  const auto path = dir.file("out.xlsx");
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before
  // the plugin runs.
  std::ofstream(path) << "the previous file";
  const std::string thirty_five(35, 'n');
  std::string emoji_text;  // 32766 of Excel's characters
  // 16383 emoji at two UTF-16 units each make 32766. With the `xx` added below the text is 32768
  // units, one over the limit, though it is only 16385 code points.
  for (int i = 0; i < 16383; ++i) emoji_text += "\xF0\x9F\x98\x80";
  struct Case {
    std::vector<Plugin::Set> sets;
    std::string message;
  };
  // Each case breaks one rule, except the third, which has both a duplicate name and a bad anchor
  // to show which of them is reported. The messages are compared in full.
  const Case cases[] = {
      // The 17-digit value is counted, and its warning dropped with the write.
      {{{{{"name", "Sales"}}, {counting(12345678901234567, 1)}}, {{{"name", "SALES"}}, {counting(1, 1)}}},
       "can't save " + path + ": Worksheet name 'sales' has already been used in this workbook."},
      // The duplicate is reported at save, after what else is wrong.
      {{{{{"name", "Sales"}}, {}}, {{{"name", "sales"}}, {}}, {{{"name", "S"}, {"anchor", "B0"}}, {}}},
       "invalid anchor `B0`"},
      {{{{{"name", thirty_five}}, {counting(1, 1)}}},
       "Worksheet name '" + thirty_five + "' exceeds Excel's limit of 31 characters."},
      {{{{{"name", ""}}, {}}}, "Worksheet name '' cannot be blank."},
      {{{{{"name", "a:b"}}, {}}}, "Worksheet name 'a:b' cannot contain invalid characters: '[ ] : * ? / \\'."},
      {{{{{"name", "'a"}}, {}}}, "Worksheet name ''a' cannot start or end with an apostrophe."},
      {{{{{"name", "S"}, {"anchor", "XFD1"}}, {two_columns()}}},
       "Row or column exceeds Excel's allowed limits (1,048,576 x 16,384)."},
      {{{{{"name", "S"}}, {one_text("long", std::string(32768, 'x'))}}},
       "column `long`: a value is longer than Excel's 32767-character cell limit"},
      // Excel counts UTF-16 units: an emoji is two of its characters.
      {{{{{"name", "S"}}, {one_text("emoji", emoji_text + "xx")}}},
       "column `emoji`: a value is longer than Excel's 32767-character cell limit"},
  };
  // One process serves all the cases, so a failed write must also leave it able to take the next
  // one.
  Plugin plugin;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(plugin.write(path, Json::object(), c.sets), error_reply(c.message));
    EXPECT_EQ(read_file(path), "the previous file");
    // Temporary files go to the directory of the output, so the one entry counted is the previous
    // file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("")), {}), 1);  // no temporary files left
  }
  // 32767 characters of two bytes each fit.
  std::string longest;
  // 65534 bytes but 32767 units, so a limit counted in bytes would refuse it.
  for (int i = 0; i < 32767; ++i) longest += "\xC3\xA9";
  EXPECT_TRUE(is_written(plugin.write(path, Json::object(), {{{{"name", "S"}, {"anchor", "XFD1"}}, {one_text("t", longest)}}}),
                         path));
  // Index 0 is the header in XFD1, index 1 the text in XFD2, and item 1 of that cell its value.
  // This write also replaces the previous file after all the failures.
  EXPECT_EQ(read_back("cells", path)["cells"]["S"][1][1], longest);
}

// On a full disk the write fails, whether the rows' temporary file or the
// saved workbook fills it, and leaves the path as it was: the previous
// report whole, or nothing.
TEST(Plugin, AFullDiskFailsTheWriteAndLeavesThePathAsItWas) {
  std::vector<columnar::RecordBatch> batches;
  // Four batches of 65536 rows and a last one of 300001 - 262145 = 37856. The template argument of
  // `min` is needed because the literal is an int.
  for (int64_t first = 1; first <= 300000; first += 65536) {
    batches.push_back(counting(first, std::min<int64_t>(65536, 300001 - first)));
  }
  const std::vector<Plugin::Set> sets = {{{{"name", "Rows"}}, batches}};
  TempDir dir;
  Plugin plugin;
  // The size of the workbook, and so of its sheet's temporary file.
  ASSERT_TRUE(is_written(plugin.write(dir.file("sized.xlsx"), Json::object(), sets), dir.file("sized.xlsx")));
  const auto size = std::filesystem::file_size(dir.file("sized.xlsx"));
  struct Case {
    const char* what;
    uint64_t disk;  // bytes
    bool previous;  // a report is there before
    // The start of the expected message; the path and the system's text follow it.
    const char* message;
  };
  // The rows' temporary file and the saved workbook are each about `size` bytes and share the
  // disk. Half of that runs out while rows are written; one and a half times holds the rows but
  // not the workbook that `save` writes beside them.
  const Case cases[] = {
      {"the rows fill the disk", size / 2, true, "can't write beside "},
      {"the rows fill the disk, no report before", size / 2, false, "can't write beside "},
      {"the saved workbook fills the disk", size * 3 / 2, true, "can't save "},
      {"the saved workbook fills the disk, no report before", size * 3 / 2, false, "can't save "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own directory to mount, so nothing left by one case takes space from the
    // next.
    const auto disk = dir.file("disk" + std::to_string(++n));
    // Rounded down to whole 4096-byte pages, the unit a tmpfs commonly allocates in: 10000 would
    // become 8192.
    testsupport::FullDisk full(disk, std::to_string(c.disk / 4096 * 4096));
    if (!full.mounted()) QEL_PEER_MISSING("mounting a tmpfs (a real full disk) needs root");
    const auto path = disk + "/report.xlsx";
    if (c.previous) std::ofstream(path) << "the previous file";
    const auto reply = plugin.write(path, Json::object(), sets);
    EXPECT_EQ(reply["type"], "error") << reply.dump();
    const auto message = reply.value("message", "");
    // `rfind` from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(disk)) left.push_back(entry.path().filename());
    // The previous report or nothing at all: a leftover temporary file would show up here as an
    // extra name.
    EXPECT_EQ(left, c.previous ? std::vector<std::string>{"report.xlsx"} : std::vector<std::string>{});
    if (c.previous) {
      EXPECT_EQ(read_file(path), "the previous file");
    }
  }
}

// Both dates lie in the 1880s, before the first date that Excel shows. `A` has one batch of two
// and `B` two batches of two, so a single warning counts 2 + 2 + 2 = 6, added up by column name
// across sheets.
TEST(Plugin, CountsOfOneColumnInTwoSetsAreSummed) {
  columnar::Date32Builder early;
  early.append(-30000);
  early.append(-30001);
  auto schema = columnar::schema({columnar::field("amount", columnar::date32())});
  auto two = *columnar::RecordBatch::make(schema, 2, {early.finish()});
  TempDir dir;
  const auto path = dir.file("sum.xlsx");
  Plugin plugin;
  EXPECT_TRUE(is_written(plugin.write(path, Json::object(), {{{{"name", "A"}}, {two}}, {{{"name", "B"}}, {two, two}}}),
                         path, {"column `amount`: 6 date(s) before 1900-03-01 or after 9999-12-31, which Excel can't "
                                "show as dates, were written as ISO text"}));
}

TEST(Plugin, TextsKeepWhatXmlCantHoldAndLiteralEscapes) {
  TempDir dir;
  const auto path = dir.file("escapes.xlsx");
  Plugin plugin;
  // U+FFFE, U+FFFF and U+0001 can't stand in XML 1.0. The literal is split after the byte escapes
  // because `b` and `c` are hex digits and would be read as part of them.
  const std::string text = "a\xEF\xBF\xBE" "b\xEF\xBF\xBF" "c _x0041_ \x01 & <tag>";
  EXPECT_TRUE(is_written(plugin.write(path, Json::object(), {{{{"name", "S"}}, {one_text("_x0042_", text)}}}), path));
  const auto xml = read_back("raw", path, "1").get<std::string>();
  // The header goes through the same escaping as the values.
  EXPECT_NE(xml.find("<t>_x005F_x0042_</t>"), std::string::npos) << xml;
  // A literal `_x0041_` would decode to `A`, so its first underscore is itself written as
  // `_x005F_`. Characters that XML can't hold become `_xHHHH_`, while `&` and `<` get ordinary XML
  // entities.
  EXPECT_NE(xml.find("<t>a_xFFFE_b_xFFFF_c _x005F_x0041_ _x0001_ &amp; &lt;tag&gt;</t>"), std::string::npos) << xml;
  // openpyxl opens the workbook (it refuses raw U+FFFE) and shows the
  // escapes undecoded in inline strings.
  EXPECT_EQ(read_back("cells", path)["cells"]["S"][0][1], "_x005F_x0042_");
}

TEST(Plugin, MillionsOfRowsContinueOnSheetsOfAMillion) {
  TempDir dir;
  const auto path = dir.file("large.xlsx");
  Plugin plugin;
  std::vector<columnar::RecordBatch> batches;
  // 65536 doesn't divide a million, so the sheet breaks fall inside batches here too.
  for (int64_t first = 1; first <= 2500000; first += 65536) {
    batches.push_back(counting(first, std::min<int64_t>(65536, 2500001 - first)));
  }
  EXPECT_TRUE(is_written(plugin.write(path, Json::object(), {{{{"name", "Big"}}, batches}}), path));
  const auto shape = read_back("shape", path);
  struct Case {
    const char* name;
    const char* dimension;
    const char* last_row;
  };
  // The default limit counts data rows, so the header puts the last one in row 1000001. The last
  // values, 1000000, 2000000 and 2500000, show that no row is lost or repeated at a break.
  const Case cases[] = {
      {"Big", "A1:A1000001", R"(<row r="1000001"><c r="A1000001"><v>1000000</v></c></row>)"},
      {"Big (2)", "A1:A1000001", R"(<row r="1000001"><c r="A1000001"><v>2000000</v></c></row>)"},
      {"Big (3)", "A1:A500001", R"(<row r="500001"><c r="A500001"><v>2500000</v></c></row>)"},
  };
  ASSERT_EQ(shape.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(shape[i]["name"], cases[i].name);
    EXPECT_EQ(shape[i]["dimension"], cases[i].dimension);
    // The 41 characters are the row and cell tags up to the text, enough to show that each sheet
    // starts with a styled inline-text header.
    EXPECT_EQ(shape[i]["first_row"].get<std::string>().substr(0, 41), R"(<row r="1"><c r="A1" s="1" t="inlineStr">)");
    EXPECT_EQ(shape[i]["last_row"], cases[i].last_row);
  }
}

}  // namespace
}  // namespace qel_format_xlsx
