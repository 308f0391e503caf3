// The editor against real workbooks: templates made by openpyxl
// (tests/editor_fixture.py), changed here, read back by openpyxl.
#include "xlsx/editor.h"

#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testsupport/command.h"
#include "testsupport/temp_dir.h"

namespace xlsx {
namespace {

using Json = nlohmann::json;
using testsupport::read_file;
using testsupport::TempDir;

std::string fixture_script() { return std::string(QEL_SOURCE_DIR) + "/libs/xlsx/tests/editor_fixture.py"; }

// The arguments become part of one command string, so callers quote the paths themselves. A
// command that couldn't be started gives -1, which fails a comparison with 0 just as a non-zero
// exit status does.
int python(const std::string& args, std::string* out = nullptr) {
  auto run = testsupport::run_command("/usr/bin/python3 " + fixture_script() + " " + args);
  if (!run.started) return -1;
  if (out) *out = std::move(run.out);
  return run.status;
}

// `EXPECT_EQ` rather than `ASSERT_EQ`, because gtest's fatal assertions only fit functions
// returning void. A failed read shows the script's output; if that is no JSON either,
// `Json::parse` throws and ends the test.
Json read_back(const std::string& path) {
  std::string out;
  EXPECT_EQ(python("read '" + path + "'", &out), 0) << out;
  return Json::parse(out);
}

// Gives each test a fresh template and an output path in a temporary directory of its own.
class EditorTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps gtest from running the test body, so a template that couldn't be
  // made shows up as this one failure.
  void SetUp() override { ASSERT_EQ(python("make '" + template_ + "'"), 0); }
  // Must stay declared before the two paths below: members are initialised in declaration order,
  // and both call `dir_.file`.
  TempDir dir_;
  std::string template_ = dir_.file("template.xlsx");
  std::string out_ = dir_.file("out.xlsx");
};

// One save carries all the changes, so the checks also show that they don't disturb each other.
// openpyxl reads the result, not the editor, so a mistake in the editor's own idea of the format
// can't hide.
TEST_F(EditorTest, SetsCellsOfEachKindKeepingStylesAndTheRestOfTheWorkbook) {
  const std::string before = read_file(template_);
  auto book = Editor::open(template_);
  ASSERT_TRUE(book) << book.error().message;
  EXPECT_EQ(book->sheet_names(), (std::vector<std::string>{"Data", "Notes"}));
  EXPECT_FALSE(book->date1904());
  auto sheet = book->sheet(0);
  ASSERT_TRUE(sheet) << sheet.error().message;
  SheetEdit& data = **sheet;
  data.set_number(4, 2, 42);          // D2, was text
  data.set_text(1, 1, "New & <title>");  // A1 keeps Arial 14 italic, its fill and comment
  data.set_bool(7, 9, true);          // G9, a new row and cell
  data.set_error(2, 4, "#N/A");       // B4, was a formula
  data.clear(2, 3);                   // B3
  data.set_number(3, 2, 45292);       // C2 keeps dd/mm/yyyy
  // A control character, which XML 1.0 can't hold, followed by text that merely looks like an
  // escape. The first has to be written as `_x0001_`; in the second the leading underscore is
  // itself escaped to `_x005F_`, or a reader decoding escapes would turn the text into `A`.
  data.set_text(8, 1, "\x01" "_x0041_");
  Styles& styles = book->styles();
  EXPECT_EQ(styles.number_format(data.style(3, 2)), "dd/mm/yyyy");
  EXPECT_EQ(styles.number_format(data.style(2, 2)), "General");
  data.set_number(2, 5, 45292.5);     // B5: a General cell gets a date-time format
  data.set_style(2, 5, styles.with_number_format(data.style(2, 5), "yyyy-mm-dd hh:mm:ss"));
  data.set_style(4, 2, styles.bold(data.style(4, 2)));
  auto added = book->append_sheet("Extra");
  ASSERT_TRUE(added);
  (*added)->start_row(1);
  (*added)->text(1, "name", styles.bold(0));
  (*added)->text(2, "x & y");
  (*added)->start_row(3);
  (*added)->number(1, 1.5);
  (*added)->boolean(2, false);
  // The name is taken, so this has to fail; the list checked next shows that the failed call added
  // no sheet.
  EXPECT_FALSE(book->append_sheet("Notes"));
  EXPECT_EQ(book->sheet_names(), (std::vector<std::string>{"Data", "Notes", "Extra"}));
  auto saved = book->save(out_);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(read_file(template_), before);  // the template is only read

  const auto got = read_back(out_);
  EXPECT_EQ(got["sheets"], Json::parse(R"(["Data", "Notes", "Extra"])"));
  const auto& cells = got["cells"]["Data"];
  EXPECT_EQ(cells["D2"]["value"], 42);
  EXPECT_EQ(cells["D2"]["bold"], true);
  EXPECT_EQ(cells["A1"]["value"], "New & <title>");
  EXPECT_EQ(cells["A1"]["font"], "Arial");
  EXPECT_EQ(cells["A1"]["italic"], true);
  EXPECT_EQ(cells["A1"]["fill"], "00FFFF00");
  EXPECT_EQ(cells["A1"]["comment"], "a note");
  EXPECT_EQ(cells["G9"]["value"], true);
  EXPECT_EQ(cells["B4"]["value"], "#N/A");
  EXPECT_EQ(cells["B4"]["type"], "e");
  // The cleared B3 is expected to be missing from the script's output altogether, whereas C6 in
  // the next test, cleared too but with a date format, is expected there with a null value.
  EXPECT_FALSE(cells.contains("B3"));
  EXPECT_EQ(cells["C2"]["value"], "2024-01-01T00:00:00");
  EXPECT_EQ(cells["C2"]["format"], "dd/mm/yyyy");
  // Serial 45292 is 2024-01-01 and the fraction .5 is half a day, hence noon.
  EXPECT_EQ(cells["B5"]["value"], "2024-01-01T12:00:00");
  EXPECT_EQ(cells["B5"]["format"], "yyyy-mm-dd hh:mm:ss");
  EXPECT_EQ(cells["H1"]["value"], "_x0001__x005F_x0041_");  // openpyxl leaves the escapes undecoded
  EXPECT_EQ(got["cells"]["Notes"]["A1"]["value"], "untouched");
  const auto& extra = got["cells"]["Extra"];
  EXPECT_EQ(extra["A1"]["value"], "name");
  EXPECT_EQ(extra["A1"]["bold"], true);
  EXPECT_EQ(extra["A1"]["font"], "Calibri");
  EXPECT_EQ(extra["A1"]["size"], 11.0);
  EXPECT_EQ(extra["B1"]["value"], "x & y");
  EXPECT_EQ(extra["A3"]["value"], 1.5);
  EXPECT_EQ(extra["B3"]["value"], false);
  // Merged cells, conditional formats and validations belong to the sheet whose cells were
  // changed, so these checks show that rewriting its XML keeps what stands beside the cells.
  EXPECT_EQ(got["merged"]["Data"], Json::parse(R"(["E1:F2"])"));
  EXPECT_EQ(got["conditional"]["Data"], Json::parse(R"(["B2:B3"])"));
  EXPECT_EQ(got["validations"]["Data"], Json::parse(R"(["B2:B3"])"));
  EXPECT_EQ(got["defined_names"], Json::parse(R"(["Totals"])"));

  // The calculation chain is gone with its relationship and content type,
  // and the workbook recalculates on open.
  EXPECT_EQ(std::count(got["parts"].begin(), got["parts"].end(), "xl/calcChain.xml"), 0);
  EXPECT_EQ(got["content_types"].get<std::string>().find("calcChain"), std::string::npos);
  EXPECT_EQ(got["workbook_rels"].get<std::string>().find("calcChain"), std::string::npos);
  EXPECT_TRUE(got["calc_full"]);

  // Every part nothing changed is the template's, byte for byte.
  EXPECT_EQ(python("same '" + template_ + "' '" + out_ +
                   "' xl/worksheets/sheet1.xml xl/styles.xml xl/workbook.xml xl/_rels/workbook.xml.rels "
                   "'[Content_Types].xml' xl/calcChain.xml"),
            0);
}

// Each setter has to work on rows made by `copy_row_styles`, and the second insertion has to move
// those rows along with the ordinary ones. The cells set here are therefore read back one row
// lower: C3 as C4, I5 as I6.
TEST_F(EditorTest, RowsStyledLikeATemplateRowTakeValuesAndMoveWithLaterInsertions) {
  auto book = Editor::open(template_);
  ASSERT_TRUE(book);
  SheetEdit& data = **book->sheet(0);
  ASSERT_TRUE(data.insert_rows(3, 3));  // rows 3-5 are new; B3 and the total B4 move to B6 and B7
  data.copy_row_styles(2, 3, 5);        // held as text from here on
  EXPECT_EQ(data.style(3, 4), data.style(3, 2));
  data.set_number(3, 3, 45292);                 // C3 keeps the date style of C2
  // This value needs all 17 significant digits; written with 15 it would come back as 0.3.
  data.set_number(2, 3, 0.30000000000000004);
  data.set_text(4, 4, " lead & <x>\x01");
  data.set_error(2, 4, "#N/A");
  data.set_bool(2, 5, true);
  data.set_number(3, 5, 1);
  data.clear(3, 5);                             // C5: styled, empty
  data.set_style(9, 5, book->styles().bold(0)); // I5: a cell the template row hasn't
  data.set_text(9, 5, "bold");
  ASSERT_TRUE(data.insert_rows(1, 1));          // everything a row down
  // A save that fails at the end leaves none of its files behind.
  std::filesystem::create_directories(dir_.file("taken/inside"));
  // The target is a directory that isn't empty, and a file can't be renamed onto that, so it is
  // the last step of the save that fails.
  EXPECT_FALSE(book->save(dir_.file("taken")));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.file("")), {}), 2);  // template, taken/
  // The failed attempt must not have used up the changes: the same editor now has to write all of
  // them.
  ASSERT_TRUE(book->save(out_));

  const auto got = read_back(out_);
  const auto& cells = got["cells"]["Data"];
  EXPECT_EQ(cells["C4"]["value"], "2024-01-01T00:00:00");
  EXPECT_EQ(cells["C4"]["format"], "dd/mm/yyyy");
  EXPECT_EQ(cells["B4"]["value"].get<double>(), 0.30000000000000004);
  EXPECT_EQ(cells["D5"]["value"], " lead & <x>_x0001_");
  EXPECT_EQ(cells["B5"]["value"], "#N/A");
  EXPECT_EQ(cells["B5"]["type"], "e");
  EXPECT_EQ(cells["B6"]["value"], true);
  EXPECT_TRUE(cells["C6"]["value"].is_null());
  EXPECT_EQ(cells["C6"]["format"], "dd/mm/yyyy");
  EXPECT_EQ(cells["I6"]["value"], "bold");
  EXPECT_EQ(cells["I6"]["bold"], true);
  EXPECT_EQ(cells["B7"]["value"], 2);
  // The total over B2:B3 went through both insertions: three rows at row 3 leave B2 but move B3 to
  // B6, then one row at the top moves both ends, giving B3:B7.
  EXPECT_EQ(cells["B8"]["value"], "=SUM(B3:B7)");
  // E1:F2 lies above the first insertion, so only the second one moves it.
  EXPECT_EQ(got["merged"]["Data"], Json::parse(R"(["E2:F3"])"));
}

