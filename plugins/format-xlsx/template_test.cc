// Template filling through the real program: templates made by openpyxl
// (tests/make_template.py), filled workbooks read back by openpyxl and
// recalculated by LibreOffice.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "columnar/builder.h"
#include "qel-protocol/numeric_text.h"
#include "plugins/format-xlsx/templates/block.h"
#include "plugins/format-xlsx/tests/plugin.h"
#include "testsupport/temp_dir.h"

namespace qel_format_xlsx {
namespace {

using qel_protocol::Json;
using testing::Plugin;
using testing::read_back;
using testing::run;
using testsupport::read_file;
using testsupport::TempDir;

// Returns the path of the generated workbook. The path is single-quoted for the shell, so it may
// hold spaces but no single quote; flags follow unquoted and can carry further arguments.
std::string make_template(const TempDir& dir, const std::string& name, const std::string& flags = "") {
  const auto path = dir.file(name);
  run("/usr/bin/python3 " + std::string(QEL_SOURCE_DIR) + "/plugins/format-xlsx/tests/make_template.py '" + path +
      "' " + flags);
  return path;
}

// Values are days since 1970-01-01, so 19723 is 2024-01-01. The batch is dereferenced without a
// check, which relies on the column matching its one-field schema.
columnar::RecordBatch days(std::vector<int32_t> values) {
  columnar::Date32Builder day;
  for (auto v : values) day.append(v);
  return *columnar::RecordBatch::make(columnar::schema({columnar::field("day", columnar::date32())}),
                                      static_cast<int64_t>(values.size()), {day.finish()});
}

// Column n counts up from first and label repeats the number as text: numbers(4, 2) holds 4 and 5.
// With rows at 0 the batch still carries its schema, which is how a set without rows can still
// yield a header.
columnar::RecordBatch numbers(int64_t first, int64_t rows) {
  columnar::Int64Builder n;
  columnar::StringBuilder label;
  for (int64_t i = 0; i < rows; ++i) {
    n.append(first + i);
    label.append("row " + std::to_string(first + i));
  }
  return *columnar::RecordBatch::make(
      columnar::schema({columnar::field("n", columnar::int64()), columnar::field("label", columnar::utf8())}), rows,
      {n.finish(), label.finish()});
}

// Each character is four bytes in UTF-8, one code point and two UTF-16 units, so a limit counted
// in the wrong unit gives a different answer.
std::string emoji(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "\xF0\x9F\x98\x80";
  return out;
}

columnar::RecordBatch texts(const std::vector<std::string>& values) {
  columnar::StringBuilder t;
  for (const auto& v : values) t.append(v);
  return *columnar::RecordBatch::make(columnar::schema({columnar::field("t", columnar::utf8())}),
                                      static_cast<int64_t>(values.size()), {t.finish()});
}

// The text under "value" is the same for each binding and is not what ends up in the cell. The
// tests supply the result separately under the payload's "values", keyed by sheet, exclamation
// mark and the cell exactly as the binding spells it, dollar signs included.
Json value_binding(const char* sheet, const char* cell) {
  return {{"sheet", sheet}, {"cell", cell}, {"value", "{{ rendered }}"}};
}

/// The cells of one sheet as a map from reference to [value, type, format, bold].
std::map<std::string, Json> cells_of(const Json& book, const std::string& sheet) {
  std::map<std::string, Json> out;
  // A cell that the reader doesn't report gets no entry, so the tests recognise an emptied cell by
  // its missing key.
  for (const auto& cell : book["cells"][sheet]) out[cell[0].get<std::string>()] = {cell[1], cell[2], cell[3], cell[4]};
  return out;
}

TEST(Template, FillsCellsAndAppendsTheSetsNoBindingRead) {
  TempDir dir;
  const auto templ = make_template(dir, "template.xlsx");
  const auto before = read_file(templ);
  const auto path = dir.file("filled.xlsx");
  // The bindings cover both kinds of source. B5, B6 and C5 to C7 take text from "values", while B4
  // is bound without an entry there and must end up empty. B2 and B3 take the same date from a
  // query, one into a cell with a date format of its own and one into a General cell.
  const Json payload = {
      {"file", templ},
      {"bindings",
       {value_binding("Summary", "B5"), value_binding("Summary", "$B$6"), value_binding("Summary", "C5"),
        value_binding("Summary", "C6"), value_binding("Summary", "C7"), value_binding("Summary", "B4"),
        {{"sheet", "Summary"}, {"cell", "B2"}, {"query", "when"}, {"column", "day"}},
        {{"sheet", "Summary"}, {"cell", "B3"}, {"query", "when"}, {"column", "day"}}}},
      {"values",
       {{"Summary!B5", "42"}, {"Summary!$B$6", "7"}, {"Summary!C5", "tRuE"}, {"Summary!C6", "#n/a"},
        {"Summary!C7", "NaN"}}},
  };
  Plugin plugin;
  // A binding reads `when`, so its set gets no sheet of its own although it has a name. Orders
  // brings five rows in batches of 3 and 2, and the limit of two rows per sheet splits them 2, 2,
  // 1. The second sheet therefore takes row 3 from the first batch and row 4 from the next: batch
  // borders must not affect the split.
  const auto reply = plugin.write(
      path, {{"max_rows_per_sheet", 2}},
      {{{{"name", "When"}, {"query", "when"}}, {days({19723})}},
       {{{"name", "Orders"}, {"query", "orders"}}, {numbers(1, 3), numbers(4, 2)}},
       {{{"name", "Empty"}, {"query", "empty"}}, {numbers(1, 0)}}},
      payload);
  ASSERT_EQ(reply["type"], "written") << reply.dump();
  // Filling works on a copy; the template's bytes must be the same afterwards.
  EXPECT_EQ(read_file(templ), before);

  const auto book = read_back("cells", path);
  EXPECT_EQ(book["sheets"], Json::parse(R"j(["Summary", "Data", "Orders", "Orders (2)", "Orders (3)", "Empty"])j"));
  auto summary = cells_of(book, "Summary");
  EXPECT_EQ(summary["A1"], Json::parse(R"(["Report", "s", "General", true])"));
  EXPECT_EQ(summary["B2"], Json::parse(R"(["2024-01-01T00:00:00", "d", "dd/mm/yyyy", false])"));  // its own format
  EXPECT_EQ(summary["B3"], Json::parse(R"(["2024-01-01T00:00:00", "d", "yyyy-mm-dd", false])"));  // was General
  EXPECT_FALSE(summary.contains("B4"));  // missing value: emptied, formula gone
  EXPECT_EQ(summary["B5"], Json::parse(R"([42, "n", "General", false])"));
  EXPECT_EQ(summary["B6"], Json::parse(R"([7, "n", "General", false])"));
  // Text is typed by its content: true and #N/A are recognised in whatever case they arrive and
  // stored as a boolean and an error. NaN stays text, since a worksheet cell has no such number.
  EXPECT_EQ(summary["C5"], Json::parse(R"([true, "b", "General", false])"));
  EXPECT_EQ(summary["C6"], Json::parse(R"(["#N/A", "e", "General", false])"));
  EXPECT_EQ(summary["C7"], Json::parse(R"(["NaN", "s", "General", false])"));
  EXPECT_EQ(summary["B7"], Json::parse(R"j(["=SUM(B5:B6)", "f", "General", false])j"));
  EXPECT_EQ(cells_of(book, "Data")["A1"], Json::parse(R"(["kept", "s", "General", false])"));
  struct Case {
    const char* sheet;
    std::vector<int> ns;
  };
  const Case appended[] = {{"Orders", {1, 2}}, {"Orders (2)", {3, 4}}, {"Orders (3)", {5}}, {"Empty", {}}};
  for (const auto& c : appended) {
    SCOPED_TRACE(c.sheet);
    auto cells = cells_of(book, c.sheet);
    // Two header cells plus two per row, so the count also catches stray cells; Empty has just its
    // two headers.
    EXPECT_EQ(cells.size(), 2 + 2 * c.ns.size());
    EXPECT_EQ(cells["A1"], Json::parse(R"(["n", "s", "General", true])"));
    EXPECT_EQ(cells["B1"], Json::parse(R"(["label", "s", "General", true])"));
    for (std::size_t i = 0; i < c.ns.size(); ++i) {
      // append, not "literal" + string: g++ 12 warns falsely (-Wrestrict) on the latter
      EXPECT_EQ(cells[std::string("A").append(std::to_string(i + 2))][0], c.ns[i]);
      EXPECT_EQ(cells[std::string("B").append(std::to_string(i + 2))][0], std::string("row ").append(std::to_string(c.ns[i])));
    }
  }

  // LibreOffice opens the file and computes the formulas afresh: the
  // template's cached SUM is 999.
  const auto out = dir.file("csv");
  // HOME and the user profile both point into the temporary directory, so the run neither reads
  // nor changes the caller's LibreOffice settings. The export writes one CSV per sheet, named
  // after the workbook and the sheet, as in filled-Summary.csv.
  run("HOME='" + dir.file("") + "' soffice -env:UserInstallation=file://" + dir.file("lo-profile") +
      " --headless --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1' "
      "--outdir '" + out + "' '" + path + "' 2>&1");
  const auto csv = read_file(out + "/filled-Summary.csv");
  EXPECT_NE(csv.find("\n,49,NaN\n"), std::string::npos) << csv;  // B7 = SUM(B5:B6) = 42 + 7
  EXPECT_EQ(csv.find("999"), std::string::npos) << csv;
  EXPECT_EQ(read_file(out + "/filled-Orders (3).csv"), "n,label\n5,row 5\n");
}

TEST(Template, NumbersReadBackExactlyAndTypedTextKeepsEveryDigit) {
  TempDir dir;
  const auto templ = make_template(dir, "template.xlsx");
  const auto path = dir.file("filled.xlsx");
  struct Typed {
    const char* text;
    Json want;  // [value, type]
  };
  // Text becomes a number only if no digit is lost. Leading zeros keep it text, as in 007 or 00.5,
  // and so do more than 15 significant digits, with or without an exponent. The 21-digit
  // 100000000000000000000 still becomes a number because just its first digit is significant, and
  // .5 passes because nothing but an implied zero is missing.
  const Typed typed[] = {
      {"0012345678901234567", {"0012345678901234567", "s"}},
      {"007", {"007", "s"}},
      {"-007", {"-007", "s"}},
      {"00.5", {"00.5", "s"}},
      {"1234567890123456", {"1234567890123456", "s"}},
      {"1.234567890123456e3", {"1.234567890123456e3", "s"}},
      {"123456789012345", {123456789012345, "n"}},
      {"0.5", {0.5, "n"}},
      {"-0.25", {-0.25, "n"}},
      {".5", {0.5, "n"}},
      {"0", {0, "n"}},
      {"1.5E3", {1500, "n"}},
      {"100000000000000000000", {1e20, "n"}},
  };
  Json bindings = Json::array();
  Json values = Json::object();
  // Entry i goes to cell D(i + 1), so the thirteen entries fill D1 to D13; the checks further down
  // rebuild the reference in the same way.
  for (std::size_t i = 0; i < std::size(typed); ++i) {
    const std::string cell = std::string("D").append(std::to_string(i + 1));
    bindings.push_back({{"sheet", "Summary"}, {"cell", cell}, {"value", "{{ v }}"}});
    values["Summary!" + cell] = typed[i].text;
  }
  bindings.push_back({{"sheet", "Summary"}, {"cell", "E1"}, {"query", "x"}, {"column", "x"}});
  bindings.push_back({{"sheet", "Summary"}, {"cell", "E2"}, {"query", "at"}, {"column", "at"}});
  // This value also feeds the formula Data!A2, whose recalculated result is checked at the end of
  // the test.
  values["Summary!B5"] = "42";
  bindings.push_back(value_binding("Summary", "B5"));
  columnar::DoubleBuilder x;
  // This double needs 17 significant digits to survive as text. Written with 15 or 16 it would
  // read back as 0.3, so the exact comparison below guards the writer's precision.
  x.append(0.30000000000000004);
  columnar::TimestampBuilder at(columnar::timestamp(columnar::TimeUnit::Microsecond));
  at.append(253402300799999999);  // 9999-12-31 23:59:59.999999
  Plugin plugin;
  const auto reply = plugin.write(
      path, Json::object(),
      {{{{"name", "X"}, {"query", "x"}},
        {*columnar::RecordBatch::make(columnar::schema({columnar::field("x", columnar::float64())}), 1, {x.finish()})}},
       {{{"name", "At"}, {"query", "at"}, {"result_index", 1}},
        {*columnar::RecordBatch::make(
            columnar::schema({columnar::field("at", columnar::timestamp(columnar::TimeUnit::Microsecond))}), 1,
            {at.finish()})}}},
      {{"file", templ}, {"bindings", bindings}, {"values", values}});
  ASSERT_EQ(reply["type"], "written") << reply.dump();
  const auto book = read_back("cells", path);
  auto summary = cells_of(book, "Summary");
  for (std::size_t i = 0; i < std::size(typed); ++i) {
    SCOPED_TRACE(typed[i].text);
    const auto& got = summary[std::string("D").append(std::to_string(i + 1))];
    // Format and boldness are left out of the comparison. The extra parentheses are needed because
    // the macro would otherwise split its arguments at the comma inside the braces.
    EXPECT_EQ((Json{got[0], got[1]}), typed[i].want);
  }
  EXPECT_EQ(summary["E1"][0].get<double>(), 0.30000000000000004);
  // Near 2958466 neighbouring doubles lie about 4.7e-10 days apart, while a microsecond is about
  // 1.2e-11 days. Plain rounding would therefore turn this timestamp into 2958466, the first day
  // of year 10000. The expected number is the largest double below that day. The raw XML is
  // searched because a reader's conversion to a date could hide the difference.
  const auto xml = read_back("raw", path, "1").get<std::string>();
  // The last microsecond of 9999 stays below 10000-01-01 (2958466).
  EXPECT_NE(xml.find("<v>2958465.9999999995</v>"), std::string::npos) << xml;

  // A formula on a sheet the filling didn't touch loses its cached value
  // too: Data!A2 = Summary!B5*2 is computed afresh, not the template's 777.
  EXPECT_EQ(read_back("raw", path, "2").get<std::string>().find("777"), std::string::npos);
  const auto out = dir.file("csv");
  run("HOME='" + dir.file("") + "' soffice -env:UserInstallation=file://" + dir.file("lo-profile") +
      " --headless --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1' "
      "--outdir '" + out + "' '" + path + "' 2>&1");
  // B5 was filled with 42, and 42 * 2 = 84.
  EXPECT_EQ(read_file(out + "/filled-Data.csv"), "kept\n84\n");
}

TEST(Template, DatesInA1904WorkbookAreShifted) {
  TempDir dir;
  const auto templ = make_template(dir, "template.xlsx", "1904");
  const auto path = dir.file("filled.xlsx");
  Plugin plugin;
  const Json payload = {{"file", templ},
                        {"bindings", {{{"sheet", "Summary"}, {"cell", "B3"}, {"query", "when"}, {"column", "day"}}}}};
  const auto reply = plugin.write(path, Json::object(), {{{{"name", "When"}, {"query", "when"}}, {days({19723})}}},
                                  payload);
  ASSERT_EQ(reply["type"], "written") << reply.dump();
  // openpyxl reads the serial in the workbook's own date system.
  EXPECT_EQ(cells_of(read_back("cells", path), "Summary")["B3"][0], "2024-01-01T00:00:00");
  // The check through openpyxl alone could not tell a shifted serial from some other consistent
  // encoding, so the stored number is examined too. Day 19723 plus 25569, the serial of 1970-01-01
  // in the 1900 system, is 45292 before the shift.
  const auto xml = read_back("raw", path, "1").get<std::string>();
  EXPECT_NE(xml.find(R"(<c r="B3" s=")"), std::string::npos);
  EXPECT_NE(xml.find("<v>43830</v>"), std::string::npos) << xml;  // 45292 - 1462
}

TEST(Template, FailuresNameTheProblemAndWriteNothing) {
  TempDir dir;
  const auto templ = make_template(dir, "template.xlsx");
  const auto path = dir.file("filled.xlsx");
  const std::vector<Plugin::Set> one_day = {{{{"name", "When"}, {"query", "when"}}, {days({19723})}}};
  // A binding to a single cell accepts one row, so the second day is what triggers its refusal.
  const std::vector<Plugin::Set> two_days = {{{{"name", "When"}, {"query", "when"}}, {days({19723, 19724})}}};
  struct Case {
    Json payload;
    std::vector<Plugin::Set> sets;
    std::string message;
  };
  // The cases run from a malformed payload through unknown sheets, cells, queries and columns to
  // name clashes and cell limits. Duplicate messages quote the requested sheet name first as given
  // and then folded to lower case. In the last case 16383 emoji make 32766 units and "xx" adds
  // two, giving 32768, one over the limit.
  const Case cases[] = {
      {{{"bindings", Json::array()}}, one_day, "invalid template payload: missing field `file`"},
      {{{"file", dir.file("none.xlsx")}}, one_day, "can't open template " + dir.file("none.xlsx") + ": not a workbook: "},
      {{{"file", templ}, {"bindings", {value_binding("Nope", "A1")}}}, one_day,
       "the template has no sheet `Nope` (sheets: Summary, Data)"},
      {{{"file", templ}, {"bindings", {value_binding("Summary", "A0")}}}, one_day, "invalid cell `A0`"},
      {{{"file", templ}, {"bindings", {{{"sheet", "Summary"}, {"cell", "A1"}, {"query", "other"}}}}}, one_day,
       "template binding on `Summary` uses query `other` result 1, which didn't return a result set"},
      {{{"file", templ}, {"bindings", {{{"sheet", "Summary"}, {"cell", "A1"}, {"query", "when"}, {"column", "x"}}}}},
       two_days, "`when` has no column `x` (it has: day)"},
      {{{"file", templ}, {"bindings", {{{"sheet", "Summary"}, {"cell", "A1"}, {"query", "when"}, {"column", "day"}}}}},
       two_days, "the single-cell binding Summary!A1 reads one row of `when`, but it returned 2 rows"},
      {{{"file", templ}}, {{{{"name", "Data"}, {"query", "when"}}, {days({1})}}},
       "can't add sheet `Data`: Worksheet name 'data' has already been used in this workbook."},
      // Excel compares sheet names without case.
      {{{"file", templ}}, {{{{"name", "summary"}, {"query", "when"}}, {days({1})}}},
       "can't add sheet `summary`: Worksheet name 'summary' has already been used in this workbook."},
      {{{"file", templ}},
       {{{{"name", "x"}, {"query", "a"}}, {days({1})}}, {{{"name", "X"}, {"query", "b"}}, {days({1})}}},
       "can't add sheet `X`: Worksheet name 'x' has already been used in this workbook."},
      {{{"file", templ}, {"bindings", {value_binding("Summary", "B5")}}, {"values", {{"Summary!B5", std::string(32768, 'x')}}}},
       one_day, "column `Summary!B5`: a value is longer than Excel's 32767-character cell limit"},
      // Excel counts UTF-16 units: 16384 emoji are 32768 of its characters.
      {{{"file", templ}, {"bindings", {value_binding("Summary", "B5")}}, {"values", {{"Summary!B5", emoji(16384)}}}},
       one_day, "column `Summary!B5`: a value is longer than Excel's 32767-character cell limit"},
      {{{"file", templ}}, {{{{"name", "Long"}, {"query", "long"}}, {texts({emoji(16383) + "xx"})}}},
       "column `t`: a value is longer than Excel's 32767-character cell limit"},
  };
  Plugin plugin;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto reply = plugin.write(path, Json::object(), c.sets, c.payload);
    EXPECT_EQ(reply["type"], "error");
    // Only the start is compared, because the message for an unreadable template goes on with a
    // reason that is not fixed here.
    EXPECT_TRUE(reply["message"].get<std::string>().starts_with(c.message)) << reply.dump();
    // The cases share one output path, so a file left by one of them would also fail those that
    // follow.
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  // The one remaining entry is the template itself.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("")), {}), 1);  // no temporary files left
}

}  // namespace
}  // namespace qel_format_xlsx

namespace qel_format_xlsx {
namespace {

// Ids count up from first_id. To spread a set over several batches, pass the next id explicitly,
// as amounts({{30, "c"}}, 3) does after a batch of two rows. An empty list gives a batch with
// three columns and no rows.
columnar::RecordBatch amounts(std::vector<std::pair<double, std::string>> rows, int64_t first_id = 1) {
  columnar::Int64Builder id;
  columnar::DoubleBuilder amount;
  columnar::StringBuilder label;
  for (const auto& [value, text] : rows) {
    id.append(first_id++);
    amount.append(value);
    label.append(text);
  }
  return *columnar::RecordBatch::make(
      columnar::schema({columnar::field("id", columnar::int64()), columnar::field("amount", columnar::float64()),
                        columnar::field("label", columnar::utf8())}),
      static_cast<int64_t>(rows.size()), {id.finish(), amount.finish(), label.finish()});
}

// The block tests depend on the layout of the sheet Raw Data: a header in row 5, the template row
// in row 6, totals in row 7, a merged range from A9 and a shared formula starting at D10. Changing
// the generating script means recalculating the shifted references in them.
std::string make_block_template(const TempDir& dir) {
  const auto path = dir.file("blocks.xlsx");
  run("/usr/bin/python3 " + std::string(QEL_SOURCE_DIR) + "/plugins/format-xlsx/tests/make_block_template.py '" +
      path + "'");
  return path;
}

/// LibreOffice's values of every sheet, converted to CSV, by sheet name.
std::map<std::string, std::string> computed(const TempDir& dir, const std::string& path) {
  const auto out = dir.file("csv");
  run("HOME='" + dir.file("") + "' soffice -env:UserInstallation=file://" + dir.file("lo-profile") +
      " --headless --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1' "
      "--outdir '" + out + "' '" + path + "' 2>&1");
  std::map<std::string, std::string> sheets;
  const auto stem = std::filesystem::path(path).stem().string();
  for (const auto& entry : std::filesystem::directory_iterator(out)) {
    const auto name = entry.path().stem().string();
    // The file name is the workbook's stem, a dash and the sheet name. For "filled-Raw Data" the
    // cut falls after 6 + 1 characters and leaves "Raw Data". The directory must hold no exports
    // of a workbook with another stem, because the prefix is cut by length without being compared.
    sheets[name.substr(stem.size() + 1)] = read_file(entry.path().string());
  }
  return sheets;
}

TEST(Block, InsertsRowsAndMovesEverythingBelowThem) {
  TempDir dir;
  const auto templ = make_block_template(dir);
  const auto path = dir.file("filled.xlsx");
  const Json payload = {{"file", templ},
                        {"bindings", {{{"sheet", "Raw Data"}, {"query", "amounts"}, {"anchor", "A5"}}}}};
  Plugin plugin;
  const auto reply = plugin.write(
      path, Json::object(),
      {{{{"name", "Amounts"}, {"query", "amounts"}}, {amounts({{10.5, "a"}, {20, "b"}}), amounts({{30, "c"}}, 3)}}},
      payload);
  ASSERT_EQ(reply["type"], "written") << reply.dump();

  const auto book = read_back("cells", path);
  EXPECT_EQ(book["sheets"], Json::parse(R"(["Raw Data", "Other", "Totals"])"));  // the block's set isn't appended
  auto raw = cells_of(book, "Raw Data");
  EXPECT_EQ(raw["A5"], Json::parse(R"(["id", "s", "General", true])"));  // header keeps its template style
  EXPECT_EQ(raw["A6"], Json::parse(R"([1, "n", "General", false])"));
  // Row 7 is an inserted row, so its number format can only have come from the template row.
  EXPECT_EQ(raw["B7"], Json::parse(R"([20, "n", "#,##0.00", false])"));  // the template row's style
  EXPECT_EQ(raw["C8"], Json::parse(R"(["c", "s", "General", false])"));
  // Two changes meet here: the formula moves from B7 to B9, and its range, which ended on the
  // template row, grows to the last inserted row. Its neighbour in C9 shows the same for absolute
  // references and for a range that starts at the header.
  EXPECT_EQ(raw["B9"], Json::parse(R"j(["=SUM(B6:B8)", "f", "General", false])j"));
  EXPECT_EQ(raw["C9"], Json::parse(R"j(["=SUM($B$5:$B$8)", "f", "General", false])j"));
  EXPECT_EQ(raw["A11"][0], "merged");
  EXPECT_EQ(raw["D12"][0], "=B12*2");  // the shared formula, spelled out per cell
  EXPECT_EQ(raw["D13"][0], "=B13*2");
  auto other = cells_of(book, "Other");
  // References from another sheet must follow as well, both ranges that widen and single cells
  // that move. An unqualified B6:B6 there means that sheet's own cells and has to stay.
  EXPECT_EQ(other["A1"][0], "=SUM('Raw Data'!B6:B8)");
  EXPECT_EQ(other["A2"][0], "='Raw Data'!B9");     // pointed below the insertion: moved with it
  EXPECT_EQ(other["A3"][0], "=SUM(B6:B6)");        // unqualified on another sheet
  EXPECT_EQ(other["A4"][0], "=SUM('raw data'!B6:B6)");  // another spelling of the name isn't widened
  EXPECT_EQ(other["A5"][0], "='Raw Data'!B12");  // a shared formula on another sheet, spelled out and moved
  EXPECT_EQ(other["A6"][0], "='Raw Data'!B13");
  EXPECT_EQ(other["A7"][0], "='Raw Data'!B14");

  const auto layout = read_back("layout", path);
  const auto& sheet = layout["sheets"]["Raw Data"];
  // Merged ranges, conditional formats, validations and comments hold their own references apart
  // from the cells, so each must move by the same two rows.
  EXPECT_EQ(sheet["merged"], Json::parse(R"(["A11:B11"])"));
  EXPECT_EQ(sheet["conditional"], Json::parse(R"(["B12"])"));
  EXPECT_EQ(sheet["validations"], Json::parse(R"(["C12"])"));
  EXPECT_EQ(sheet["comments"], Json::parse(R"(["A12"])"));
  // A table and a name ending on the template row follow the rows.
  EXPECT_EQ(sheet["tables"], Json::parse(R"({"Block": "A5:C8", "Lookup": "E14:F15"})"));
  EXPECT_EQ(layout["defined_names"]["Amounts"], "'Raw Data'!$B$6:$B$8");
  // D8 and E7 lie outside the block's columns A to C, so the template row's style has to be copied
  // across the whole inserted row, not just under the data.
  for (const char* cell : {"A7", "B8", "D8", "E7"}) EXPECT_EQ(sheet["fills"][cell], "00DDEEFF") << cell;
  EXPECT_EQ(layout["defined_names"]["Total"], "'Raw Data'!$B$9");
  const auto drawing = layout["xl/drawings/drawing1.xml"].get<std::string>();
  EXPECT_NE(drawing.find("<row>13</row>"), std::string::npos) << drawing;  // anchored at H12, now H14
  const auto chart = layout["xl/charts/chart1.xml"].get<std::string>();
  EXPECT_NE(chart.find("<f>'Raw Data'!$B$6</f>"), std::string::npos) << chart;  // above the insertion: stays
  const auto vml = layout["xl/drawings/commentsDrawing1.vml"].get<std::string>();
  // Rows count from zero here, so 11 is row 12. It must agree with the comment's reference A12.
  EXPECT_NE(vml.find("<ns2:Row>11</ns2:Row>"), std::string::npos) << vml;

  // LibreOffice opens it and computes the totals from the inserted rows.
  auto values = computed(dir, path);
  // The comparison ends before the merged cell in row 11 and so covers the first ten rows. The
  // total is 10.5 + 20 + 30 = 60.5; the second one also spans the header, whose text SUM ignores.
  EXPECT_EQ(values["Raw Data"].substr(0, values["Raw Data"].find("merged")),
            "Amounts,,,,,\n,,,,,\n,,,,,\n,,,,,\nid,amount,label,,,\n1,10.5,a,,,\n2,20,b,,,\n3,30,c,,,\n"
            ",60.5,60.5,,0,\n,,,,,\n")
      << values["Raw Data"];
  EXPECT_NE(values["Raw Data"].find("\n,5,,10,,\n,6,,12,,\n"), std::string::npos) << values["Raw Data"];
  EXPECT_EQ(values["Other"].substr(0, 10), "60.5\n60.5\n");
  // The three references point to B12, B13 and B14. The last of these is empty, and a reference to
  // an empty cell computes as 0.
  EXPECT_NE(values["Other"].find("\n5\n6\n0\n"), std::string::npos) << values["Other"];
  EXPECT_EQ(values["Totals"], "60.5\n60.5\n");
}

TEST(Block, EdgeCasesOfTheTemplateRow) {
  TempDir dir;
  const auto templ = make_block_template(dir);
  const auto path = dir.file("filled.xlsx");
  struct Case {
    const char* name;
    Json binding;
    std::vector<columnar::RecordBatch> batches;
    std::map<std::string, Json> want;  // cell → value (null: empty)
  };
  // The total's position shows how many rows were inserted. With one row or none it stays in B7,
  // and its range still covers the emptied template row, so the reference remains valid. Without a
  // header the anchor is itself the first data row: A5 keeps the template's "ID", and two rows
  // push the total to B8. Naming a column twice writes it twice.
  const Case cases[] = {
      {"one row: nothing inserted",
       {{"sheet", "Raw Data"}, {"query", "amounts"}, {"anchor", "A5"}},
       {amounts({{7, "x"}})},
       {{"A6", 1}, {"B6", 7}, {"B7", "=SUM(B6:B6)"}, {"A9", "merged"}}},
      {"no rows: the template row emptied, the header written",
       {{"sheet", "Raw Data"}, {"query", "amounts"}, {"anchor", "A5"}, {"columns", {"label"}}},
       {amounts({})},
       {{"A5", "label"}, {"A6", nullptr}, {"B7", "=SUM(B6:B6)"}}},
      {"no header, a column twice",
       {{"sheet", "Raw Data"}, {"query", "amounts"}, {"anchor", "A6"}, {"header", false},
        {"columns", {"amount", "amount"}}},
       {amounts({{1, "x"}, {2, "y"}})},
       {{"A5", "ID"}, {"A6", 1}, {"B6", 1}, {"A7", 2}, {"B7", 2}, {"B8", "=SUM(B6:B7)"}}},
  };
  Plugin plugin;
  // One plugin serves the cases in turn, and each write replaces the output of the one before, so
  // nothing may carry over between requests.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = plugin.write(path, Json::object(), {{{{"name", "A"}, {"query", "amounts"}}, c.batches}},
                                    {{"file", templ}, {"bindings", {c.binding}}});
    ASSERT_EQ(reply["type"], "written") << reply.dump();
    auto raw = cells_of(read_back("cells", path), "Raw Data");
    for (const auto& [cell, value] : c.want) {
      if (value.is_null()) {
        EXPECT_FALSE(raw.contains(cell)) << cell;
      } else {
        EXPECT_EQ(raw[cell][0], value) << cell;
      }
    }
  }
}

TEST(Block, SideBySideBlocksEachWidenTheirOwnTotals) {
  TempDir dir;
  const auto templ = make_block_template(dir);
  const auto path = dir.file("filled.xlsx");
  // Left: A-B, two rows, totalled by B7 and C7. Right: D-E, four rows,
  // totalled by E7. In either order each total covers its own block.
  const Json left = {{"sheet", "Raw Data"}, {"query", "left"}, {"anchor", "A5"}, {"columns", {"id", "amount"}}};
  const Json right = {{"sheet", "Raw Data"}, {"query", "right"}, {"anchor", "D5"}, {"columns", {"id", "amount"}}};
  // Both blocks share template row 6. Two rows need one insertion and four need three, yet the
  // sheet must grow by three in total, not four, which puts the totals in row 10. Running both
  // orders shows that the second block reuses rows inserted for the first or adds just the missing
  // ones.
  for (const auto& bindings : {Json{left, right}, Json{right, left}}) {
    SCOPED_TRACE(bindings.dump());
    Plugin plugin;
    const auto reply = plugin.write(
        path, Json::object(),
        {{{{"name", "L"}, {"query", "left"}, {"result_index", 1}}, {amounts({{1, "a"}, {2, "b"}})}},
         {{{"name", "R"}, {"query", "right"}, {"result_index", 1}},
          {amounts({{10, "p"}, {20, "q"}, {30, "r"}, {40, "s"}})}}},
        {{"file", templ}, {"bindings", bindings}});
    ASSERT_EQ(reply["type"], "written") << reply.dump();
    auto raw = cells_of(read_back("cells", path), "Raw Data");
    EXPECT_EQ(raw["A6"][0], 1);
    EXPECT_EQ(raw["A7"][0], 2);
    // The left block ends in row 7; the extra rows made for its neighbour stay empty in its
    // columns.
    EXPECT_FALSE(raw.contains("A8"));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(raw[std::string("E").append(std::to_string(6 + i))][0], 10 * (i + 1));
    // The left totals must stop at row 7 although the sheet grew to row 9 beneath them, while the
    // right one reaches row 9.
    EXPECT_EQ(raw["B10"][0], "=SUM(B6:B7)");
    EXPECT_EQ(raw["C10"][0], "=SUM($B$5:$B$7)");
    EXPECT_EQ(raw["E10"][0], "=SUM(E6:E9)");
    const auto values = computed(dir, path);
    // The recalculated totals are 1 + 2 = 3 on the left and 10 + 20 + 30 + 40 = 100 on the right.
    EXPECT_NE(values.at("Raw Data").find("\n,3,3,,100,\n"), std::string::npos) << values.at("Raw Data");
  }
}

TEST(Block, NumbersPassedAsTextAreTotalled) {
  TempDir dir;
  const auto templ = make_block_template(dir);
  const auto path = dir.file("filled.xlsx");
  columnar::StringBuilder amount;
  for (const char* v : {"10.50", "20", "30.0"}) amount.append(v);
  // The mark in the field's metadata is what sets this text column apart from an ordinary one. The
  // cells must become real numbers, because SUM skips text in a range and the total would
  // otherwise be 0.
  const auto batch = *columnar::RecordBatch::make(
      columnar::schema({columnar::field("amount", columnar::utf8(), true, qel_protocol::numeric_text::mark())}), 3,
      {amount.finish()});
  Plugin plugin;
  const auto reply =
      plugin.write(path, Json::object(), {{{{"name", "A"}, {"query", "amounts"}}, {batch}}},
                   {{"file", templ}, {"bindings", {{{"sheet", "Raw Data"}, {"query", "amounts"}, {"anchor", "B5"}}}}});
  ASSERT_EQ(reply["type"], "written") << reply.dump();
  auto raw = cells_of(read_back("cells", path), "Raw Data");
  EXPECT_EQ(raw["B6"], Json::parse(R"([10.5, "n", "#,##0.00", false])"));
  EXPECT_EQ(raw["B9"][0], "=SUM(B6:B8)");
  EXPECT_EQ(computed(dir, path)["Totals"], "60.5\n60.5\n");
}

TEST(Block, RefusalsOfTheBlock) {
  TempDir dir;
  const auto templ = make_block_template(dir);
  const auto path = dir.file("filled.xlsx");
  struct Case {
    Json binding;
    std::string message;
  };
  // For the fit, the header takes row 1048575 and the two data rows would need 1048576 and
  // 1048577, one beyond the last row of a sheet. The sheet in that case doesn't exist either, so
  // the message shows which check comes first.
  const Case cases[] = {
      {{{"sheet", "Raw Data"}, {"query", "amounts"}, {"columns", {"id", "nope"}}},
       "template block on `Raw Data`: `amounts` has no column `nope` (it has: id, amount, label)"},
      // The fit is checked before the sheet is looked up.
      {{{"sheet", "Missing"}, {"query", "amounts"}, {"anchor", "A1048575"}},
       "template block on `Missing` at A1048575: 2 rows don't fit on the sheet (template blocks never split)"},
      {{{"sheet", "Missing"}, {"query", "amounts"}},
       "the template has no sheet `Missing` (sheets: Raw Data, Other, Totals)"},
      {{{"sheet", "Raw Data"}, {"query", "amounts"}, {"anchor", "5"}}, "invalid anchor `5`"},
  };
  Plugin plugin;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto reply = plugin.write(path, Json::object(),
                                    {{{{"name", "A"}, {"query", "amounts"}}, {amounts({{1, "a"}, {2, "b"}})}}},
                                    {{"file", templ}, {"bindings", {c.binding}}});
    // The whole reply is compared, so an extra field or a longer message fails too.
    EXPECT_EQ(reply, (Json{{"type", "error"}, {"message", c.message}}));
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST(Block, WidensUnicodeQualifiedRangesOnly) {
  struct Case {
    std::string text;
    std::string formula_sheet;
    std::optional<std::string> want;
  };
  // nullopt means that nothing in the formula changed. The third case gathers shapes to leave
  // alone: lower-case references, whole columns, a single cell, a range ending below the template
  // row and a reversed one. Donn''ées reads as a name with an apostrophe, hence a different sheet.
  // The huge row number must be passed over without overflowing.
  const Case cases[] = {
      {"SUM(Données!B6:B6)", "Other", "SUM(Données!B6:B9)"},
      {"SUM(B5:B6)+$B$6:$B$6", "Données", "SUM(B5:B9)+$B$6:$B$9"},
      {"SUM(b6:b6)+SUM(B:B)+B6+SUM(B6:B7)+SUM(B7:B6)", "Données", std::nullopt},
      {"SUM('Donn''ées'!B6:B6)", "Other", std::nullopt},
      {"SUM(B6:B6)", "Other", std::nullopt},
      {"SUM(B1:B99999999999)", "Données", std::nullopt},
  };
  const templates::TemplateRow row{3, {{2, 2}}};
  // The template row is 6, no other block has widened ranges yet, and this block fills column B
  // down to row 9. The extent keeps a pointer to row, which must therefore outlive it.
  const templates::Extent extent{6, 6, 9, {2, 2}, &row};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(templates::extend_formula(c.text, c.formula_sheet, "Données", extent), c.want);
  }
  // The doubled apostrophe is decoded to match the sheet It's, while the output keeps the quoted
  // spelling.
  EXPECT_EQ(templates::extend_formula("SUM('It''s'!B6:B6)", "x", "It's", extent), "SUM('It''s'!B6:B9)");
}

TEST(Block, WidensOnlyTheRangesOfItsOwnColumns) {
  // Template row 6; a block beside it (columns D-E) already widened its
  // ranges to row 7; this block (columns A-B) ends at row 9.
  const templates::TemplateRow row{3, {{4, 5}, {1, 2}}};
  const templates::Extent extent{6, 7, 9, {1, 2}, &row};
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // Row 6 is the end of a range not yet widened and row 7 the end of one the neighbour has
  // widened, so a range across both blocks may grow from either. B7:B7 also ends in row 7 but
  // doesn't contain the template row, so it is left alone.
  const Case cases[] = {
      {"SUM(B6:B6)", "SUM(B6:B9)"},
      {"SUM(A6:E7)", "SUM(A6:E9)"},     // over both blocks: grows to the longer
      {"SUM(G6:G6)", "SUM(G6:G9)"},     // over no block's columns
      {"SUM(E6:E6)+SUM(D6:E7)", std::nullopt},  // the other block's own
      {"SUM(B6:B8)", std::nullopt},     // not ending on the template row
      {"SUM(B7:B7)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The formula's sheet and the block's sheet are the same here, which makes the unqualified
    // ranges refer to the block's sheet.
    EXPECT_EQ(templates::extend_formula(c.text, "S", "S", extent), c.want);
  }
}

}  // namespace
}  // namespace qel_format_xlsx

namespace qel_format_xlsx {
namespace {

TEST(Template, AValueOnASharedFormulasMasterKeepsItsDependents) {
  TempDir dir;
  const auto templ = make_block_template(dir);
  const auto path = dir.file("filled.xlsx");
  Plugin plugin;
  // D10 holds the text of the formula that D11 shares, so overwriting it with 5 would leave D11
  // without one. No binding reads the query `q`; its set merely accompanies the request.
  const auto reply = plugin.write(
      path, Json::object(), {{{{"name", "A"}, {"query", "q"}}, {numbers(1, 1)}}},
      {{"file", templ}, {"bindings", {value_binding("Raw Data", "D10")}}, {"values", {{"Raw Data!D10", "5"}}}});
  ASSERT_EQ(reply["type"], "written") << reply.dump();
  auto raw = cells_of(read_back("cells", path), "Raw Data");
  EXPECT_EQ(raw["D10"][0], 5);
  EXPECT_EQ(raw["D11"][0], "=B11*2");  // spelled out from the master before it went
  // The dependent cell must still compute: B11 is 6, so D11 gives 12.
  EXPECT_NE(computed(dir, path)["Raw Data"].find("\n,6,,12,,\n"), std::string::npos);
}

}  // namespace
}  // namespace qel_format_xlsx
