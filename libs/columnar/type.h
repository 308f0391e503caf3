#pragma once
// Arrow data types, fields and schemas.
//
// Types are shared, immutable values made by factory functions, as in Arrow
// C++; compare them with `equals`, never by pointer.
//
//   auto schema = columnar::schema({
//       columnar::field("id", columnar::int64(), /*nullable=*/false),
//       columnar::field("at", columnar::timestamp(columnar::TimeUnit::Microsecond, "UTC")),
//   });
//   schema->field(1)->type()->to_string();  // "Timestamp(Microsecond, Some(\"UTC\"))"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace columnar {

enum class TypeId {
  Null,
  Boolean,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Float32,
  Float64,
  Utf8,
  LargeUtf8,
  Binary,
  LargeBinary,
  Date32,
  Date64,
  Time32,
  Time64,
  Timestamp,
  Decimal128,
  Dictionary,
  // Read and carried for peers that send them; qel's own programs don't
  // produce them.
  Float16,
  Duration,
  Interval,
  FixedSizeBinary,
  Decimal256,
};

enum class TimeUnit { Second, Millisecond, Microsecond, Nanosecond };

/// How many ticks of `unit` make one second.
constexpr int64_t per_second(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second: return 1;
    case TimeUnit::Millisecond: return 1000;
    case TimeUnit::Microsecond: return 1000000;
    case TimeUnit::Nanosecond: return 1000000000;
  }
  return 1;
}

/// YearMonth: int32 months. DayTime: int32 days, int32 milliseconds.
/// MonthDayNano: int32 months, int32 days, int64 nanoseconds.
enum class IntervalUnit { YearMonth, DayTime, MonthDayNano };

class DataType;
using DataTypePtr = std::shared_ptr<const DataType>;

class DataType {
 public:
  TypeId id() const { return id_; }
  /// Time32, Time64, Timestamp and Duration only.
  TimeUnit unit() const { return unit_; }
  /// Interval only.
  IntervalUnit interval_unit() const { return interval_unit_; }
  /// Timestamp only; absent for a wall-clock timestamp.
  const std::optional<std::string>& timezone() const { return timezone_; }
  /// Decimal128 and Decimal256 only.
  int32_t precision() const { return precision_; }
  int32_t scale() const { return scale_; }
  /// Dictionary only: the integer type of the indices and the type of the values.
  const DataTypePtr& index_type() const { return index_type_; }
  const DataTypePtr& value_type() const { return value_type_; }
  bool ordered() const { return ordered_; }

  /// Bytes per value of a fixed-width type (0 for Null, Boolean, variable
  /// width and Dictionary, whose width is that of its indices).
  int byte_width() const;
  /// The alignment the values need to be read in place.
  int value_alignment() const;
  bool is_integer() const;
  bool is_signed_integer() const;
  /// Utf8, LargeUtf8, Binary, LargeBinary.
  bool is_binary_like() const;
  /// LargeUtf8, LargeBinary: 64-bit offsets.
  bool has_large_offsets() const;

  /// The display text, in the form of Rust arrow's `Debug` (e.g. "Int64",
  /// "Timestamp(Microsecond, None)", "Decimal128(38, 10)"). Stored in schema
  /// snapshots and compared across runs: never change it.
  std::string to_string() const;

  bool equals(const DataType& other) const;
  friend bool operator==(const DataType& a, const DataType& b) { return a.equals(b); }

 private:
  friend DataTypePtr make_type(TypeId);
  friend DataTypePtr time32(TimeUnit);
  friend DataTypePtr time64(TimeUnit);
  friend DataTypePtr timestamp(TimeUnit, std::optional<std::string>);
  friend DataTypePtr decimal128(int32_t, int32_t);
  friend DataTypePtr dictionary(DataTypePtr, DataTypePtr, bool);
  friend DataTypePtr duration(TimeUnit);
  friend DataTypePtr interval(IntervalUnit);
  friend DataTypePtr fixed_size_binary(int32_t);
  friend DataTypePtr decimal256(int32_t, int32_t);
  explicit DataType(TypeId id) : id_(id) {}