TEST_F(EditorTest, UntouchedWorkbookSavesAsItWas) {
  auto book = Editor::open(template_);
  ASSERT_TRUE(book);
  ASSERT_TRUE(book->sheet(1));  // taken, not changed
  ASSERT_TRUE(book->save(out_));
  // No part is left out of the comparison here, so the sheet that was read has to be unchanged
  // too. Comparing both ways round keeps the result from depending on which file's parts the
  // script goes through.
  EXPECT_EQ(python("same '" + template_ + "' '" + out_ + "'"), 0);
  EXPECT_EQ(python("same '" + out_ + "' '" + template_ + "'"), 0);
}

TEST_F(EditorTest, FailuresNameTheProblemAndLeaveTheTargetAlone) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before `open` reads it.
  std::ofstream(dir_.file("not.xlsx")) << "not a zip";
  auto broken = Editor::open(dir_.file("not.xlsx"));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("not a workbook: ")) << broken.error().message;
  EXPECT_FALSE(Editor::open(dir_.file("missing.xlsx")));

  auto book = Editor::open(template_);
  ASSERT_TRUE(book);
  (*book->sheet(0))->set_number(1, 1, 1);
  const std::string target = dir_.file("no-such-dir/out.xlsx");
  auto saved = book->save(target);
  EXPECT_FALSE(saved);
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_FALSE(book->sheet(5));
}

