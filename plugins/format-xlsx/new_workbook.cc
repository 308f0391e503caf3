/*
 * Writes a new xlsx workbook as a package of XML parts. `create` starts the package, `add_sheet`
 * closes the sheet before it and opens the next, and the `write_` methods append cells to the
 * package's text buffer through `open_cell`. Cells must come row by row, as a row is closed once
 * another begins. While a sheet is open its extent is tracked, and `end_sheet` puts it in the head
 * that goes before the rows. `save` closes the last sheet and adds the parts that depend on the
 * number of sheets.
 */
#include "plugins/format-xlsx/new_workbook.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "display/display.h"
#include "xml/escape.h"

namespace qel_format_xlsx {
namespace {

// Rows and columns are counted from 0 in this code, so the last cell, XFD1048576, is row 1048575
// and column 16383.
constexpr uint32_t kRows = 1048576;
constexpr uint32_t kColumns = 16384;

constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
// Serves both as the namespace of the `r:` prefix and as the stem of relationship types, such as
// "{}/worksheet". The package namespace below is for the relationship files themselves.
constexpr std::string_view kRelationships = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kPackageRelationships = "http://schemas.openxmlformats.org/package/2006/relationships";

// Content types as Excel writes them: a type of its own for each part.
std::string content_types(std::size_t sheets) {
  // The defaults go by file extension; the workbook, the styles and the sheets need overrides, as
  // plain "application/xml" wouldn't tell a reader what they are.
  std::string types = fmt::format(
      "{}<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
      "<Override PartName=\"/xl/styles.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>",
      kXmlDeclaration);
  // Part names here start with a slash, unlike those of `sheet_part`, but the numbers from 1 must
  // match.
  for (std::size_t i = 1; i <= sheets; ++i) {
    types += fmt::format(
        "<Override PartName=\"/xl/worksheets/sheet{}.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>",
        i);
  }
  return types + "</Types>";
}

// Readers start here to find the workbook. Relationship ids are local to their file, so this rId1
// doesn't clash with the first sheet's.
std::string package_relationships() {
  return fmt::format(
      "{}<Relationships xmlns=\"{}\"><Relationship Id=\"rId1\" Type=\"{}/officeDocument\" "
      "Target=\"xl/workbook.xml\"/></Relationships>",
      kXmlDeclaration, kPackageRelationships, kRelationships);
}

// Cell styles by index: 0 plain, 1 the bold header, then the number
// formats of NumberFormat::Date, DateTime and Time (2, 3, 4).
std::string styles() {
  // The position of an `xf` in `cellXfs` is the number a cell's `s` attribute refers to, so
  // entries can't be reordered without changing `kBold` and `style_of`. Ids below 164 belong to
  // built-in number formats, and the first two fills are reserved by Excel for none and gray125.
  // Each `count` must match its list.
  return fmt::format(
      "{}<styleSheet xmlns=\"{}\">"
      "<numFmts count=\"3\"><numFmt numFmtId=\"164\" formatCode=\"yyyy-mm-dd\"/>"
      "<numFmt numFmtId=\"165\" formatCode=\"yyyy-mm-dd hh:mm:ss\"/><numFmt numFmtId=\"166\" formatCode=\"hh:mm:ss\"/>"
      "</numFmts>"
      "<fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font>"
      "<font><b/><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font></fonts>"
      "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
      "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
      "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
      "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
      "<cellXfs count=\"5\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
      "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\"/>"
      "<xf numFmtId=\"164\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
      "<xf numFmtId=\"165\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
      "<xf numFmtId=\"166\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/></cellXfs>"
      "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
      "</styleSheet>",
      kXmlDeclaration, kMain);
}

constexpr int kBold = 1;
// Relies on the enum's order: `Date` is 1 and gives style 2, after the plain and the bold one. A
// new format needs an `xf` in the same place in `styles`.
int style_of(NumberFormat format) { return format == NumberFormat::None ? 0 : 1 + static_cast<int>(format); }

// "A", "Z", "AA", "XFD": the column's letters.
void column_letters(uint32_t column, std::string& out) {
  // Three letters are enough for the columns that pass the grid check.
  char letters[4];
  int n = 0;
  // The letters are digits from 1 to 26 with no zero, hence the `c - 1`. They come out last first
  // and are then reversed: column 27 starts with c = 28, giving "B", then c = 1, giving "A", so
  // "AB".
  for (uint32_t c = column + 1; c > 0; c = (c - 1) / 26) letters[n++] = static_cast<char>('A' + (c - 1) % 26);
  while (n > 0) out.push_back(letters[--n]);
}

// Appends to `out` without clearing it: row 2, column 1 adds "B3".
void cell_reference(uint32_t row, uint32_t column, std::string& out) {
  column_letters(column, out);
  display::integer(row + 1, out);
}

std::string sheet_part(std::size_t index) { return fmt::format("xl/worksheets/sheet{}.xml", index); }

tl::unexpected<result::Error> beyond_grid() {
  return result::fail("Row or column exceeds Excel's allowed limits (1,048,576 x 16,384).");
}

// Carries a failure of the package over to this plugin's error type, keeping its message.
result::Result<void> checked(xlsx::Expected<void> done) {
  if (!done) return result::fail(std::move(done.error().message));
  return {};
}

}  // namespace

result::Result<NewWorkbook> NewWorkbook::create(const std::string& path) {
  NewWorkbook book(path);
  // First in the file, where tools that sniff a file's type look.
  book.package_->add_part("_rels/.rels", package_relationships());
  return book;
}

result::Result<void> NewWorkbook::add_sheet(std::string_view name) {
  // An invalid name is refused before anything changes, so the current sheet stays open and can
  // still be written to.
  if (auto refused = sheet_names::check(name)) return result::fail(std::move(*refused));
  // A duplicate name doesn't stop the writing: the sheet is added, and `save` fails with the first
  // duplicate found.
  if (!names_.insert(name) && !save_error_) save_error_ = sheet_names::NameSet::duplicate_text(name);
  // Must come before the name is added, because `end_sheet` recognizes the first sheet by
  // `sheets_` holding one name.
  if (auto ended = end_sheet(); !ended) return ended;
  sheets_.emplace_back(name);
  in_sheet_ = true;
  in_row_ = false;
  // The extent and the row number need no reset: with these flags cleared, the next `open_cell`
  // sets them anew.
  any_cell_ = false;
  return checked(package_->begin_part(sheet_part(sheets_.size())));
}

result::Result<void> NewWorkbook::end_sheet() {
  // Makes the call harmless before the first sheet, so `add_sheet` and `save` needn't ask whether
  // one is open.
  if (!in_sheet_) return {};
  in_sheet_ = false;
  std::string& text = package_->text();
  // A row is closed only by the next row or here, since nothing announces a row's last cell.
  if (in_row_) text += "</row>";
  text += "</sheetData><pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" "
          "footer=\"0.3\"/></worksheet>";
  // The extent goes first, where streaming readers look for it; it is known
  // only now.
  std::string extent;
  // A sheet without cells still needs a valid reference. Empty texts that aren't bold don't count
  // as cells.
  if (!any_cell_) {
    extent = "A1";
  } else {
    cell_reference(first_row_, first_column_, extent);
    // A single cell is written as "B3", a larger extent as "A1:C10".
    if (first_row_ != last_row_ || first_column_ != last_column_) {
      extent.push_back(':');
      cell_reference(last_row_, last_column_, extent);
    }
  }
  // Opens the `worksheet` and `sheetData` elements that the text above closes, so the two must be
  // changed together. Only the first sheet is marked as selected.
  const std::string head = fmt::format(
      "{}<worksheet xmlns=\"{}\" xmlns:r=\"{}\"><dimension ref=\"{}\"/><sheetViews><sheetView {}workbookViewId=\"0\"/>"
      "</sheetViews><sheetFormatPr defaultRowHeight=\"15\"/><sheetData>",
      kXmlDeclaration, kMain, kRelationships, extent, sheets_.size() == 1 ? "tabSelected=\"1\" " : "");
  return checked(package_->end_part(head));
}

// Appends the start tag of a cell, opening its row if needed; the caller adds the value and the
// end tag. `type` is null for a number or a blank cell.
result::Result<void> NewWorkbook::open_cell(uint32_t row, uint32_t column, int style, const char* type) {
  // Both this check and the next come before any change, so a refused cell leaves the XML and the
  // extent as they were.
  if (row >= kRows || column >= kColumns) return beyond_grid();
  if (auto handed = checked(package_->written()); !handed) return handed;
  std::string& text = package_->text();
  // Only a change of row is noticed, so going back to an earlier row would write a second `row`
  // element with its number.
  if (!in_row_ || row != row_) {
    if (in_row_) text += "</row>";
    in_row_ = true;
    row_ = row;
    // The row number is turned into text once and reused in the reference of each cell of the row.
    row_text_.clear();
    display::integer(row + 1, row_text_);
    text += "<row r=\"";
    text += row_text_;
    text += "\">";
  }
  if (!any_cell_) {
    any_cell_ = true;
    first_row_ = last_row_ = row;
    first_column_ = last_column_ = column;
  } else {
    last_row_ = row;  // rows only grow
    // Rows may start and end at different columns, so both sides can move: B1:C1 followed by A2:B2
    // gives A1:C2.
    first_column_ = std::min(first_column_, column);
    last_column_ = std::max(last_column_, column);
  }
  text += "<c r=\"";
  column_letters(column, text);
  text += row_text_;
  text.push_back('"');
  // Style 0 is the default and is left out, which keeps plain cells short.
  if (style != 0) {
    text += " s=\"";
    display::integer(style, text);
    text.push_back('"');
  }
  if (type) {
    text += " t=\"";
    text += type;
    text.push_back('"');
  }
  // The bracket must stay the last character, as `write_text` replaces it to make an empty
  // element.
  text.push_back('>');
  return {};
}

result::Result<void> NewWorkbook::write_text(uint32_t row, uint32_t column, const std::string& value, bool bold) {
  if (value.empty()) {
    // An empty text leaves the cell blank, as Excel keeps a cell whose text
    // was deleted; a header cell keeps its style.
    if (row >= kRows || column >= kColumns) return beyond_grid();
    // Nothing is written and the extent doesn't grow, but the grid limits were still checked.
    if (!bold) return {};
    if (auto opened = open_cell(row, column, kBold, nullptr); !opened) return opened;
    std::string& text = package_->text();
    // Turns the start tag into an empty element: `<c r="A1" s="1">` becomes `<c r="A1" s="1"/>`.
    text.back() = '/';
    text.push_back('>');
    return {};
  }
  // The text is stored in the cell itself, so no table of shared strings has to be collected and
  // written at the end.
  if (auto opened = open_cell(row, column, bold ? kBold : 0, "inlineStr"); !opened) return opened;
  const std::string* shown = &value;
  // The copy is made only for texts that need it. This escaping comes first; `xml::escape` is
  // applied to its result below.
  if (xml::needs_ooxml_escape(value)) {
    escaped_ = xml::ooxml_text(value);
    shown = &escaped_;
  }
  std::string& text = package_->text();
  // XML readers drop white space at the ends of a text unless told not to.
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  const bool preserve = !shown->empty() && (space(shown->front()) || space(shown->back()));
  text += preserve ? "<is><t xml:space=\"preserve\">" : "<is><t>";
  xml::escape(*shown, text);
  text += "</t></is></c>";
  return {};
}

// Dates and times come here too, as serial numbers; only `format` makes them show as such.
result::Result<void> NewWorkbook::write_number(uint32_t row, uint32_t column, double value, NumberFormat format) {
  if (auto opened = open_cell(row, column, style_of(format), nullptr); !opened) return opened;
  std::string& text = package_->text();
  text += "<v>";
  // Whole numbers, the most common, skip the search for shortest digits.
  if (std::fabs(value) < 1e15 && value == std::trunc(value)) {
    // The limit of 1e15 keeps the cast well inside 64 bits. 61.0 is written as "61", while 0.5 and
    // 1e15 take the other branch, as would NaN, which fails the comparison.
    display::integer(static_cast<int64_t>(value), text);
  } else {
    display::round_trip(value, text);
  }
  text += "</v></c>";
  return {};
}

result::Result<void> NewWorkbook::write_bool(uint32_t row, uint32_t column, bool value) {
  if (auto opened = open_cell(row, column, 0, "b"); !opened) return opened;
  package_->text() += value ? "<v>1</v></c>" : "<v>0</v></c>";
  return {};
}

result::Result<void> NewWorkbook::save() {
  // Checked first, so a workbook with a duplicate sheet name is never completed.
  if (save_error_) return result::fail(*save_error_);
  // Excel needs at least one sheet in a workbook, so one is added when the caller made none.
  if (sheets_.empty()) {
    if (auto added = add_sheet("Sheet1"); !added) return added;
  }
  // The last sheet is still open, and its part must be finished before others are added.
  if (auto ended = end_sheet(); !ended) return ended;
  std::string workbook = fmt::format(
      "{}<workbook xmlns=\"{}\" xmlns:r=\"{}\"><bookViews><workbookView/></bookViews><sheets>", kXmlDeclaration,
      kMain, kRelationships);
  std::string relationships = fmt::format("{}<Relationships xmlns=\"{}\">", kXmlDeclaration, kPackageRelationships);
  // Both texts are built in one loop so that their ids agree: the second sheet has rId2 in the
  // workbook, which leads to worksheets/sheet2.xml, relative to "xl/".
  for (std::size_t i = 1; i <= sheets_.size(); ++i) {
    workbook += "<sheet name=\"";
    // The name stands inside quotes, hence the attribute form of the escaping.
    xml::escape(sheets_[i - 1], workbook, /*attribute=*/true);
    workbook += fmt::format("\" sheetId=\"{}\" r:id=\"rId{}\"/>", i, i);
    relationships += fmt::format("<Relationship Id=\"rId{}\" Type=\"{}/worksheet\" Target=\"worksheets/sheet{}.xml\"/>",
                                 i, kRelationships, i);
  }
  workbook += "</sheets></workbook>";
  // The styles take the id after the last sheet's: with three sheets, rId4.
  relationships += fmt::format("<Relationship Id=\"rId{}\" Type=\"{}/styles\" Target=\"styles.xml\"/></Relationships>",
                               sheets_.size() + 1, kRelationships);
  package_->add_part("xl/workbook.xml", std::move(workbook));
  package_->add_part("xl/_rels/workbook.xml.rels", std::move(relationships));
  package_->add_part("xl/styles.xml", styles());
  package_->add_part("[Content_Types].xml", content_types(sheets_.size()));
  return checked(package_->save());
}

}  // namespace qel_format_xlsx
