#pragma once
// How each Arrow column is stored: its Parquet physical type, annotations
// and repetition. The schema is flat: one leaf per Arrow field.
//
//   auto columns = parquet::describe(*schema);  // Result<std::vector<ColumnDescriptor>>
//
// Arrow type -> Parquet:
//   Boolean -> BOOLEAN; Int16 -> INT32 + INT(16, signed); Int32 -> INT32;
//   Int64 -> INT64; Float32 -> FLOAT; Float64 -> DOUBLE;
//   Utf8 -> BYTE_ARRAY + STRING; Binary -> BYTE_ARRAY; Date32 -> INT32 + DATE;
//   Time64(us) -> INT64 + TIME(MICROS, local);
//   Timestamp(us[, zone]) -> INT64 + TIMESTAMP(MICROS, UTC-adjusted when zoned);
//   Decimal128(p, s) -> INT32 (p <= 9), INT64 (p <= 18) or the narrowest
//   FIXED_LEN_BYTE_ARRAY, + DECIMAL(p, s).
// Every other type is refused.

#include <cstdint>
#include <string>
#include <vector>

#include "columnar/type.h"
#include "parquet/metadata.h"
#include "result/result.h"

namespace parquet {

struct ColumnDescriptor {
  std::string name;
  columnar::DataTypePtr arrow_type;
  PhysicalType physical = PhysicalType::Int32;
  int32_t type_length = 0;  // FIXED_LEN_BYTE_ARRAY only
  bool optional = true;     // Arrow's nullable
  SchemaElement element;    // the leaf's schema element
};

/// One descriptor per field; fails with "column `{}` has type {}, which
/// can't be written to Parquet" for a type outside the table above.
[[nodiscard]] result::Result<std::vector<ColumnDescriptor>> describe(const columnar::Schema& schema);

/// The bytes of the narrowest two's complement integer that holds every
/// decimal of `precision` digits.
int32_t decimal_byte_width(int32_t precision);

}  // namespace parquet
