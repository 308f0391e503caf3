#include "plugins/format-csv/writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "display/column_text.h"
#include "in_order/row_pieces.h"
#include "in_order/shelf.h"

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
// and quote: eight bytes of text at a time against each of the four, the
// rest one table lookup per byte.
class QuoteScan {
 public:
  explicit QuoteScan(const Options& options)
      : usable_(options.delimiter.size() == 1 && options.quote.size() == 1) {
    if (!usable_) return;
    const std::array<char, 4> special{options.delimiter[0], options.quote[0], '\r', '\n'};
    for (std::size_t i = 0; i < special.size(); ++i) {
      special_[static_cast<unsigned char>(special[i])] = true;
      repeated_[i] = kOnes * static_cast<unsigned char>(special[i]);
    }
  }
  /// Whether the scan answers for these options.
  bool usable() const { return usable_; }
  bool needs_quoting(std::string_view text) const {
    const char* p = text.data();
    std::size_t n = text.size();
    for (; n >= 8; p += 8, n -= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if (holds(word, repeated_[0]) | holds(word, repeated_[1]) | holds(word, repeated_[2]) |
          holds(word, repeated_[3])) {
        return true;
      }
    }
    for (; n > 0; ++p, --n) {
      if (special_[static_cast<unsigned char>(*p)]) return true;
    }
    return false;
  }

 private:
  static constexpr std::uint64_t kOnes = 0x0101010101010101;
  // Non-zero exactly when some byte of `word` is the byte `repeated`
  // repeats: the classic test for a zero byte, on their exclusive or.
  static std::uint64_t holds(std::uint64_t word, std::uint64_t repeated) {
    const std::uint64_t x = word ^ repeated;
    return (x - kOnes) & ~x & (kOnes << 7);
  }

  bool usable_;
  std::array<bool, 256> special_{};
  std::array<std::uint64_t, 4> repeated_{};
};

// A piece's lines, and how its formatting ended.
struct Lines {
  std::string bytes;
  result::Result<void> done;
};

}  // namespace

result::Result<void> format_rows(const columnar::RecordBatch& batch, int64_t begin, int64_t end,
                                 const Options& options, uint64_t row, const Encoder& file, std::string& out) {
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
  const uint64_t lines_before_rows = options.header ? 1 : 0;
  // UTF-8 lines are built where they go; others are built aside and encoded.
  std::string aside;
  std::string& line = file.verbatim() ? out : aside;
  std::string value;
  for (int64_t r = begin; r < end; ++r) {
    ++row;
    const std::size_t start = line.size();
    auto fail = [&](std::string_view why, int c) {
      line.resize(start);
      return result::fail("row {}, column `{}`: {}", row, batch.column_name(c), why);
    };
    for (int c = 0; c < batch.num_columns(); ++c) {
      if (c > 0) line.append(options.delimiter);
      ColumnWriter& column = columns[c];
      if (column.text.is_null(r)) {
        line.append(options.null);
        continue;
      }
      std::string_view shown;
      if (column.never_quoted) {
        if (column.always_quoted) line.append(options.quote);
        if (auto done = column.text.append(r, line); !done) return fail(done.error().message, c);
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
        if (auto done = column.text.append(r, value); !done) return fail(done.error().message, c);
        shown = value;
      }
      if (auto field = options.field(shown, column.text_column, row, batch.column_name(c), line); !field) {
        line.resize(start);
        return field;
      }
    }
    if (file.verbatim()) {
      out.append(file.ending());
    } else {
      auto encoded = file.line(aside, row + lines_before_rows, out);
      aside.clear();
      if (!encoded) return encoded;
    }
  }
  return {};
}

result::Result<void> write_file(const std::string& path, const Options& options,
                                const columnar::Schema& schema, const NextBatch& next, in_order::Sharing sharing) {
  auto file = Encoder::create(path, options);
  if (!file) return tl::unexpected(file.error());
  if (options.header) {
    std::string line;
    for (int c = 0; c < schema.num_fields(); ++c) {
      if (c > 0) line.append(options.delimiter);
      const auto& name = schema.field(c)->name();
      if (auto field = options.field(name, /*text_column=*/true, 0, name, line); !field) return field;
    }
    std::string encoded;
    if (auto done = file->line(line, 1, encoded); !done) return done;
    if (auto done = file->write(encoded); !done) return done;
  }

  // Each piece, formatted on a worker, is written by the pool's consumer
  // thread in row order; the first failure stops the pool, and the rows
  // after it are neither read nor formatted any further.
  in_order::Shelf<std::string> shelf;
  std::optional<result::Error> failure;  // the consumer's, read once the rows are shared out
  auto read = in_order::share_rows<Lines>(
      next, sharing,
      [&](const in_order::RowPiece& piece) {
        Lines lines{shelf.take(), {}};
        lines.done = format_rows(*piece.batch, piece.begin, piece.end, options, piece.row, *file, lines.bytes);
        return lines;
      },
      [&](Lines& lines) {
        auto written = file->write(lines.bytes);
        shelf.give_back(std::move(lines.bytes));
        if (!written) failure = written.error();
        else if (!lines.done) failure = lines.done.error();
        return !failure;
      });
  // Rows that failed came before the stream did.
  if (failure) return tl::unexpected(*failure);
  if (!read) return read;
  return file->flush();
}

}  // namespace qel_format_csv
