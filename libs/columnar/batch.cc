/*
 * Builds record batches whose columns are checked against a schema, then slices, measures,
 * compares and validates them. make is the gate: it checks column count, types and lengths, and
 * empty goes through it as well. slice skips those checks because it derives its columns from a
 * batch that already holds them. equals and validate walk the columns by index and rely on that
 * agreement.
 */
#include "columnar/batch.h"

#include <algorithm>

#include "columnar/builder.h"

namespace columnar {

result::Result<RecordBatch> RecordBatch::make(SchemaPtr schema, int64_t num_rows,
                                              std::vector<ArrayPtr> columns) {
  if (static_cast<int>(columns.size()) != schema->num_fields())
    return result::fail("a batch of {} columns doesn't fit a schema of {} fields", columns.size(),
                        schema->num_fields());
  for (int i = 0; i < schema->num_fields(); ++i) {
    const auto& field = *schema->field(i);
    // The count check above keeps columns[i] in range, and this null check has to come before the
    // dereferences below.
    if (!columns[i]) return result::fail("column `{}` is missing", field.name());
    if (!columns[i]->type()->equals(*field.type()))
      return result::fail("column `{}` is {}, but the schema says {}", field.name(),
                          columns[i]->type()->to_string(), field.type()->to_string());
    if (columns[i]->length() != num_rows)
      return result::fail("column `{}` has {} rows, expected {}", field.name(),
                          columns[i]->length(), num_rows);
  }
  return RecordBatch(std::move(schema), num_rows, std::move(columns));
}

result::Result<RecordBatch> RecordBatch::empty(SchemaPtr schema) {
  std::vector<ArrayPtr> columns;
  for (const auto& field : schema->fields()) {
    auto builder = make_builder(field->type());
    if (!builder) return tl::unexpected(builder.error());
    columns.push_back((*builder)->finish());
  }
  return make(std::move(schema), 0, std::move(columns));
}

RecordBatch RecordBatch::slice(int64_t offset, int64_t length) const {
  std::vector<ArrayPtr> columns;
  columns.reserve(columns_.size());
  for (const auto& c : columns_) columns.push_back(c->slice(offset, length));
  // The row count follows the clamped range: with 10 rows, offset 8 and length 5 give 2 rows, and
  // offset 12 gives 0. Clamping offset first keeps num_rows_ - offset from going negative.
  offset = std::clamp<int64_t>(offset, 0, num_rows_);
  return RecordBatch(schema_, std::clamp<int64_t>(length, 0, num_rows_ - offset),
                     std::move(columns));
}

std::size_t RecordBatch::buffer_bytes() const {
  std::size_t bytes = 0;
  for (const auto& column : columns_) {
    for (const auto* data = column->data().get(); data; data = data->dictionary.get()) {
      for (const auto& buffer : data->buffers) bytes += buffer.size();
    }
  }
  return bytes;
}

bool RecordBatch::equals(const RecordBatch& other, bool check_metadata) const {
  if (num_rows_ != other.num_rows_ || !schema_->equals(*other.schema_, check_metadata))
    return false;
  // Equal schemas mean equal column counts, since make ties the two, so indexing other.columns_
  // stays in range.
  for (std::size_t i = 0; i < columns_.size(); ++i)
    if (!columns_[i]->equals(*other.columns_[i])) return false;
  return true;
}

result::Result<void> RecordBatch::validate() const {
  for (int i = 0; i < num_columns(); ++i)
    if (auto ok = columns_[i]->validate(); !ok)
      return result::fail("column `{}`: {}", column_name(i), ok.error().message);
  return {};
}

}  // namespace columnar
