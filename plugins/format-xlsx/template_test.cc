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

std::string make_template(const TempDir& dir, const std::string& name, const std::string& flags = "") {
  const auto path = dir.file(name);
  run("/usr/bin/python3 " + std::string(QEL_SOURCE_DIR) + "/plugins/format-xlsx/tests/make_template.py '" + path +
      "' " + flags);
  return path;
}

columnar::RecordBatch days(std::vector<int32_t> values) {
  columnar::Date32Builder day;
  for (auto v : values) day.append(v);
  return *columnar::RecordBatch::make(columnar::schema({columnar::field("day", columnar::date32())}),
                                      static_cast<int64_t>(values.size()), {day.finish()});
}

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

Json value_binding(const char* sheet, const char* cell) {
  return {{"sheet", sheet}, {"cell", cell}, {"value", "{{ rendered }}"}};
}

/// The cells of one sheet as a map from reference to [value, type, format, bold].
std::map<std::string, Json> cells_of(const Json& book, const std::string& sheet) {
  std::map<std::string, Json> out;
  for (const auto& cell : book["cells"][sheet]) out[cell[0].get<std::string>()] = {cell[1], cell[2], cell[3], cell[4]};
  return out;
}

TEST(Template, FillsCellsAndAppendsTheSetsNoBindingRead) {
  TempDir dir;
  const auto templ = make_template(dir, "template.xlsx");
  const auto before = read_file(templ);
  const auto path = dir.file("filled.xlsx");
  const Json payload = {
      {"file", templ},
      {"bindings",
       {value_binding("Summary", "B5"), value_binding("Summary", "$B$6"), value_binding("Summary", "C5"),
        value_binding("Summary", "C6"), value_binding("Summary", "C7"), value_binding("Summary", "B4"),
        {{"sheet", "Summary"}, {"cell", "B2"}, {"query", "when"}, {"column", "day"}},
        {{"sheet", "Summary"}, {"cell", "B3"}, {"query", "when"}, {"column", "day"}}}},
      {"values",
       {{"Summary!B5", "42"}, {"Summary!$B$6", "007"}, {"Summary!C5", "tRuE"}, {"Summary!C6", "#n/a"},
        {"Summary!C7", "NaN"}}},
  };
  Plugin plugin;
  const auto reply = plugin.write(
      path, {{"max_rows_per_sheet", 2}},
      {{{{"name", "When"}, {"query", "when"}}, {days({19723})}},
       {{{"name", "Orders"}, {"query", "orders"}}, {numbers(1, 3), numbers(4, 2)}},
       {{{"name", "Empty"}, {"query", "empty"}}, {numbers(1, 0)}}},
      payload);
  ASSERT_EQ(reply["type"], "written") << reply.dump();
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
  run("HOME='" + dir.file("") + "' soffice -env:UserInstallation=file://" + dir.file("lo-profile") +
      " --headless --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1' "
      "--outdir '" + out + "' '" + path + "' 2>&1");
  const auto csv = read_file(out + "/filled-Summary.csv");
  EXPECT_NE(csv.find("\n,49,NaN\n"), std::string::npos) << csv;  // B7 = SUM(B5:B6) = 42 + 7
  EXPECT_EQ(csv.find("999"), std::string::npos) << csv;
  EXPECT_EQ(read_file(out + "/filled-Orders (3).csv"), "n,label\n5,row 5\n");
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
  const auto xml = read_back("raw", path, "1").get<std::string>();
  EXPECT_NE(xml.find(R"(<c r="B3" s=")"), std::string::npos);
  EXPECT_NE(xml.find("<v>43830</v>"), std::string::npos) << xml;  // 45292 - 1462
}

TEST(Template, FailuresNameTheProblemAndWriteNothing) {
  TempDir dir;
  const auto templ = make_template(dir, "template.xlsx");
  const auto path = dir.file("filled.xlsx");
  const std::vector<Plugin::Set> one_day = {{{{"name", "When"}, {"query", "when"}}, {days({19723})}}};
  const std::vector<Plugin::Set> two_days = {{{{"name", "When"}, {"query", "when"}}, {days({19723, 19724})}}};
  struct Case {
    Json payload;
    std::vector<Plugin::Set> sets;
    std::string message;
  };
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
       "can't add sheet `Data`: a sheet of that name already exists"},
      {{{"file", templ}, {"bindings", {value_binding("Summary", "B5")}}, {"values", {{"Summary!B5", std::string(32768, 'x')}}}},
       one_day, "column `Summary!B5`: a value is longer than Excel's 32767-character cell limit"},
  };
  Plugin plugin;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto reply = plugin.write(path, Json::object(), c.sets, c.payload);
    EXPECT_EQ(reply["type"], "error");
    EXPECT_TRUE(reply["message"].get<std::string>().starts_with(c.message)) << reply.dump();
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("")), {}), 1);  // no temporary files left
}

}  // namespace
}  // namespace qel_format_xlsx
