/*
 * Streams result sets into a new workbook, row by row, without holding a whole set. Sets are
 * pulled one at a time; for each, the anchor and options are turned into a fixed Layout, a sheet
 * is added, and batches are normalized and written cell by cell, with a further sheet opened
 * whenever the current one is full. Rows are counted both per set and per sheet, and both counts
 * carry over from batch to batch. Saving comes last, so an error on the way returns before
 * anything is saved.
 */
#include "plugins/format-xlsx/writer.h"

#include <vector>

#include "plugins/format-xlsx/cells.h"
#include "plugins/format-xlsx/sheet_names.h"
#include "qel-protocol/util.h"

namespace qel_format_xlsx {
namespace {

using cells::ExcelValue;

/// One result set's place: where its sheets start and how many rows each takes.
struct Layout {
  uint32_t row = 0;     // r0
  uint32_t column = 0;  // c0
  bool header = true;
  uint64_t rows_per_sheet = 0;  // R
};

// Settles where every sheet of the set starts and how many data rows it takes. Without an anchor
// the start is row 0, column 0, which is A1; the set's own `header` wins over the option.
result::Result<Layout> layout(const qel_protocol::msg::ResultSetMeta& meta, const Options& options) {
  Layout at;
  if (meta.anchor) {
    auto cell = qel_protocol::util::parse_cell(*meta.anchor);
    if (!cell) return result::fail("invalid anchor `{}`", *meta.anchor);
    at.row = cell->first;
    at.column = cell->second;
  }
  at.header = meta.header.value_or(options.header);
  // The sheet's limit shrinks by the rows above the anchor and by the header. With anchor C3 and a
  // header, at.row is 2 and at most kMaxRows - 3 data rows fit.
  at.rows_per_sheet = std::min<uint64_t>(options.max_rows_per_sheet, kMaxRows - at.row - (at.header ? 1 : 0));
  // Zero has to be refused here: the row loop opens a new sheet when the count equals the limit
  // and then writes a row regardless, which would land past the limit.
  if (at.rows_per_sheet == 0) {
    return result::fail("sheet `{}`: anchor {} leaves no room for rows", meta.name, meta.anchor.value_or("A1"));
  }
  return at;
}

result::Result<void> write_header(NewWorkbook& book, const Layout& at, const columnar::Schema& schema) {
  if (!at.header) return {};
  for (int c = 0; c < schema.num_fields(); ++c) {
    if (auto written = book.write_text(at.row, at.column + c, schema.field(c)->name(), /*bold=*/true); !written) {
      return written;
    }
  }
  return {};
}

// Dates and times are stored as plain numbers, and only the number format tells them apart. `name`
// serves the error text alone.
result::Result<void> write_cell(NewWorkbook& book, uint32_t row, uint32_t column, const ExcelValue& value,
                                const std::string& name) {
  switch (value.kind) {
    case ExcelValue::Kind::Number: return book.write_number(row, column, value.number);
    case ExcelValue::Kind::Date: return book.write_number(row, column, value.number, NumberFormat::Date);
    case ExcelValue::Kind::DateTime: return book.write_number(row, column, value.number, NumberFormat::DateTime);
    case ExcelValue::Kind::Time: return book.write_number(row, column, value.number, NumberFormat::Time);
    case ExcelValue::Kind::Bool: return book.write_bool(row, column, value.flag);
    case ExcelValue::Kind::Text:
      // The byte count is a cheap first test: UTF-8 text never has more characters than bytes, so
      // counting characters is needed only for texts above the limit in bytes.
      if (value.text.size() > cells::kMaxTextChars && cells::char_count(value.text) > cells::kMaxTextChars) {
        return result::fail("column `{}`: a value is longer than Excel's {}-character cell limit", name,
                            cells::kMaxTextChars);
      }
      return book.write_text(row, column, value.text);
  }
  return {};
}

}  // namespace

result::Result<void> write_result_set(NewWorkbook& book, const Options& options,
                                      qel_protocol::plugin::ResultSet& set) {
  auto at = layout(set.meta, options);
  if (!at) return tl::unexpected(at.error());
  // Added before the first batch is read, so a set without rows still gets its sheet and header.
  if (auto added = book.add_sheet(set.meta.name); !added) return added;
  if (auto written = write_header(book, *at, *set.schema); !written) return written;
  const uint32_t first_data_row = at->row + (at->header ? 1 : 0);

  uint64_t rows_before = 0;      // data rows of the set written so far
  uint64_t rows_on_sheet = 0;
  uint64_t continuation = 1;
  ExcelValue value;
  for (;;) {
    auto next = set.next_batch();
    if (!next) return tl::unexpected(next.error());
    if (!*next) return {};
    auto batch = cells::normalize(**next, rows_before);
    if (!batch) return tl::unexpected(batch.error());
    // Bounds the loop by both the batch and the schema, so neither is indexed past its end.
    const int columns = std::min(batch->num_columns(), set.schema->num_fields());
    std::vector<cells::ColumnCells> cells;
    cells.reserve(columns);
    for (int c = 0; c < columns; ++c) cells.emplace_back(*batch, c);

    for (int64_t r = 0; r < batch->num_rows(); ++r) {
      // Tested before a row is written, so a set that exactly fills a sheet leaves no empty one
      // behind. With a limit of 2 and 5 rows, "(2)" opens before the third row and "(3)" before
      // the fifth.
      if (rows_on_sheet == at->rows_per_sheet) {
        if (auto added = book.add_sheet(sheet_names::continuation_name(set.meta.name, ++continuation)); !added) {
          return added;
        }
        if (auto written = write_header(book, *at, *set.schema); !written) return written;
        rows_on_sheet = 0;
      }
      const auto row = static_cast<uint32_t>(first_data_row + rows_on_sheet);
      for (int c = 0; c < columns; ++c) {
        auto got = cells[c].value(r, value);
        if (!got) {
          // Counts from 1 across the whole set, not the sheet or batch: with 100 rows before this
          // batch, r = 4 is reported as row 105.
          return result::fail("row {}, column `{}`: {}", rows_before + r + 1, cells[c].name(), got.error().message);
        }
        // No value here means the cell is left unwritten; `value` is reused and may still hold an
        // earlier cell's content.
        if (!*got) continue;
        if (auto written = write_cell(book, row, at->column + c, value, cells[c].name()); !written) return written;
      }
      ++rows_on_sheet;
    }
    rows_before += batch->num_rows();
  }
}

result::Result<void> write_new_workbook(const std::string& path, const Options& options, const NextSet& next) {
  auto book = NewWorkbook::create(path);
  if (!book) return tl::unexpected(book.error());
  for (;;) {
    auto set = next();
    if (!set) return tl::unexpected(set.error());
    if (!*set) break;
    if (auto written = write_result_set(*book, options, **set); !written) return written;
  }
  if (auto saved = book->save(); !saved) return result::fail("can't save {}: {}", path, saved.error().message);
  return {};
}

}  // namespace qel_format_xlsx
