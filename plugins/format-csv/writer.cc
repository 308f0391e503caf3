#include "plugins/format-csv/writer.h"

#include <vector>

#include "display/column_text.h"

namespace qel_format_csv {

result::Result<void> write_batch(const columnar::RecordBatch& batch, const Options& options,
                                 uint64_t& row, Encoder& out) {
  std::vector<display::ColumnText> columns;
  std::vector<bool> text_columns;
  columns.reserve(batch.num_columns());
  for (int c = 0; c < batch.num_columns(); ++c) {
    auto column = display::ColumnText::make(batch.column(c));
    if (!column) return tl::unexpected(column.error());
    columns.push_back(std::move(*column));
    text_columns.push_back(display::is_text_type(*batch.column(c)->type()));
  }
  std::string line;
  std::string value;
  for (int64_t r = 0; r < batch.num_rows(); ++r) {
    ++row;
    line.clear();
    for (int c = 0; c < batch.num_columns(); ++c) {
      if (c > 0) line.append(options.delimiter);
      if (columns[c].is_null(r)) {
        line.append(options.null);
        continue;
      }
      value.clear();
      if (auto shown = columns[c].append(r, value); !shown) {
        return result::fail("row {}, column `{}`: {}", row, batch.column_name(c), shown.error().message);
      }
      if (auto field = options.field(value, text_columns[c], row, batch.column_name(c), line); !field) {
        return field;
      }
    }
    if (auto written = out.line(line); !written) return written;
  }
  return {};
}

result::Result<void> write_file(const std::string& path, const Options& options,
                                const columnar::Schema& schema, const NextBatch& next) {
  auto out = Encoder::create(path, options);
  if (!out) return tl::unexpected(out.error());
  if (options.header) {
    std::string line;
    for (int c = 0; c < schema.num_fields(); ++c) {
      if (c > 0) line.append(options.delimiter);
      const auto& name = schema.field(c)->name();
      if (auto field = options.field(name, /*text_column=*/true, 0, name, line); !field) return field;
    }
    if (auto written = out->line(line); !written) return written;
  }
  uint64_t row = 0;
  for (;;) {
    auto batch = next();
    if (!batch) return tl::unexpected(batch.error());
    if (!*batch) break;
    if (auto written = write_batch(**batch, options, row, *out); !written) return written;
  }
  return out->flush();
}

}  // namespace qel_format_csv
