#pragma once
// An Office Open XML workbook opened for changing: set cells of existing
// sheets, add styles, append sheets, save. Every part that wasn't changed
// is copied into the saved file byte for byte (its compressed data as it
// was); a changed sheet is held in memory as one XML document while the
// workbook is open (the rows `copy_row_styles` adds as text), an appended
// sheet as its XML text.
//
//   auto book = xlsx::Editor::open("template.xlsx");
//   auto sheet = book->sheet(0);
//   (*sheet)->set_number(2, 3, 42);                       // B3, counted from 1
//   auto added = book->append_sheet("Extra");
//   (*added)->start_row(1);
//   (*added)->text(1, "hello", book->styles().bold(0));
//   if (auto saved = book->save("out.xlsx"); !saved) ...   // temp file, then rename
//
// Saving a changed workbook drops the calculation chain (Excel rebuilds it)
// and the cached values of every formula of every sheet (any of them may
// depend on a changed cell), and asks for a full recalculation on open, so
// readers show fresh values.
// Single-threaded.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx/cell.h"

#include <pugixml.hpp>

namespace xlsx {

class SheetEdit;
namespace detail {
struct EditState;
class PackedRows;
Expected<SheetEdit*> load_sheet(EditState& state, std::size_t index);
}  // namespace detail

/// The cell formats of the workbook (styles part), extended as cells need.
class Styles {
 public:
  /// The number format code of cell format `xf`: "General" for the default
  /// (id 0) or a format without code.
  std::string number_format(std::uint32_t xf) const;
  /// A cell format like `xf` with the number format `code` (added when
  /// new); the same index for the same arguments.
  std::uint32_t with_number_format(std::uint32_t xf, std::string_view code);
  /// A cell format like `xf` whose font is bold; a format without a font
  /// of its own gets Calibri 11 in bold.
  std::uint32_t bold(std::uint32_t xf);

 private:
  friend class Editor;
  explicit Styles(detail::EditState& state) : state_(state) {}
  detail::EditState& state_;
};

/// One existing sheet being changed. Cells are addressed by column and row
/// counted from 1. Setting a value removes the cell's formula and keeps its
/// style.
class SheetEdit {
 public:
  ~SheetEdit();
  /// The cell format index of the cell; 0 when it has none or doesn't exist.
  std::uint32_t style(std::uint32_t column, std::uint32_t row) const;
  void set_style(std::uint32_t column, std::uint32_t row, std::uint32_t xf);

  void set_number(std::uint32_t column, std::uint32_t row, double value);
  void set_bool(std::uint32_t column, std::uint32_t row, bool value);
  /// Stored as an inline string; `_xHHHH_` escapes are added as needed.
  void set_text(std::uint32_t column, std::uint32_t row, std::string_view text);
  /// An error value such as "#N/A".
  void set_error(std::uint32_t column, std::uint32_t row, std::string_view error);
  /// Empties the cell: no value and no formula; its style stays.
  void clear(std::uint32_t column, std::uint32_t row);

  /// Inserts `count` empty rows at row `at` (from 1): what stood at and
  /// below it moves down, with everything that names those rows: cells and
  /// row settings, this sheet's formulas, merged cells, conditional formats,
  /// data validations, hyperlinks, the auto-filter, tables, drawings and
  /// charts, comments, defined names, and formulas on other sheets. One
  /// pass over each part, whatever `count`. Shared formulas on this sheet
  /// become plain ones first, each spelled out for its cell.
  [[nodiscard]] Expected<void> insert_rows(std::uint32_t at, std::uint32_t count);

  /// The style of every cell of row `from` copied to the same columns of
  /// rows `first` to `last` (cells created as needed; values untouched).
  /// Rows that didn't exist are held as text from then on, a few bytes a
  /// cell, and stay so through the setters above and row insertions.
  void copy_row_styles(std::uint32_t from, std::uint32_t first, std::uint32_t last);

