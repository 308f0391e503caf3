#include "plugins/format-fixed_width/writer.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "encoding/text_file.h"
#include "in_order/row_pieces.h"
#include "in_order/shelf.h"

namespace qel_format_fixed_width {
namespace {

using columnar::TimeUnit;
using columnar::TypeId;

std::shared_ptr<const display::DatePattern> pattern(std::string_view text) {
  // Checked when the layout was read, or one of the fixed forms below.
  return std::make_shared<const display::DatePattern>(*display::DatePattern::parse(text));
}

// Fixed layouts expect timestamps of one length: whole seconds, and the
// offset for a zone.
const display::Style& default_forms() {
  static const display::Style forms{.timestamp = pattern("%Y-%m-%d %H:%M:%S"),
                                        .zoned_timestamp = pattern("%Y-%m-%d %H:%M:%S%:z")};
  return forms;
}

// Encodes the header record and queues it for the file.
result::Result<void> put_header(encoding::TextFile& file, const std::string& record) {
  if (!file.append(record)) {
    return result::fail("the header has characters that {} can't represent", encoding::name(file.encoding()));
  }
  return file.spill();
}

// A piece's records in the file's encoding, the columns whose timestamps
// first dropped a fraction in it (in the order seen), and how it ended.
struct Records {
  std::string bytes;
  std::vector<std::size_t> fractions;
  result::Result<void> done;
};

// Appends the records of `piece` to `out.bytes`, up to the first failure,
// which leaves the records before it.
void render(const in_order::RowPiece& piece, const std::vector<BoundColumn>& columns, const Settings& settings, Records& out) {
  const columnar::RecordBatch& rows = *piece.batch;
  std::vector<display::ColumnText> texts;
  std::vector<std::pair<const columnar::StringArray*, const columnar::LargeStringArray*>> strings;
  texts.reserve(columns.size());
  strings.reserve(columns.size());
  for (const auto& c : columns) {
    const auto& array = rows.column(c.field);
    auto text = display::ColumnText::make(array, c.forms);
    if (!text) {
      out.done = tl::unexpected(text.error());
      return;
    }
    texts.push_back(std::move(*text));
    // Text is shown as it stands: read in place, not copied first.
    const auto id = array->type()->id();
    strings.push_back({id == TypeId::Utf8 ? static_cast<const columnar::StringArray*>(array.get()) : nullptr,
                       id == TypeId::LargeUtf8 ? static_cast<const columnar::LargeStringArray*>(array.get())
                                               : nullptr});
  }
  std::vector<bool> warned(columns.size(), false);
  // UTF-8 records are built where they go; others are built aside and encoded.
  const bool verbatim = settings.encoding == encoding::Encoding::Utf8;
  std::string aside;
  std::string& record = verbatim ? out.bytes : aside;
  std::string value;
  std::string scratch;
  uint64_t row = piece.row;
  for (int64_t r = piece.begin; r < piece.end; ++r) {
    ++row;
    const std::size_t start = record.size();
    const auto fail = [&](std::string_view why, const BoundColumn& c) {
      record.resize(start);
      out.done = result::fail("row {}, column `{}`: {}", row, c.column.name, why);
    };
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const BoundColumn& c = columns[i];
      if (texts[i].is_null(r)) {
        fill(record, c.null_fill, c.column.width);
        continue;
      }
      std::string_view shown;
      if (strings[i].first) {
        shown = strings[i].first->value(r);
      } else if (strings[i].second) {
        shown = strings[i].second->value(r);
      } else {
        value.clear();
        if (!texts[i].append(r, value)) return fail("can't format the value", c);
        shown = value;
      }
      if (c.whole_seconds && !warned[i]) {
        const auto& stamps = static_cast<const columnar::TimestampArray&>(*rows.column(c.field));
        if (stamps.value(r) % c.ticks_per_second != 0) {
          warned[i] = true;
          out.fractions.push_back(i);
        }
      }
      auto done = c.layout.kind == Kind::Text
                      ? text_cell(shown, c.column, c.layout, settings.line_breaks, record, scratch)
                      : number_cell(shown, c.column.width, c.layout, record);
      if (!done) return fail(done.error().message, c);
    }
    record.append(settings.line_ending);
    if (!verbatim) {
      const std::size_t mark = out.bytes.size();
      if (!encoding::encode(settings.encoding, aside, out.bytes)) {
        out.bytes.resize(mark);
        out.done = result::fail("row {} has characters that {} can't represent", row, encoding::name(settings.encoding));
        return;
      }
      aside.clear();
    }
  }
}

}  // namespace

