#pragma once
// A new workbook written through libxlsxwriter in constant-memory mode:
// each sheet's rows go to a temporary file beside the output as they are
// written, so memory stays flat whatever the row count. Nothing exists at
// the output path until `save`; a workbook dropped without saving leaves
// the path untouched.
//
//   auto book = NewWorkbook::create(path);
//   if (auto added = book->add_sheet("Orders"); !added) return added;
//   book->write_text(0, 0, "id", /*bold=*/true);
//   book->write_number(1, 0, 45292, NumberFormat::Date);
//   if (auto saved = book->save(); !saved) ... // the writer's text
//
// Sheet names are checked here, in Excel's words, rather than by
// libxlsxwriter, whose texts differ; a name equal to an earlier one
// (ignoring case) is taken and fails the save, as Excel's writers do.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/format-xlsx/sheet_names.h"
#include "result/result.h"

struct lxw_workbook;
struct lxw_worksheet;
struct lxw_format;

namespace qel_format_xlsx {

/// How a number cell is shown.
enum class NumberFormat { None, Date, DateTime, Time };

/// Single-threaded; move-only (owns the libxlsxwriter workbook).
class NewWorkbook {
 public:
  /// Prepares a workbook for `path`; its temporary files go to the
  /// directory of `path`.
  [[nodiscard]] static result::Result<NewWorkbook> create(const std::string& path);
  NewWorkbook(NewWorkbook&&) noexcept;
  NewWorkbook& operator=(NewWorkbook&&) = delete;
  ~NewWorkbook();

  /// Adds a sheet and makes it the one the writes go to. A name Excel
  /// refuses fails with its text (sheet_names::check).
  [[nodiscard]] result::Result<void> add_sheet(std::string_view name);

  /// Cell writes to the current sheet, by zero-based row and column; rows
  /// in increasing order. A cell beyond the grid fails with "Row or column
  /// exceeds Excel's allowed limits (1,048,576 x 16,384)." `text` is taken
  /// as it should read; the `_xHHHH_` escapes are added here.
  [[nodiscard]] result::Result<void> write_text(uint32_t row, uint32_t column, const std::string& text,
                                                bool bold = false);
  [[nodiscard]] result::Result<void> write_number(uint32_t row, uint32_t column, double value,
                                                  NumberFormat format = NumberFormat::None);
  [[nodiscard]] result::Result<void> write_bool(uint32_t row, uint32_t column, bool value);

  /// Writes the file (one empty sheet "Sheet1" when none was added). Fails
  /// with the writer's text, e.g. the duplicate-name text.
  [[nodiscard]] result::Result<void> save();

 private:
  NewWorkbook() = default;
  result::Result<void> checked(int error) const;

  std::unique_ptr<std::string> tmpdir_;  // libxlsxwriter keeps the pointer
  lxw_workbook* book_ = nullptr;
  lxw_worksheet* sheet_ = nullptr;
  lxw_format* bold_ = nullptr;
  lxw_format* formats_[4] = {};         // by NumberFormat
  sheet_names::NameSet names_;           // the names asked for
  sheet_names::NameSet given_;           // the names libxlsxwriter holds
  std::optional<std::string> save_error_;
  uint64_t stand_ins_ = 0;
  std::string escaped_;                  // reused for texts that need escapes
};

}  // namespace qel_format_xlsx
