/*
 * Keeps a row's cells as records packed end to end in one string, and merges such rows into a
 * sheet's XML on its way out. A cell is found by walking from header to header, as the records
 * differ in length; they stay sorted by column, with one record to a column. Row numbers live only
 * in the map's keys, so a shift leaves the records alone. On saving, one pass goes through the XML
 * and the map side by side, which needs the XML's rows in ascending order, as the map's are.
 */
#include "xlsx/internal/packed_rows.h"

#include <charconv>
#include <cstring>
#include <iterator>
#include <vector>

#include "display/display.h"
#include "xlsx/internal/edit_state.h"

namespace xlsx::detail {

namespace {

constexpr std::size_t kHeader = 12;  // column, style, content length

// Copied out with memcpy because contents of varying length lie between the headers, so a number
// may start at an unaligned address.
std::uint32_t read_u32(const std::string& s, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, s.data() + at, sizeof v);
  return v;
}

void put_u32(char* to, std::uint32_t v) { std::memcpy(to, &v, sizeof v); }

std::string cell_header(std::uint32_t column, std::uint32_t style, std::size_t length) {
  std::string header(kHeader, '\0');
  put_u32(header.data(), column);
  put_u32(header.data() + 4, style);
  put_u32(header.data() + 8, static_cast<std::uint32_t>(length));
  return header;
}

// The row number of the <row> start tag at `tag` (its r attribute), or
// none when it has none.
std::optional<std::uint32_t> row_number(std::string_view tag) {
  // The space before r keeps a longer name that ends in r from matching. The number ends at the
  // closing quote, where from_chars stops: r="12" gives 12.
  const auto r = tag.find(" r=\"");
  if (r == std::string_view::npos) return std::nullopt;
  std::uint32_t number = 0;
  const char* first = tag.data() + r + 4;
  if (std::from_chars(first, tag.data() + tag.size(), number).ec != std::errc()) return std::nullopt;
  return number;
}

}  // namespace

// Steps over a record by its header and content length: 14 bytes of content make a record of 12 +
// 14 = 26 bytes, so the next one starts 26 further on. The walk stops at the first larger column,
// so `at` is the place where a new cell keeps the order; with no larger column it is the end of
// the string.
PackedRow::Found PackedRow::find(std::uint32_t column) const {
  std::size_t at = 0;
  while (at < cells_.size()) {
    const std::uint32_t c = read_u32(cells_, at);
    if (c == column) return {at, true};
    if (c > column) break;
    at += kHeader + read_u32(cells_, at + 8);
  }
  return {at, false};
}

std::optional<std::uint32_t> PackedRow::style(std::uint32_t column) const {
  const auto found = find(column);
  if (!found.exists) return std::nullopt;
  return read_u32(cells_, found.at + 4);
}

void PackedRow::set_style(std::uint32_t column, std::uint32_t style) {
  const auto found = find(column);
  if (found.exists) {
    // The style has a fixed width, so it is overwritten in place and no other record moves.
    put_u32(cells_.data() + found.at + 4, style);
    return;
  }
  // The 2 is the length of the closing text added after the header; a wrong length would send
  // every later walk off the record borders.
  cells_.insert(found.at, cell_header(column, style, 2) + "/>");
}

