#pragma once
// A record batch: a schema and one equally long array per field. Copies are
// cheap (shared schema and arrays) and never deep.
//
//   auto batch = columnar::RecordBatch::make(schema, rows, {ids, names});
//   if (!batch) return tl::unexpected(batch.error());
//   auto first_ten = batch->slice(0, 10);

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "columnar/array.h"
#include "columnar/type.h"
#include "result/result.h"

namespace columnar {

class RecordBatch {
 public:
  /// Fails when the column count, a column's type or its length doesn't
  /// match the schema and `num_rows`.
  [[nodiscard]] static result::Result<RecordBatch> make(SchemaPtr schema, int64_t num_rows,
                                                        std::vector<ArrayPtr> columns);
  /// No rows, and an empty column of each field's type: how a result that
  /// holds no row still tells its columns.
  [[nodiscard]] static result::Result<RecordBatch> empty(SchemaPtr schema);

  const SchemaPtr& schema() const { return schema_; }
  int64_t num_rows() const { return num_rows_; }
  int num_columns() const { return static_cast<int>(columns_.size()); }
  const ArrayPtr& column(int i) const { return columns_[i]; }
  const std::vector<ArrayPtr>& columns() const { return columns_; }
  const std::string& column_name(int i) const { return schema_->field(i)->name(); }

  /// The rows [offset, offset + length), clamped; shares the buffers.
  RecordBatch slice(int64_t offset, int64_t length) const;
  /// The bytes of the buffers behind the columns, dictionaries included:
  /// what writers size their work by. A slice counts the whole buffers it
  /// shares.
  std::size_t buffer_bytes() const;

  /// Same schema (names, types, nullability) and equal columns.
  bool equals(const RecordBatch& other, bool check_metadata = false) const;
  /// Runs `Array::validate` on every column.
  [[nodiscard]] result::Result<void> validate() const;

 private:
  RecordBatch(SchemaPtr schema, int64_t num_rows, std::vector<ArrayPtr> columns)
      : schema_(std::move(schema)), num_rows_(num_rows), columns_(std::move(columns)) {}

  SchemaPtr schema_;
  int64_t num_rows_ = 0;
  std::vector<ArrayPtr> columns_;
};

}  // namespace columnar