result::Result<std::vector<BoundColumn>> bind(std::vector<Column> columns, const columnar::Schema& schema) {
  std::vector<BoundColumn> bound;
  bound.reserve(columns.size());
  for (auto& column : columns) {
    int field = -1;
    for (int f = 0; f < schema.num_fields(); ++f) {
      if (schema.field(f)->name() == column.name) {
        field = f;
        break;
      }
    }
    if (field < 0) {
      std::string names;
      for (int f = 0; f < schema.num_fields(); ++f) names.append(f ? ", " : "").append(schema.field(f)->name());
      return result::fail("column `{}` isn't in the result set (it has: {})", column.name, names);
    }
    const auto& type = *schema.field(field)->type();
    auto layout = column.layout(type);
    if (!layout) return tl::unexpected(layout.error());
    BoundColumn b{std::move(column), std::move(*layout), field, {}, {}, false, 1};
    b.null_fill = b.column.null_fill.value_or(b.layout.pad);
    if (b.column.date_format) {
      const auto form = pattern(*b.column.date_format);
      b.forms = {.date = form, .date_time = form, .time = form, .timestamp = form, .zoned_timestamp = form};
    } else {
      b.forms = default_forms();
      if (type.id() == TypeId::Timestamp) {
        b.whole_seconds = type.unit() != TimeUnit::Second;
        b.ticks_per_second = columnar::per_second(type.unit());
      }
    }
    bound.push_back(std::move(b));
  }
  return bound;
}

result::Result<void> write_file(const std::string& path, const Settings& settings,
                                const std::vector<BoundColumn>& columns, const NextBatch& next,
                                std::vector<std::string>& warnings, in_order::Sharing sharing) {
  // 1 MiB: a few large writes instead of many of 8 KB; memory stays flat.
  auto file = encoding::TextFile::create(path, settings.encoding, std::size_t{1} << 20);
  if (!file) return tl::unexpected(file.error());
  if (settings.header) {
    std::string record;
    for (const auto& c : columns) header_cell(c.column.header, c.column.width, record);
    record.append(settings.line_ending);
    if (auto done = put_header(*file, record); !done) return done;
  }

  // Each piece, rendered on a worker, is written by the pool's consumer
  // thread in row order; the first failure stops the pool, and the rows
  // after it are neither read nor rendered any further.
  in_order::Shelf<std::string> shelf;
  std::vector<bool> warned(columns.size(), false);
  std::optional<result::Error> failure;  // the consumer's, read once the rows are shared out
  auto read = in_order::share_rows<Records>(
      next, sharing,
      [&](const in_order::RowPiece& piece) {
        Records records{shelf.take(), {}, {}};
        render(piece, columns, settings, records);
        return records;
      },
      [&](Records& records) {
        auto written = file->write(records.bytes);
        shelf.give_back(std::move(records.bytes));
        // The first fraction dropped of each column, in row order.
        for (const std::size_t i : records.fractions) {
          if (warned[i]) continue;
          warned[i] = true;
          warnings.push_back(fmt::format(
              "column `{}`: fractions of a second were dropped, since the default timestamp form has whole "
              "seconds; give the column a `date_format` such as \"%Y-%m-%d %H:%M:%S%.6f\" to keep them",
              columns[i].column.name));
        }
        if (!written) failure = written.error();
        else if (!records.done) failure = records.done.error();
        return !failure;
      });
  // Rows that failed came before the stream did.
  if (failure) return tl::unexpected(*failure);
  if (!read) return read;
  return file->flush();
}

}  // namespace qel_format_fixed_width
