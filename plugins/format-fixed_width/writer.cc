#include "plugins/format-fixed_width/writer.h"

#include <fmt/format.h>

#include "encoding/text_file.h"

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

// Encodes one record (data row `row`, or the header for 0) and queues it
// for the file.
result::Result<void> put(encoding::TextFile& file, const std::string& record, uint64_t row) {
  if (!file.append(record)) {
    return result::fail("{} has characters that {} can't represent",
                        row == 0 ? std::string("the header") : fmt::format("row {}", row),
                        encoding::name(file.encoding()));
  }
  return file.spill();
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
                                std::vector<std::string>& warnings) {
  // 1 MiB: a few large writes instead of many of 8 KB; memory stays flat.
  auto file = encoding::TextFile::create(path, settings.encoding, std::size_t{1} << 20);
  if (!file) return tl::unexpected(file.error());
  std::string record;
  if (settings.header) {
    for (const auto& c : columns) header_cell(c.column.header, c.column.width, record);
    record.append(settings.line_ending);
    if (auto done = put(*file, record, 0); !done) return done;
  }

  std::vector<bool> warned(columns.size(), false);
  std::vector<display::ColumnText> texts;
  std::string value;
  std::string scratch;
  std::vector<std::pair<const columnar::StringArray*, const columnar::LargeStringArray*>> strings;
  uint64_t row = 0;
  for (;;) {
    auto batch = next();
    if (!batch) return tl::unexpected(batch.error());
    if (!*batch) break;
    const columnar::RecordBatch& rows = **batch;
    texts.clear();
    strings.clear();
    for (const auto& c : columns) {
      const auto& array = rows.column(c.field);
      auto text = display::ColumnText::make(array, c.forms);
      if (!text) return tl::unexpected(text.error());
      texts.push_back(std::move(*text));
      // Text is shown as it stands: read in place, not copied first.
      const auto id = array->type()->id();
      strings.push_back({id == TypeId::Utf8 ? static_cast<const columnar::StringArray*>(array.get()) : nullptr,
                         id == TypeId::LargeUtf8 ? static_cast<const columnar::LargeStringArray*>(array.get())
                                                 : nullptr});
    }
    for (int64_t r = 0; r < rows.num_rows(); ++r) {
      ++row;
      record.clear();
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
          if (!texts[i].append(r, value)) {
            return result::fail("row {}, column `{}`: can't format the value", row, c.column.name);
          }
          shown = value;
        }
        if (c.whole_seconds && !warned[i]) {
          const auto& stamps = static_cast<const columnar::TimestampArray&>(*rows.column(c.field));
          if (stamps.value(r) % c.ticks_per_second != 0) {
            warned[i] = true;
            warnings.push_back(fmt::format(
                "column `{}`: fractions of a second were dropped, since the default timestamp form has whole "
                "seconds; give the column a `date_format` such as \"%Y-%m-%d %H:%M:%S%.6f\" to keep them",
                c.column.name));
          }
        }
        auto done = c.layout.kind == Kind::Text
                        ? text_cell(shown, c.column, c.layout, settings.line_breaks, record, scratch)
                        : number_cell(shown, c.column.width, c.layout, record);
        if (!done) return result::fail("row {}, column `{}`: {}", row, c.column.name, done.error().message);
      }
      record.append(settings.line_ending);
      if (auto done = put(*file, record, row); !done) return done;
    }
  }
  return file->flush();
}

}  // namespace qel_format_fixed_width
