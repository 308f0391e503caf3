/*
 * Turns a write request with a template into a filled workbook. fill reads the payload, opens the
 * workbook and collects every result set in memory, then writes single cells, blocks and leftover
 * sets in that order, and saves at the end. Single cells go first because their addresses are
 * those of the template before blocks insert rows. A vector of flags, parallel to the collected
 * sets, records which sets a binding has read; append_set gets the others. The first error ends
 * the run before the save.
 */
#include "plugins/format-xlsx/templates/fill.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "plugins/format-xlsx/cells.h"
#include "plugins/format-xlsx/options.h"
#include "plugins/format-xlsx/sheet_names.h"
#include "plugins/format-xlsx/templates/block.h"
#include "plugins/format-xlsx/templates/payload.h"
#include "qel-protocol/util.h"

namespace qel_format_xlsx::templates {

namespace {

using cells::ExcelValue;

// Excel's last column is XFD: 24 * 676 + 6 * 26 + 4 = 16384.
constexpr std::uint32_t kMaxColumns = 16384;

// Kept in upper case because the lookups compare them with upper-cased text.
constexpr std::array<std::string_view, 8> kErrorValues = {"#N/A",  "#NUM!",   "#REF!",   "#NAME?",
                                                          "#NULL!", "#DATA!", "#DIV/0!", "#VALUE!"};

// The unexpected value converts to a failed Result of whatever type the caller returns.
tl::unexpected<result::Error> too_long(std::string_view what) {
  return result::fail("column `{}`: a value is longer than Excel's {}-character cell limit", what,
                      cells::kMaxTextChars);
}

// UTF-8 text never has more characters than bytes, so a text whose bytes fit is passed without the
// slower count.
bool too_long_text(std::string_view text) {
  return text.size() > cells::kMaxTextChars && cells::char_count(text) > cells::kMaxTextChars;
}

// The number a typed text stands for, when it reads as a finite decimal
// number (an optional sign, digits with an optional point, or a point and
// digits, an optional exponent) and the number keeps all it says: at most
// 15 significant digits, and no leading zero but a single one before the
// point. "0012345678901234567" or "007" is an identifier, kept as text.
std::optional<double> typed_number(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t integer_start = i;
  // Counts digits on both sides of the point, so "5." and ".5" pass while a lone "." or sign is
  // refused below.
  std::size_t digits = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  // Looks at the integer part alone: "0" and "0.5" go on, "007" and "00.5" stay text.
  if (i - integer_start > 1 && text[integer_start] == '0') return std::nullopt;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++exponent;
    // An exponent mark needs digits after it, so "1e" and "1e+" stay text.
    if (exponent == 0) return std::nullopt;
  }
  // Characters left over, such as a trailing space or unit, make the whole text no number.
  if (i != text.size() || cells::significant_digits(text) > 15) return std::nullopt;
  const double value = std::strtod(std::string(text).c_str(), nullptr);
  // A well-formed number can still be too large for a double: "1e999" becomes infinite and is kept
  // as text.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// Null for the kinds that carry no format of their own. Callers ask only for the date and time
// kinds.
const char* format_code(ExcelValue::Kind kind) {
  switch (kind) {
    case ExcelValue::Kind::Date: return "yyyy-mm-dd";
    case ExcelValue::Kind::DateTime: return "yyyy-mm-dd hh:mm:ss";
    case ExcelValue::Kind::Time: return "hh:mm:ss";
    default: return nullptr;
  }
}

/// One row of a collected set: the batch and the row inside it.
std::pair<const columnar::RecordBatch*, int64_t> locate(const Collected& set, std::uint64_t row) {
  // Takes each batch's length off row until it falls inside one. With batches of 3 and 4 rows, row
  // 5 is row 2 of the second; an empty batch is passed over. A row past the end gives a null
  // batch, so callers check the row count first.
  for (const auto& batch : set.batches) {
    if (row < static_cast<std::uint64_t>(batch.num_rows())) return {&batch, static_cast<int64_t>(row)};
    row -= batch.num_rows();
  }
  return {nullptr, 0};
}

// Drains the sets in order. An empty optional marks the end, of the sets in the outer loop and of
// a set's batches in the inner one, while an error drops all that was collected.
result::Result<std::vector<Collected>> collect(qel_protocol::plugin::ResultSets& sets) {
  std::vector<Collected> collected;
  for (;;) {
    auto set = sets.next_set();
    if (!set) return tl::unexpected(set.error());
    if (!*set) return collected;
    auto& rows = **set;
    Collected c;
    c.query = rows.meta.query;
    c.name = rows.meta.name;
    c.result_index = rows.meta.result_index;
    // Names come from the schema rather than from a batch, so a set without rows still has its
    // columns.
    for (const auto& field : rows.schema->fields()) c.columns.push_back(field->name());
    for (;;) {
      auto batch = rows.next_batch();
      if (!batch) return tl::unexpected(batch.error());
      if (!*batch) break;
      // c.rows is passed before it is raised, so it is the number of rows ahead of this batch.
      auto normal = cells::normalize(**batch, c.rows);
      if (!normal) return tl::unexpected(normal.error());
      // The row count must be read before the batch is moved away on the next line.
      c.rows += normal->num_rows();
      c.batches.push_back(std::move(*normal));
    }
    collected.push_back(std::move(c));
  }
}

// The first set with both the query and the result index wins. The index returned also serves as
// the position in the used flags.
result::Result<std::size_t> find_set(const std::vector<Collected>& sets, const Binding& binding) {
  for (std::size_t i = 0; i < sets.size(); ++i) {
    if (sets[i].query == binding.query && sets[i].result_index == binding.result_index) return i;
  }
  return result::fail("template binding on `{}` uses query `{}` result {}, which didn't return a result set",
                      binding.sheet, binding.query, binding.result_index);
}

/// Writes one value of a collected set into a template cell.
result::Result<void> write_value(xlsx::Editor& book, xlsx::SheetEdit& sheet, std::uint32_t column, std::uint32_t row,
                                 const columnar::RecordBatch& batch, int c, int64_t r) {
  // The caller has made sure that the set has one row, so the batch row is also the row to name in
  // messages.
  cells::ColumnCells values(batch, c, book.date1904());
  return write_cell(book, sheet, column, row, values, r, static_cast<std::uint64_t>(r));
}

// Fills one cell from one of two sources: a text in the payload's values, or a column of a one-row
// result set. The first path returns before find_set, so it marks no set as used.
result::Result<void> single_cell(xlsx::Editor& book, const Payload& payload, const Binding& binding,
                                 std::vector<Collected>& sets, std::vector<bool>& used) {
  auto index = find_sheet(book, binding.sheet);
  if (!index) return tl::unexpected(index.error());
  auto cell = qel_protocol::util::parse_cell(*binding.cell);
  if (!cell) return result::fail("invalid cell `{}`", *binding.cell);
  auto sheet = book.sheet(*index);
  if (!sheet) return result::fail("{}", sheet.error().message);
  // parse_cell gives row and column from 0, the sheet calls count from 1: B3 is the pair 2, 1 and
  // becomes row 3, column 2.
  const std::uint32_t row = cell->first + 1;
  const std::uint32_t column = cell->second + 1;
  if (binding.value) {
    // Only the presence of binding.value matters here; the text is looked up under a key such as
    // "Summary!B2". A key that is absent reads as "" and empties the cell.
    const std::string key = binding.sheet + "!" + *binding.cell;
    auto text = payload.values.find(key);
    return set_typed_text(**sheet, column, row, text == payload.values.end() ? "" : text->second, key);
  }
  auto found = find_set(sets, binding);
  if (!found) return tl::unexpected(found.error());
  used[*found] = true;
  const Collected& set = sets[*found];
  auto at = std::find(set.columns.begin(), set.columns.end(), binding.column);
  if (at == set.columns.end()) {
    std::string names;
    for (const auto& n : set.columns) names += (names.empty() ? "" : ", ") + n;
    return result::fail("`{}` has no column `{}` (it has: {})", set.query, binding.column, names);
  }
  if (set.rows != 1) {
    return result::fail("the single-cell binding {}!{} reads one row of `{}`, but it returned {} rows", binding.sheet,
                        *binding.cell, set.query, set.rows);
  }
  // With exactly one row in the set, locate finds a batch, so the pointer is not null.
  const auto [batch, r] = locate(set, 0);
  return write_value(book, **sheet, column, row, *batch, static_cast<int>(at - set.columns.begin()), r);
}

/// Appends the sheets of one result set no binding read.
result::Result<void> append_set(xlsx::Editor& book, const Collected& set, const Options& options) {
  if (set.columns.size() > kMaxColumns) {
    return result::fail("Row or column exceeds Excel's allowed limits (1,048,576 x 16,384).");
  }
  const std::uint64_t per_sheet = options.max_rows_per_sheet;
  // Rounds up: 25 rows at 10 per sheet need (25 + 9) / 10 = 3 sheets. A set without rows still
  // gets one sheet, which can carry its header. The division needs per_sheet above 0.
  const std::uint64_t sheet_count = set.rows == 0 ? 1 : (set.rows + per_sheet - 1) / per_sheet;
  xlsx::Styles& styles = book.styles();
  const std::uint32_t bold = options.header ? styles.bold(0) : 0;
  const std::uint32_t date_xf = styles.with_number_format(0, format_code(ExcelValue::Kind::Date));
  const std::uint32_t date_time_xf = styles.with_number_format(0, format_code(ExcelValue::Kind::DateTime));
  const std::uint32_t time_xf = styles.with_number_format(0, format_code(ExcelValue::Kind::Time));
  std::uint64_t next_row = 0;
  ExcelValue value;
  // Excel takes names that differ only in case for one sheet.
  sheet_names::NameSet taken;
  // Seeded with the template's sheets and extended by each sheet added below, so a clash with
  // either is refused before append_sheet.
  for (const auto& existing : book.sheet_names()) taken.insert(existing);
  for (std::uint64_t k = 0; k < sheet_count; ++k) {
    // The first sheet bears the set's own name; the second is continuation 2, hence k + 1.
    const std::string name = k == 0 ? set.name : sheet_names::continuation_name(set.name, k + 1);
    if (!taken.insert(name)) {
      return result::fail("can't add sheet `{}`: {}", name, sheet_names::NameSet::duplicate_text(name));
    }
    auto sheet = book.append_sheet(name);
    if (!sheet) return result::fail("can't add sheet `{}`: {}", name, sheet.error().message);
    xlsx::NewSheet& out = **sheet;
    // Starts again at 1 for each sheet, so the header is repeated on every continuation.
    std::uint32_t row = 1;
    if (options.header) {
      out.start_row(row++);
      for (std::size_t c = 0; c < set.columns.size(); ++c) {
        // Column names are typed text, like the cells a user types.
        const std::string& text = set.columns[c];
        const auto column = static_cast<std::uint32_t>(c + 1);
        std::string upper(text);
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (text.empty()) continue;
        // The same order of readings as in set_typed_text, but written to a new sheet with the
        // header style. A change to one belongs in the other too.
        if (upper == "TRUE" || upper == "FALSE") {
          out.boolean(column, upper == "TRUE", bold);
        } else if (std::find(kErrorValues.begin(), kErrorValues.end(), upper) != kErrorValues.end()) {
          out.error(column, upper, bold);
        } else if (auto number = typed_number(text)) {
          out.number(column, *number, bold);
        } else {
          if (too_long_text(text)) return too_long(text.substr(0, 31));
          out.text(column, text, bold);
        }
      }
    }
    // This sheet takes the set's rows from next_row up to, but not including, end.
    const std::uint64_t end = std::min(set.rows, next_row + per_sheet);
    // Batch by batch, with the columns' cells made once per batch.
    std::uint64_t seen = 0;
    for (const auto& batch : set.batches) {
      const std::uint64_t first = seen;
      seen += batch.num_rows();
      // Skips batches that lie wholly before or after this sheet's rows. A batch across the border
      // is visited for both sheets: with 10 rows per sheet and batches of 6, the second batch
      // gives rows 6 to 9 to the first sheet and 10 and 11 to the next.
      if (seen <= next_row || first >= end) continue;
      std::vector<cells::ColumnCells> columns;
      for (int c = 0; c < batch.num_columns(); ++c) columns.emplace_back(batch, c, book.date1904());
      for (std::uint64_t at = std::max(first, next_row); at < std::min(seen, end); ++at) {
        // The row is started before its values are read, so a row of nulls still takes up its
        // place.
        out.start_row(row++);
        // at counts through the set; taking off the batch's first row gives the row inside the
        // batch.
        const auto r = static_cast<int64_t>(at - first);
        for (int c = 0; c < batch.num_columns(); ++c) {
          auto got = columns[c].value(r, value);
          if (!got) return result::fail("row {}, column `{}`: {}", at + 1, set.columns[c], got.error().message);
          if (!*got) continue;
          const auto column = static_cast<std::uint32_t>(c + 1);
          switch (value.kind) {
            case ExcelValue::Kind::Number: out.number(column, value.number); break;
            case ExcelValue::Kind::Bool: out.boolean(column, value.flag); break;
            case ExcelValue::Kind::Text:
              if (too_long_text(value.text)) return too_long(set.columns[c]);
              out.text(column, value.text);
              break;
            // Dates and times are stored as numbers; the style alone makes them show as such.
            case ExcelValue::Kind::Date: out.number(column, value.number, date_xf); break;
            case ExcelValue::Kind::DateTime: out.number(column, value.number, date_time_xf); break;
            case ExcelValue::Kind::Time: out.number(column, value.number, time_xf); break;
          }
        }
      }
    }
    next_row = end;
  }
  return {};
}

}  // namespace

// The match is exact, case included. The position among the names is the index that callers pass
// to book.sheet.
result::Result<std::size_t> find_sheet(const xlsx::Editor& book, const std::string& name) {
  const auto names = book.sheet_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  std::string all;
  for (const auto& n : names) all += (all.empty() ? "" : ", ") + n;
  return result::fail("the template has no sheet `{}` (sheets: {})", name, all);
}

result::Result<void> write_cell(xlsx::Editor& book, xlsx::SheetEdit& sheet, std::uint32_t column, std::uint32_t row,
                                cells::ColumnCells& cells, int64_t r, std::uint64_t set_row) {
  ExcelValue value;
  auto got = cells.value(r, value);
  if (!got) return result::fail("row {}, column `{}`: {}", set_row + 1, cells.name(), got.error().message);
  if (!*got) {
    // Clearing matters because the template may hold a sample value here, which would otherwise
    // pass for data.
    sheet.clear(column, row);
    return {};
  }
  switch (value.kind) {
    case ExcelValue::Kind::Number: sheet.set_number(column, row, value.number); break;
    case ExcelValue::Kind::Bool: sheet.set_bool(column, row, value.flag); break;
    case ExcelValue::Kind::Text:
      if (too_long_text(value.text)) return too_long(cells.name());
      sheet.set_text(column, row, value.text);
      break;
    case ExcelValue::Kind::Date:
    case ExcelValue::Kind::DateTime:
    case ExcelValue::Kind::Time: {
      sheet.set_number(column, row, value.number);
      const auto style = sheet.style(column, row);
      // A format chosen in the template wins. For General the new style is made from the cell's
      // present one, not from the default style.
      if (book.styles().number_format(style) == "General") {
        sheet.set_style(column, row, book.styles().with_number_format(style, format_code(value.kind)));
      }
      break;
    }
  }
  return {};
}

result::Result<void> set_typed_text(xlsx::SheetEdit& sheet, std::uint32_t column, std::uint32_t row,
                                    std::string_view text, std::string_view what) {
  // The upper-cased copy serves for comparing and for error values, so "#n/a" is stored as "#N/A";
  // plain text is written as given.
  std::string upper(text);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (text.empty()) {
    sheet.clear(column, row);
  } else if (upper == "TRUE" || upper == "FALSE") {
    sheet.set_bool(column, row, upper == "TRUE");
  } else if (std::find(kErrorValues.begin(), kErrorValues.end(), upper) != kErrorValues.end()) {
    sheet.set_error(column, row, upper);
  } else if (auto number = typed_number(text)) {
    sheet.set_number(column, row, *number);
  } else {
    if (too_long_text(text)) return too_long(what);
    sheet.set_text(column, row, text);
  }
  return {};
}

// The request must carry a template, since template_value is read without a test.
result::Result<std::vector<std::string>> fill(const qel_protocol::plugin::WriteRequest& request,
                                             qel_protocol::plugin::ResultSets& sets) {
  auto payload = read_payload(*request.template_value);
  if (!payload) return result::fail("invalid template payload: {}", payload.error().message);
  auto book = xlsx::Editor::open(payload->file);
  if (!book) return result::fail("can't open template {}: {}", payload->file, book.error().message);
  auto collected = collect(sets);
  if (!collected) return tl::unexpected(collected.error());
  std::vector<bool> used(collected->size(), false);
  const auto options = Options::resolve(request.options);

  for (const auto& binding : payload->bindings) {
    if (!binding.cell) continue;
    if (auto written = single_cell(*book, *payload, binding, *collected, used); !written) {
      return tl::unexpected(written.error());
    }
  }
  struct BlockEntry {
    const Binding* binding;
    std::uint32_t row;
    std::uint32_t column;
  };
  std::vector<BlockEntry> blocks;
  for (const auto& binding : payload->bindings) {
    if (binding.cell) continue;
    const std::string anchor = binding.anchor.value_or("A1");
    auto cell = qel_protocol::util::parse_cell(anchor);
    if (!cell) return result::fail("invalid anchor `{}`", anchor);
    // The entry points into payload->bindings, which must not change while blocks is in use.
    blocks.push_back({&binding, cell->first, cell->second});
  }
  // On each sheet the lowest block first, so that the rows a block inserts
  // never move a block still to be filled.
  std::stable_sort(blocks.begin(), blocks.end(), [](const BlockEntry& a, const BlockEntry& b) {
    // Only blocks of one sheet need an order among themselves. The sort is stable, so blocks with
    // the same anchor row keep their payload order.
    if (a.binding->sheet != b.binding->sheet) return a.binding->sheet < b.binding->sheet;
    return a.row > b.row;
  });
  // The blocks side by side on each template row (sheet, row): the rows
  // they inserted below it and their columns.
  std::map<std::pair<std::string, std::uint32_t>, TemplateRow> rows;
  // The same row that fill_block computes as F. A block with a header anchored at row0 3 and one
  // without at row0 4 both give 5, so they share an entry.
  auto template_row = [](const BlockEntry& block) {
    return std::pair{block.binding->sheet, block.row + (block.binding->header ? 1 : 0) + 1};
  };
  // Every block's columns are listed before any block is filled, because the first one already has
  // to tell its own ranges from those of its neighbours.
  for (const auto& block : blocks) {
    auto found = find_set(*collected, *block.binding);
    if (!found) continue;  // reported when the block's turn comes
    const std::size_t width =
        block.binding->columns ? block.binding->columns->size() : (*collected)[*found].columns.size();
    // First and last column from 1: an anchor in column B with 3 columns gives 2 to 4. A width of
    // 0 counts as 1, so that last never falls below first.
    rows[template_row(block)].columns.emplace_back(
        block.column + 1, block.column + static_cast<std::uint32_t>(std::max<std::size_t>(width, 1)));
  }
  for (const auto& block : blocks) {
    auto found = find_set(*collected, *block.binding);
    if (!found) return tl::unexpected(found.error());
    used[*found] = true;
    // Blocks on one template row get the same TemplateRow, so each sees the rows inserted before
    // it.
    if (auto filled = fill_block(*book, *block.binding, block.row, block.column, (*collected)[*found],
                                 rows[template_row(block)]);
        !filled) {
      return tl::unexpected(filled.error());
    }
  }
  for (std::size_t i = 0; i < collected->size(); ++i) {
    if (used[i]) continue;
    if (auto appended = append_set(*book, (*collected)[i], options); !appended) return tl::unexpected(appended.error());
  }
  // Nothing is saved until all bindings and leftover sets are written.
  if (auto saved = book->save(request.path); !saved) {
    return result::fail("can't save {}: {}", request.path, saved.error().message);
  }
  return std::vector<std::string>{request.path};
}

}  // namespace qel_format_xlsx::templates