TEST_F(EditorTest, RefusesWorkbooksWithEntriesNamedOutsideTheArchive) {
  // The names leave the archive's folders in different ways: a step up at the start, one folder
  // down and two up, an absolute path, a drive letter, and steps up written with backslashes.
  for (const char* name : {"../evil.txt", "xl/../../evil.txt", "/etc/evil", "C:\\evil", "xl\\..\\..\\evil"}) {
    SCOPED_TRACE(name);
    // The same file is overwritten each round, so the archive holds just one such entry and the
    // message can name no other.
    const std::string path = dir_.file("unsafe.xlsx");
    std::filesystem::copy_file(template_, path, std::filesystem::copy_options::overwrite_existing);
    int code = 0;
    zip_t* z = zip_open(path.c_str(), 0, &code);
    ASSERT_TRUE(z);
    // libzip reads the buffer only when `zip_close` writes the archive, so it has to live until
    // then, as a string literal does. The 0 after the length tells libzip not to free it.
    ASSERT_GE(zip_file_add(z, name, zip_source_buffer(z, "x", 1, 0), 0), 0);
    ASSERT_EQ(zip_close(z), 0);
    auto book = Editor::open(path);
    ASSERT_FALSE(book);
    EXPECT_EQ(book.error().message, std::string("the workbook holds an entry named `") + name +
                                        "`, outside the workbook's own folders; refusing to copy it (save the "
                                        "workbook again from the spreadsheet program)");
  }
  // ".." inside a name is no step up.
  const std::string path = dir_.file("dots.xlsx");
  std::filesystem::copy_file(template_, path);
  int code = 0;
  zip_t* z = zip_open(path.c_str(), 0, &code);
  ASSERT_GE(zip_file_add(z, "xl/media/a..b.png", zip_source_buffer(z, "x", 1, 0), 0), 0);
  ASSERT_EQ(zip_close(z), 0);
  EXPECT_TRUE(Editor::open(path));
}

