#pragma once
// Rows of a sheet held as text rather than as XML nodes. The rows a
// template block adds are many and alike; as nodes they cost hundreds of
// bytes a cell, as text a few more than their value. A packed row keeps
// its cells in column order, each as its column, its style and the XML
// that follows the style in its <c> element; the row number and the cell
// references are written only when the sheet is saved, so moving a packed
// row is changing its key.
//
//   PackedRows rows;
//   rows.row(7).set_style(2, 3);
//   rows.row(7).set_content(2, "><v>42</v></c>");
//   rows.splice(serialized_sheet, "", write);   // <row r="7"><c r="B7" s="3"><v>42</v></c></row> in place

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace xlsx::detail {

class PackedRow {
 public:
  /// The <row> element's attributes other than r, as XML text (` ht="20"`).
  std::string attributes;

  /// The style of the cell in `column`, or none when the row has no such cell.
  std::optional<std::uint32_t> style(std::uint32_t column) const;
  /// Sets the style of the cell, creating it empty when needed.
  void set_style(std::uint32_t column, std::uint32_t style);
  /// Sets what follows the style in the cell's element ("/>" for no value,
  /// "><v>1</v></c>", ` t="b"><v>1</v></c>`), creating the cell unstyled
  /// when needed.
  void set_content(std::uint32_t column, std::string_view content);
  /// The first and last column of its cells; none when it has none.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> columns() const;
  /// Appends the row's XML with the element names prefixed by `prefix`.
  void write(std::uint32_t row, const std::string& prefix, std::string& out) const;

 private:
  struct Found {
    std::size_t at;     // where the cell starts, or where it would go
    bool exists;
  };
  Found find(std::uint32_t column) const;
  std::string cells_;  // per cell: column, style, content length (4 bytes each), content
};

class PackedRows {
 public:
  /// The packed row `row`, or none.
  PackedRow* find(std::uint32_t row);
  /// The packed row `row`, made empty with `attributes` when new.
  PackedRow& row(std::uint32_t row, std::string_view attributes = {});
  bool empty() const { return rows_.empty(); }
  /// Moves every row at or below `at` down by `count`.
  void shift(std::uint32_t at, std::uint32_t count);
  /// Hands `write` the serialized sheet `xml` with the packed rows put
  /// among its own rows in row order (within <sheetData>), a piece at a
  /// time; `prefix` is that of its elements. False as soon as `write` is.
  bool splice(std::string_view xml, const std::string& prefix,
              const std::function<bool(std::string_view)>& write) const;

 private:
  std::map<std::uint32_t, PackedRow> rows_;
};

}  // namespace xlsx::detail
