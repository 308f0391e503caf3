#include "plugins/format-csv/writer.h"

#include <array>
#include <vector>

#include "display/column_text.h"

namespace qel_format_csv {
namespace {

using columnar::TypeId;

// The characters the display can produce for values of `type`, where that
// set is small and fixed; empty when any character may come.
std::string_view shown_characters(const columnar::DataType& type) {
  switch (type.id()) {
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64: return "0123456789-";
    case TypeId::Decimal128: return "0123456789-.";
    case TypeId::Float32:
    case TypeId::Float64: return "0123456789-.eNainf";
    case TypeId::Boolean: return "truefals";
    case TypeId::Date32: return "0123456789-+";
    case TypeId::Time32:
    case TypeId::Time64: return "0123456789:.";
    case TypeId::Timestamp: return "0123456789-+: .";  // with a zone: "+01:00"
    default: return {};
  }
}

/// How one column's values reach the line, chosen once per batch.
struct ColumnWriter {
  display::ColumnText text;
  bool text_column = false;
  // No value of the column can hold the delimiter, the quote or a line
  // break: its text goes straight into the line, unscanned.
  bool never_quoted = false;
  // With `never_quoted`: whether the quoting mode quotes every value.
  bool always_quoted = false;
  // Text columns whose values are read in place, not copied first.
  const columnar::StringArray* strings = nullptr;
  const columnar::LargeStringArray* large_strings = nullptr;
};

bool any_of(std::string_view chars, std::string_view in) {
  return !in.empty() && in.find_first_of(chars) != std::string_view::npos;
}

// The bytes that make a text need quoting, for the usual one-byte delimiter
// and quote: one table lookup per byte of text.
class QuoteScan {
 public:
  explicit QuoteScan(const Options& options)
      : usable_(options.delimiter.size() == 1 && options.quote.size() == 1) {
    if (!usable_) return;
    for (char c : {options.delimiter[0], options.quote[0], '\r', '\n'}) special_[static_cast<unsigned char>(c)] = true;
  }
  /// Whether the table answers for these options.
  bool usable() const { return usable_; }
  bool needs_quoting(std::string_view text) const {
    for (char c : text) {
      if (special_[static_cast<unsigned char>(c)]) return true;
    }
    return false;
  }

 private:
  bool usable_;
  std::array<bool, 256> special_{};
};

}  // namespace

result::Result<void> write_batch(const columnar::RecordBatch& batch, const Options& options,
                                 uint64_t& row, Encoder& out) {
  std::vector<ColumnWriter> columns;
  columns.reserve(batch.num_columns());
  for (int c = 0; c < batch.num_columns(); ++c) {
    const auto& array = batch.column(c);
    auto text = display::ColumnText::make(array);
    if (!text) return tl::unexpected(text.error());
    ColumnWriter column{std::move(*text)};
    const auto& type = *array->type();
    column.text_column = display::is_text_type(type);
    const std::string_view shown = shown_characters(type);
    column.never_quoted = !shown.empty() && !any_of(shown, options.delimiter) && !any_of(shown, options.quote);
    column.always_quoted =
        options.quoting == Quoting::All || (options.quoting == Quoting::Strings && column.text_column);
    if (type.id() == TypeId::Utf8) column.strings = static_cast<const columnar::StringArray*>(array.get());
    if (type.id() == TypeId::LargeUtf8) {
      column.large_strings = static_cast<const columnar::LargeStringArray*>(array.get());
    }
    columns.push_back(std::move(column));
  }
  const QuoteScan scan(options);
  std::string line;
  std::string value;
  for (int64_t r = 0; r < batch.num_rows(); ++r) {
    ++row;
    line.clear();
    for (int c = 0; c < batch.num_columns(); ++c) {
      if (c > 0) line.append(options.delimiter);
      ColumnWriter& column = columns[c];
      if (column.text.is_null(r)) {
        line.append(options.null);
        continue;
      }
      std::string_view shown;
      if (column.never_quoted) {
        const std::size_t mark = line.size();
        if (column.always_quoted) line.append(options.quote);
        if (auto done = column.text.append(r, line); !done) {
          line.resize(mark);
          return result::fail("row {}, column `{}`: {}", row, batch.column_name(c), done.error().message);
        }
        if (column.always_quoted) line.append(options.quote);
        continue;
      }
      if (column.strings || column.large_strings) {
        shown = column.strings ? column.strings->value(r) : column.large_strings->value(r);
        if (scan.usable() && !scan.needs_quoting(shown)) {
          if (column.always_quoted) line.append(options.quote).append(shown).append(options.quote);
          else line.append(shown);
          continue;
        }
      } else {
        value.clear();
        if (auto done = column.text.append(r, value); !done) {
          return result::fail("row {}, column `{}`: {}", row, batch.column_name(c), done.error().message);
        }
        shown = value;
      }
      if (auto field = options.field(shown, column.text_column, row, batch.column_name(c), line); !field) {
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