// A workbook of the 1904 date system, made by hand: openpyxl can't write one.
TEST(Editor, ReportsThe1904DateSystem) {
  TempDir dir;
  const std::string path = dir.file("1904.xlsx");
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  // The package relationship leads to the workbook, whose `r:id` leads through the workbook's own
  // relationships to the sheet. The sheet has no rows, so setting A1 below has to create both the
  // row and the cell.
  const std::pair<const char*, const char*> parts[] = {
      {"[Content_Types].xml",
       R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="xml" ContentType="application/xml"/>)"
       R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
       R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>)"},
      {"_rels/.rels",
       R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)"},
      {"xl/workbook.xml",
       R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><workbookPr date1904="1"/><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)"},
      {"xl/worksheets/sheet1.xml",
       R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData/></worksheet>)"},
  };
  for (const auto& [name, text] : parts) {
    zip_file_add(z, name, zip_source_buffer(z, text, std::strlen(text), 0), 0);
  }
  ASSERT_EQ(zip_close(z), 0);
  auto book = Editor::open(path);
  ASSERT_TRUE(book) << book.error().message;
  EXPECT_TRUE(book->date1904());
  // Without a styles part, the first format needs one: it is added.
  SheetEdit& sheet = **book->sheet(0);
  sheet.set_number(1, 1, 1);
  sheet.set_style(1, 1, book->styles().with_number_format(0, "yyyy-mm-dd"));
  ASSERT_TRUE(book->save(dir.file("out.xlsx")));
  const auto got = read_back(dir.file("out.xlsx"));
  // Serial 0 is 1904-01-01 in this system, so 1 is the day after. The year also shows that the
  // saved workbook kept its `date1904` setting.
  EXPECT_EQ(got["cells"]["S"]["A1"]["value"], "1904-01-02T00:00:00");
  EXPECT_EQ(got["cells"]["S"]["A1"]["format"], "yyyy-mm-dd");
}

}  // namespace
}  // namespace xlsx
