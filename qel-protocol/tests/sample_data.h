/*
 * Builds columnar test batches in which a cell depends on its column position and its absolute row
 * number, so batches made separately join into one continuous table. A caller gets a schema from
 * sample_schema and passes it to sample_batch, which makes one array per schema field through
 * sample_column. Types and values are chosen by two separate switches over the same column % 10,
 * and these must be changed together. Nothing is kept between calls; the caller tracks the row
 * offset.
 */
#pragma once
// Deterministic record batches of mixed column types, shared by the test
// source plugin, the protocol tests and the benchmarks. Column i of row r
// holds a value computed from (i % 10, r), so any reader can check it.

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "columnar/batch.h"
#include "columnar/builder.h"
#include "columnar/type.h"

namespace qel_protocol::testing {

// The pattern repeats every ten columns: column 12 gets the type of column 2, utf8. A type changed
// here without its builder in sample_column makes the schema disagree with the arrays.
inline columnar::DataTypePtr sample_type(int column) {
  switch (column % 10) {
    case 0: return columnar::int64();
    case 1: return columnar::float64();
    case 2: return columnar::utf8();
    case 3: return columnar::boolean();
    case 4: return columnar::int32();
    case 5: return columnar::timestamp(columnar::TimeUnit::Microsecond, "UTC");
    case 6: return columnar::date32();
    case 7: return columnar::decimal128(18, 2);
    case 8: return columnar::utf8();
    default: return columnar::uint64();
  }
}

inline columnar::SchemaPtr sample_schema(int columns) {
  std::vector<columnar::FieldPtr> fields;
  for (int c = 0; c < columns; ++c) fields.push_back(columnar::field(fmt::format("c{}", c), sample_type(c)));
  return columnar::schema(std::move(fields));
}

// Rows are absolute, so first_row 100 with rows 3 covers rows 100, 101 and 102. Zero rows give an
// empty array.
inline columnar::ArrayPtr sample_column(int column, std::int64_t first_row, std::int64_t rows) {
  const std::int64_t end = first_row + rows;
  switch (column % 10) {
    case 0: {
      columnar::Int64Builder b;
      b.reserve(rows);
      for (auto r = first_row; r < end; ++r) b.append(r);
      return b.finish();
    }
    case 1: {
      columnar::DoubleBuilder b;
      b.reserve(rows);
      // Quarters have an exact binary form, so a reader can compare with ==; row 3 holds 0.75.
      for (auto r = first_row; r < end; ++r) b.append(static_cast<double>(r) * 0.25);
      return b.finish();
    }
    case 2: {
      columnar::StringBuilder b;
      b.reserve(rows);
      for (auto r = first_row; r < end; ++r) b.append("row " + std::to_string(r));
      return b.finish();
    }
    case 3: {
      columnar::BooleanBuilder b;
      b.reserve(rows);
      for (auto r = first_row; r < end; ++r) b.append(r % 3 == 0);
      return b.finish();
    }
    case 4: {
      columnar::Int32Builder b;
      b.reserve(rows);
      for (auto r = first_row; r < end; ++r) {
        // Row 0 is already null, so even a one-row batch exercises nulls.
        if (r % 7 == 0) {
          b.append_null();
        } else {
          b.append(static_cast<std::int32_t>(r % 1000));
        }
      }
      return b.finish();
    }
    case 5: {
      // The unit and time zone belong to the type, so the builder takes the same type as the
      // schema.
      columnar::TimestampBuilder b(sample_type(5));
      b.reserve(rows);
      // Rows are one second apart, counted in microseconds.
      for (auto r = first_row; r < end; ++r) b.append(1'700'000'000'000'000 + r * 1'000'000);
      return b.finish();
    }
    case 6: {
      columnar::Date32Builder b;
      b.reserve(rows);
      for (auto r = first_row; r < end; ++r) b.append(static_cast<std::int32_t>(19000 + r % 365));
      return b.finish();
    }
    case 7: {
      columnar::Decimal128Builder b(sample_type(7));
      b.reserve(rows);
      // This is the unscaled value: row 3 stores 375, which reads as 3.75 at scale 2.
      for (auto r = first_row; r < end; ++r) b.append(columnar::Decimal128(static_cast<__int128>(r) * 125));
      return b.finish();
    }
    case 8: {
      columnar::StringBuilder b;
      b.reserve(rows);
      for (auto r = first_row; r < end; ++r) {
        if (r % 5 == 0) {
          b.append_null();
        } else {
          b.append("name_" + std::to_string(r % 100));
        }
      }
      return b.finish();
    }
    default: {
      columnar::UInt64Builder b;
      b.reserve(rows);
      // The square is computed in signed 64 bits before the cast, so r may not exceed 3037000499.
      for (auto r = first_row; r < end; ++r) b.append(static_cast<std::uint64_t>(r * r));
      return b.finish();
    }
  }
}

/// Rows [first_row, first_row + rows) of `columns` sample columns.
inline columnar::RecordBatch sample_batch(const columnar::SchemaPtr& schema, std::int64_t first_row,
                                          std::int64_t rows) {
  std::vector<columnar::ArrayPtr> arrays;
  // Only the field count is read from the schema; array types follow from position, so the schema
  // must match sample_schema's pattern.
  for (int c = 0; c < schema->num_fields(); ++c) arrays.push_back(sample_column(c, first_row, rows));
  return *columnar::RecordBatch::make(schema, rows, std::move(arrays));
}

}  // namespace qel_protocol::testing
