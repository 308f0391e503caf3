/*
 * Maps a PostgreSQL result column to the kind its values are read as, and that kind to an Arrow
 * type. Built-in types are known by OID alone, with numeric also depending on its modifier. For
 * other types the caller first asks `needs_catalogue`, fills in the name and enum flag, and then
 * calls `classify`, which accepts enums and refuses the rest. Nothing here talks to the server or
 * keeps state.
 */
#include "plugins/source-postgres/columns.h"

#include <optional>

namespace source_postgres::columns {
namespace {

// Built-in type OIDs (fixed by the server's catalogue, never reassigned).
constexpr Oid kBool = 16, kBytea = 17, kChar = 18, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25,
              kJson = 114, kFloat4 = 700, kFloat8 = 701, kUnknown = 705, kBpchar = 1042, kVarchar = 1043,
              kDate = 1082, kTime = 1083, kTimestamp = 1114, kTimestamptz = 1184, kNumeric = 1700, kUuid = 2950,
              kJsonb = 3802;

std::optional<Kind> builtin_kind(Oid type) {
  switch (type) {
    case kBool: return Kind::Bool;
    case kInt2: return Kind::Int2;
    case kInt4: return Kind::Int4;
    case kInt8: return Kind::Int8;
    case kFloat4: return Kind::Float4;
    case kFloat8: return Kind::Float8;
    // Unknown is the type of a bare literal such as `select 'raw'`.
    case kText: case kVarchar: case kBpchar: case kName: case kUnknown: return Kind::Text;
    case kDate: return Kind::Date;
    case kTime: return Kind::Time;
    case kTimestamp: return Kind::Timestamp;
    case kTimestamptz: return Kind::Timestamptz;
    case kUuid: return Kind::Uuid;
    case kJson: return Kind::Json;
    case kJsonb: return Kind::Jsonb;
    case kBytea: return Kind::Bytea;
    // Enough for `needs_catalogue`; `classify` asks `numeric_col` instead.
    case kNumeric: return Kind::NumericText;  // or Decimal, by the typmod
    default: return std::nullopt;
  }
}

// numeric(p, s) keeps ((p << 16) | s) + 4 in its typmod, s as 16 bits.
Col numeric_col(std::int32_t typmod) {
  // A missing modifier is -1. Without a fixed scale a decimal column can't be declared, so the
  // values stay text.
  if (typmod < 4) return {Kind::NumericText};
  const std::int32_t packed = typmod - 4;
  const std::int32_t precision = packed >> 16;
  // The cast brings back the sign: 0xFFFE is -2. For numeric(10, 2), 655366 - 4 gives precision 10
  // and scale 2.
  const std::int32_t scale = static_cast<std::int16_t>(packed & 0xFFFF);
  // Decimal128 holds at most 38 digits; the server allows more.
  if (precision > 38 || scale < 0 || scale > precision) return {Kind::NumericText};
  return {Kind::Decimal, static_cast<std::uint8_t>(precision), static_cast<std::int8_t>(scale)};
}

}  // namespace

bool needs_catalogue(Oid type) { return !builtin_kind(type).has_value(); }

result::Result<Col> classify(const Column& column) {
  if (auto kind = builtin_kind(column.type)) {
    if (column.type == kNumeric) return numeric_col(column.typmod);
    return Col{*kind};
  }
  // Reached only for types that aren't built in, so the flag can't override a known OID.
  if (column.is_enum) return Col{Kind::Enum};
  return result::fail("column `{}` has type `{}`, which QEL can't read yet; cast it in the query, e.g. `{}::text`",
                      column.name, column.type_name, column.name);
}

columnar::DataTypePtr arrow_type(const Col& col) {
  using columnar::TimeUnit;
  switch (col.kind) {
    case Kind::Bool: return columnar::boolean();
    case Kind::Int2: return columnar::int16();
    case Kind::Int4: return columnar::int32();
    case Kind::Int8: return columnar::int64();
    case Kind::Float4: return columnar::float32();
    case Kind::Float8: return columnar::float64();
    case Kind::Date: return columnar::date32();
    case Kind::Time: return columnar::time64(TimeUnit::Microsecond);
    case Kind::Timestamp: return columnar::timestamp(TimeUnit::Microsecond);
    // The server sends an instant, independent of the session's time zone, so the column is marked
    // UTC; a plain timestamp carries no zone.
    case Kind::Timestamptz: return columnar::timestamp(TimeUnit::Microsecond, "UTC");
    case Kind::Bytea: return columnar::binary();
    case Kind::Decimal: return columnar::decimal128(col.precision, col.scale);
    case Kind::Text: case Kind::Uuid: case Kind::Json: case Kind::Jsonb: case Kind::NumericText: case Kind::Enum:
      return columnar::utf8();
  }
  return columnar::utf8();
}

}  // namespace source_postgres::columns