  TypeId id_;
  TimeUnit unit_ = TimeUnit::Second;
  IntervalUnit interval_unit_ = IntervalUnit::YearMonth;
  int32_t width_ = 0;  // FixedSizeBinary
  std::optional<std::string> timezone_;
  int32_t precision_ = 0;
  int32_t scale_ = 0;
  DataTypePtr index_type_;
  DataTypePtr value_type_;
  bool ordered_ = false;
};

DataTypePtr null();
DataTypePtr boolean();
DataTypePtr int8();
DataTypePtr int16();
DataTypePtr int32();
DataTypePtr int64();
DataTypePtr uint8();
DataTypePtr uint16();
DataTypePtr uint32();
DataTypePtr uint64();
DataTypePtr float32();
DataTypePtr float64();
DataTypePtr utf8();
DataTypePtr large_utf8();
DataTypePtr binary();
DataTypePtr large_binary();
DataTypePtr date32();
DataTypePtr date64();
/// Second or Millisecond; other units are a caller's bug (checked by the IPC reader).
DataTypePtr time32(TimeUnit unit);
/// Microsecond or Nanosecond.
DataTypePtr time64(TimeUnit unit);
DataTypePtr timestamp(TimeUnit unit, std::optional<std::string> timezone = std::nullopt);
/// Precision 1 to 38, scale up to the precision (checked by the IPC reader).
DataTypePtr decimal128(int32_t precision, int32_t scale);
/// `index_type` is an integer type; `value_type` Utf8, LargeUtf8, Binary or
/// LargeBinary (the only dictionaries arrays accept).
DataTypePtr dictionary(DataTypePtr index_type, DataTypePtr value_type, bool ordered = false);
/// IEEE half floats, carried as their 16 bits.
DataTypePtr float16();
DataTypePtr duration(TimeUnit unit);
DataTypePtr interval(IntervalUnit unit);
/// `byte_width` bytes per value, at least 1 (checked by the IPC reader).
DataTypePtr fixed_size_binary(int32_t byte_width);
/// Precision 1 to 76; 32-byte little-endian two's complement values.
DataTypePtr decimal256(int32_t precision, int32_t scale);
/// The parameter-free type of `id` (Null, Boolean, the integers and
/// floats, the strings and binaries, Date32 and Date64).
DataTypePtr make_type(TypeId id);

/// "Second", "Millisecond", "Microsecond", "Nanosecond".
const char* to_string(TimeUnit unit);
/// "YearMonth", "DayTime", "MonthDayNano".
const char* to_string(IntervalUnit unit);

/// Ordered key/value pairs, as Arrow's custom metadata.
using KeyValueMetadata = std::vector<std::pair<std::string, std::string>>;

class Field {
 public:
  Field(std::string name, DataTypePtr type, bool nullable = true, KeyValueMetadata metadata = {})
      : name_(std::move(name)), type_(std::move(type)), nullable_(nullable),
        metadata_(std::move(metadata)) {}

  const std::string& name() const { return name_; }
  const DataTypePtr& type() const { return type_; }
  bool nullable() const { return nullable_; }
  const KeyValueMetadata& metadata() const { return metadata_; }

  bool equals(const Field& other, bool check_metadata = false) const;

 private:
  std::string name_;
  DataTypePtr type_;
  bool nullable_;
  KeyValueMetadata metadata_;
};
using FieldPtr = std::shared_ptr<const Field>;

FieldPtr field(std::string name, DataTypePtr type, bool nullable = true,
               KeyValueMetadata metadata = {});

class Schema {
 public:
  explicit Schema(std::vector<FieldPtr> fields, KeyValueMetadata metadata = {})
      : fields_(std::move(fields)), metadata_(std::move(metadata)) {}

  int num_fields() const { return static_cast<int>(fields_.size()); }
  const FieldPtr& field(int i) const { return fields_[i]; }
  const std::vector<FieldPtr>& fields() const { return fields_; }
  const KeyValueMetadata& metadata() const { return metadata_; }
  /// Index of the first field named `name`, or -1.
  int field_index(std::string_view name) const;

  bool equals(const Schema& other, bool check_metadata = false) const;

 private:
  std::vector<FieldPtr> fields_;
  KeyValueMetadata metadata_;
};
using SchemaPtr = std::shared_ptr<const Schema>;

SchemaPtr schema(std::vector<FieldPtr> fields, KeyValueMetadata metadata = {});

}  // namespace columnar