 private:
  friend class Editor;
  friend Expected<SheetEdit*> detail::load_sheet(detail::EditState& state, std::size_t index);
  SheetEdit(detail::EditState& state, std::size_t index);
  pugi::xml_node cell(std::uint32_t column, std::uint32_t row, bool create) const;
  pugi::xml_node emptied(std::uint32_t column, std::uint32_t row);
  // Sets what follows the style in the cell of a packed row; false when the
  // row isn't packed.
  bool set_packed(std::uint32_t column, std::uint32_t row, std::string_view content);
  void note_created(std::uint32_t column, std::uint32_t row) const;
  detail::EditState& state_;
  std::size_t index_;
  // Row number → <row>, built on first use so that filling many rows stays
  // linear; rebuilt after an insertion.
  mutable std::map<std::uint32_t, pugi::xml_node> rows_;
  mutable bool indexed_ = false;
  // The columns and rows of the cells created: first column, first row,
  // last column, last row; <dimension> covers them at save.
  mutable std::optional<std::array<std::uint32_t, 4>> created_;
  void widen_dimension();
  // Rows held as text rather than nodes (internal/packed_rows.h).
  std::unique_ptr<detail::PackedRows> packed_;
};

/// A sheet appended after the existing ones, written row by row in
/// increasing row order and columns in increasing order within a row.
class NewSheet {
 public:
  /// Starts row `row` (from 1), ending the previous one.
  void start_row(std::uint32_t row);
  void number(std::uint32_t column, double value, std::uint32_t xf = 0);
  void boolean(std::uint32_t column, bool value, std::uint32_t xf = 0);
  void text(std::uint32_t column, std::string_view text, std::uint32_t xf = 0);
  void error(std::uint32_t column, std::string_view error, std::uint32_t xf = 0);

 private:
  friend class Editor;
  friend struct detail::EditState;
  void cell_start(std::uint32_t column, std::uint32_t xf, const char* type);
  std::string xml_;  // the <row> elements so far
  std::string row_text_;  // the current row's number
  std::vector<std::string> column_names_;  // "A", "B", ... as used
  bool in_row_ = false;
  std::uint32_t row_ = 0;
  std::uint32_t last_column_ = 0;
  std::uint32_t last_row_ = 0;
};

class Editor {
 public:
  /// Opens the workbook at `path` and reads its workbook, relationship,
  /// content-type and styles parts; sheets are read when first changed.
  static Expected<Editor> open(const std::filesystem::path& path);
  Editor(Editor&&) noexcept;
  Editor& operator=(Editor&&) noexcept;
  ~Editor();

  /// Sheet names in workbook order, appended ones included.
  std::vector<std::string> sheet_names() const;
  /// Dates count from 1904-01-01 (serial 0) rather than 1899-12-30.
  bool date1904() const;
  Styles& styles() { return styles_; }

  /// The existing sheet at `index` of `sheet_names()` for changing; its
  /// XML is read on the first call. Appended sheets can't be taken here.
  Expected<SheetEdit*> sheet(std::size_t index);
  /// Calls `change` with the sheet name and the text of every formula of
  /// every existing sheet (a shared formula spelled out for its cell) and
  /// makes the cell's formula the text it returns, if any. A shared formula
  /// of which any cell changes becomes plain formulas. The ranges of the
  /// sheets' tables (and of their filter buttons) go through `change` too,
  /// as formulas of their sheet, and the defined names, with an empty sheet
  /// name: they stand on none.
  [[nodiscard]] Expected<void> rewrite_formulas(
      const std::function<std::optional<std::string>(const std::string& sheet, const std::string& text)>& change);

  /// Appends a sheet named `name` after all others; fails when a sheet of
  /// exactly that name exists.
  Expected<NewSheet*> append_sheet(const std::string& name);

  /// Writes the workbook to a temporary file beside `path` and renames it
  /// into place; on failure `path` is untouched and the temporary files
  /// gone. Large sheets pass through a file of their own beside `path`, so
  /// that their text isn't held twice; the text of appended sheets is
  /// handed over, so a save is the last thing done with an editor.
  Expected<void> save(const std::filesystem::path& path);

 private:
  explicit Editor(std::unique_ptr<detail::EditState> state);
  std::unique_ptr<detail::EditState> state_;
  Styles styles_;
};

}  // namespace xlsx
