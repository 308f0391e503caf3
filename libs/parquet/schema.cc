/*
 * Maps a columnar schema to one Parquet column descriptor per field, in field order. `describe`
 * copies the name, type and nullability, lets `map_type` choose the physical type and annotations,
 * and then completes the schema element from the result. The first field whose type has no mapping
 * fails the whole call, so no partial list is returned. The root schema element is not made here.
 */
#include "parquet/schema.h"

namespace parquet {
namespace {

using columnar::TimeUnit;
using columnar::TypeId;
using Kind = LogicalType::Kind;

// Fills in the physical type and annotations of `arrow`, or returns false.
bool map_type(const columnar::DataType& arrow, ColumnDescriptor& c) {
  auto& e = c.element;
  // Returns true so that a case can set the types and report success in one statement.
  const auto set = [&](PhysicalType physical, Kind kind = Kind::None) {
    c.physical = physical;
    e.logical_type.kind = kind;
    return true;
  };
  switch (arrow.id()) {
    case TypeId::Boolean:
      return set(PhysicalType::Boolean);
    // Parquet has no 16-bit physical type, so the values widen to Int32 and the annotations keep
    // the original width.
    case TypeId::Int16:
      e.logical_type.bit_width = 16;
      e.converted_type = ConvertedType::Int16;
      return set(PhysicalType::Int32, Kind::Integer);
    case TypeId::Int32:
      return set(PhysicalType::Int32);
    case TypeId::Int64:
      return set(PhysicalType::Int64);
    case TypeId::Float32:
      return set(PhysicalType::Float);
    case TypeId::Float64:
      return set(PhysicalType::Double);
    case TypeId::Utf8:
      e.converted_type = ConvertedType::Utf8;
      return set(PhysicalType::ByteArray, Kind::String);
    // Stored like Utf8 but without an annotation, so readers don't take the bytes for text.
    case TypeId::Binary:
      return set(PhysicalType::ByteArray);
    case TypeId::Date32:
      e.converted_type = ConvertedType::Date;
      return set(PhysicalType::Int32, Kind::Date);
    case TypeId::Time64:
      if (arrow.unit() != TimeUnit::Microsecond) return false;
      // TIME_MICROS stands for a UTC-adjusted time, so a local time of day
      // carries no legacy annotation.
      e.logical_type.adjusted_to_utc = false;
      return set(PhysicalType::Int64, Kind::Time);
    case TypeId::Timestamp:
      if (arrow.unit() != TimeUnit::Microsecond) return false;
      // Arrow keeps zoned timestamps as UTC instants, whatever the zone;
      // a timestamp without one is a wall-clock time.
      e.logical_type.adjusted_to_utc = arrow.timezone().has_value() && !arrow.timezone()->empty();
      // The legacy TIMESTAMP_MICROS also implies UTC, so a wall-clock timestamp gets the logical
      // type alone.
      if (e.logical_type.adjusted_to_utc) e.converted_type = ConvertedType::TimestampMicros;
      return set(PhysicalType::Int64, Kind::Timestamp);
    case TypeId::Decimal128: {
      e.logical_type.precision = arrow.precision();
      e.logical_type.scale = arrow.scale();
      e.precision = arrow.precision();
      e.scale = arrow.scale();
      e.converted_type = ConvertedType::Decimal;
      // Nine digits stay below 2^31 and eighteen below 2^63, so these precisions fit plain
      // integers; from 19 on the values take fixed-length bytes.
      if (arrow.precision() <= 9) return set(PhysicalType::Int32, Kind::Decimal);
      if (arrow.precision() <= 18) return set(PhysicalType::Int64, Kind::Decimal);
      c.type_length = decimal_byte_width(arrow.precision());
      e.type_length = c.type_length;
      return set(PhysicalType::FixedLenByteArray, Kind::Decimal);
    }
    default:
      return false;
  }
}

}  // namespace

int32_t decimal_byte_width(int32_t precision) {
  // The largest magnitude, 10^p - 1, must fit in 8n - 1 bits; p <= 38 keeps
  // 10^p within 128 bits.
  unsigned __int128 limit = 1;
  for (int32_t i = 0; i < precision; ++i) limit *= 10;
  // Finds the fewest bytes whose signed range holds the limit. Precision 19 takes 9 bytes, since
  // 10^19 is above 2^63 but below 2^71; precision 38 takes all 16.
  int32_t n = 1;
  while (n < 16 && (static_cast<unsigned __int128>(1) << (8 * n - 1)) < limit) ++n;
  return n;
}

result::Result<std::vector<ColumnDescriptor>> describe(const columnar::Schema& schema) {
  std::vector<ColumnDescriptor> columns;
  columns.reserve(schema.num_fields());
  for (const auto& field : schema.fields()) {
    ColumnDescriptor c;
    c.name = field->name();
    c.arrow_type = field->type();
    c.optional = field->nullable();
    if (!map_type(*field->type(), c)) {
      return result::fail("column `{}` has type {}, which can't be written to Parquet", field->name(),
                          field->type()->to_string());
    }
    // Must follow `map_type`, which sets `physical`; the element's own type is still unset until
    // here.
    c.element.type = c.physical;
    c.element.repetition = c.optional ? Repetition::Optional : Repetition::Required;
    c.element.name = c.name;
    columns.push_back(std::move(c));
  }
  return columns;
}

}  // namespace parquet
