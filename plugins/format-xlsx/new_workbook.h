#pragma once
// A new workbook, its sheets' XML written here and streamed through the
// package writer of libs/xlsx: each sheet's rows are deflated on several
// threads into a temporary file as they are written, so memory stays flat
// whatever the row count. Nothing exists at the output path until `save`,
// which writes the whole file beside it and renames it into place; a
// workbook dropped without saving, or a failed save (a full disk), leaves
// the path as it was.
//
//   auto book = NewWorkbook::create(path);
//   if (auto added = book->add_sheet("Orders"); !added) return added;
//   book->write_text(0, 0, "id", /*bold=*/true);
//   book->write_number(1, 0, 45292, NumberFormat::Date);
//   if (auto saved = book->save(); !saved) ... // the writer's text
//
// Sheet names are checked in Excel's words; a name equal to an earlier one
// (ignoring case) is taken and fails the save, as Excel's writers do. Texts
// are inline strings; numbers are written with the shortest digits that
// read back as the same 64-bit float.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/format-xlsx/sheet_names.h"
#include "result/result.h"
#include "xlsx/package_writer.h"

namespace qel_format_xlsx {

/// How a number cell is shown.
enum class NumberFormat { None, Date, DateTime, Time };

/// Single-threaded; move-only.
class NewWorkbook {
 public:
  /// Prepares a workbook for `path`; its temporary files go to the
  /// directory of `path`.
  [[nodiscard]] static result::Result<NewWorkbook> create(const std::string& path);

  /// Ends the sheet before, if any, and adds a sheet that the writes go to.
  /// A name Excel refuses fails with its text (sheet_names::check).
  [[nodiscard]] result::Result<void> add_sheet(std::string_view name);

  /// Cell writes to the current sheet, by zero-based row and column; rows
  /// in increasing order, columns increasing within a row. A cell beyond
  /// the grid fails with "Row or column exceeds Excel's allowed limits
  /// (1,048,576 x 16,384)." `text` is taken as it should read; the
  /// `_xHHHH_` escapes are added here. A temporary file that can't be
  /// written fails with the file system's text.
  [[nodiscard]] result::Result<void> write_text(uint32_t row, uint32_t column, const std::string& text,
                                                bool bold = false);
  [[nodiscard]] result::Result<void> write_number(uint32_t row, uint32_t column, double value,
                                                  NumberFormat format = NumberFormat::None);
  [[nodiscard]] result::Result<void> write_bool(uint32_t row, uint32_t column, bool value);

  /// Writes the file (one empty sheet "Sheet1" when none was added). Fails
  /// with the writer's text, e.g. the duplicate-name text.
  [[nodiscard]] result::Result<void> save();

 private:
  explicit NewWorkbook(const std::string& path) : package_(std::make_unique<xlsx::PackageWriter>(path)) {}
  // Opens cell (`row`, `column`) up to its value: `<c r="B2" s="1" t="b">`
  // (`style` 0 and `type` null are left out), starting its row if new.
  result::Result<void> open_cell(uint32_t row, uint32_t column, int style, const char* type);
  // Writes the current sheet's end and its head, which names its extent.
  result::Result<void> end_sheet();

  std::unique_ptr<xlsx::PackageWriter> package_;
  sheet_names::NameSet names_;
  std::vector<std::string> sheets_;  // the names, in order
  std::optional<std::string> save_error_;
  bool in_sheet_ = false;
  bool in_row_ = false;
  uint32_t row_ = 0;
  // The extent of the current sheet's cells, when it has any.
  bool any_cell_ = false;
  uint32_t first_row_ = 0, last_row_ = 0, first_column_ = 0, last_column_ = 0;
  std::string row_text_;  // the current row's number, as the references show it
  std::string escaped_;   // reused for texts that need escapes
};

}  // namespace qel_format_xlsx