void PackedRow::set_content(std::uint32_t column, std::string_view content) {
  const auto found = find(column);
  std::uint32_t style = 0;
  // Stays 0 for a new cell, which turns the replace below into an insertion. For an existing cell
  // it covers the old header and content, so the cell may grow or shrink.
  std::size_t length = 0;
  if (found.exists) {
    style = read_u32(cells_, found.at + 4);
    length = kHeader + read_u32(cells_, found.at + 8);
  }
  std::string cell = cell_header(column, style, content.size());
  cell.append(content);
  cells_.replace(found.at, length, cell);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> PackedRow::columns() const {
  if (cells_.empty()) return std::nullopt;
  std::uint32_t last = 0;
  // The last record has no fixed place and can be reached only from the front.
  for (std::size_t at = 0; at < cells_.size(); at += kHeader + read_u32(cells_, at + 8)) last = read_u32(cells_, at);
  return std::pair{read_u32(cells_, 0), last};
}

void PackedRow::write(std::uint32_t row, const std::string& prefix, std::string& out) const {
  std::string number;
  // Formatted once and used for the row's r and for each cell reference: in row 7, column 2
  // becomes B7.
  display::integer(row, number);
  out.append("<").append(prefix).append("row r=\"").append(number).append("\"").append(attributes);
  if (cells_.empty()) {
    out.append("/>");
    return;
  }
  out.push_back('>');
  for (std::size_t at = 0; at < cells_.size();) {
    const std::uint32_t style = read_u32(cells_, at + 4);
    const std::uint32_t length = read_u32(cells_, at + 8);
    out.append("<").append(prefix).append("c r=\"").append(column_name(read_u32(cells_, at))).append(number);
    out.push_back('"');
    // A cell without s has style 0, so that one needn't be written.
    if (style != 0) {
      out.append(" s=\"");
      display::integer(style, out);
      out.push_back('"');
    }
    out.append(cells_, at + kHeader, length);
    at += kHeader + length;
  }
  out.append("</").append(prefix).append("row>");
}

PackedRow* PackedRows::find(std::uint32_t row) {
  auto it = rows_.find(row);
  return it == rows_.end() ? nullptr : &it->second;
}

PackedRow& PackedRows::row(std::uint32_t row, std::string_view attributes) {
  auto [it, added] = rows_.try_emplace(row);
  if (added) it->second.attributes.assign(attributes);
  return it->second;
}

void PackedRows::shift(std::uint32_t at, std::uint32_t count) {
  // From the last row up, so that no key is taken while moving.
  std::vector<std::uint32_t> keys;
  for (auto it = rows_.lower_bound(at); it != rows_.end(); ++it) keys.push_back(it->first);
  for (auto k = keys.rbegin(); k != keys.rend(); ++k) {
    // A map refuses a node whose key is taken, and the row would be lost with it: to move rows 5
    // and 6 down by 1, 6 must become 7 before 5 becomes 6. Moving the node rather than its value
    // keeps pointers to the row valid.
    auto node = rows_.extract(*k);
    node.key() = *k + count;
    rows_.insert(std::move(node));
  }
}

bool PackedRows::splice(std::string_view xml, const std::string& prefix,
                        const std::function<bool(std::string_view)>& write) const {
  const std::string open = "<" + prefix + "sheetData";
  const std::string close = "</" + prefix + "sheetData>";
  const std::string row_tag = "<" + prefix + "row";
  const std::string row_end = "</" + prefix + "row>";
  // Handed on in pieces of about a megabyte: the whole text of a large
  // sheet is never held at once.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::string out;
  out.reserve(kPiece + 4096);
  bool ok = true;
  auto put = [&](std::string_view text) {
    // Emptying the buffer before the text is added keeps the order, also for a text longer than a
    // piece, which goes out on its own without being copied. Once `write` has refused, `ok` stays
    // false and `write` isn't called again.
    if (out.size() + text.size() > kPiece && !out.empty()) {
      ok = ok && write(out);
      out.clear();
    }
    if (text.size() > kPiece) {
      ok = ok && write(text);
    } else {
      out.append(text);
    }
  };
  auto next = rows_.begin();
  std::string row_text;
  auto rows_until = [&](std::optional<std::uint32_t> before) {
    // `next` only moves forward, so no packed row is written twice. Rows with equal numbers aren't
    // merged: a number must belong to the XML or to a packed row, not to both.
    for (; next != rows_.end() && (!before || next->first < *before); ++next) {
      row_text.clear();
      next->second.write(next->first, prefix, row_text);
      put(row_text);
    }
  };
  auto finish = [&](std::string_view rest) {
    put(rest);
    if (!out.empty()) ok = ok && write(out);
    return ok;
  };

  const auto start = xml.find(open);
  const auto open_end = start == std::string_view::npos ? start : xml.find('>', start);
  if (open_end == std::string_view::npos) return finish(xml);
  if (xml[open_end - 1] == '/') {  // <sheetData/>: the packed rows are all it holds
    // Leaves out the slash, so that the element stays open for the rows and is closed after them.
    put(xml.substr(0, open_end - 1));
    put(">");
    rows_until(std::nullopt);
    put(close);
    return finish(xml.substr(open_end + 1));
  }
  put(xml.substr(0, open_end + 1));
  std::size_t at = open_end + 1;
  std::uint32_t previous = 0;
  while (xml.compare(at, close.size(), close) != 0) {
    const auto tag_end = xml.find('>', at);
    if (tag_end == std::string_view::npos) break;
    if (xml.compare(at, row_tag.size(), row_tag) != 0) {  // not a row: copied as it is
      put(xml.substr(at, tag_end + 1 - at));
      at = tag_end + 1;
      continue;
    }
    // A row without r follows the one before.
    const std::uint32_t number = row_number(xml.substr(at, tag_end - at)).value_or(previous + 1);
    // Starting from 0, a first row without r counts as row 1; after row 3 such a row is row 4.
    previous = number;
    rows_until(number);
    std::size_t end = tag_end + 1;
    // A row that closes itself has no end tag; looking for one would take in the row after it.
    if (xml[tag_end - 1] != '/') {
      const auto row_close = xml.find(row_end, end);
      if (row_close == std::string_view::npos) break;
      end = row_close + row_end.size();
    }
    put(xml.substr(at, end - at));
    at = end;
  }
  // The packed rows below the XML's last row go in here, before the end tag that `at` has reached.
  rows_until(std::nullopt);
  return finish(xml.substr(at));
}

}  // namespace xlsx::detail
