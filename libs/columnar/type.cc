/*
 * Implements construction, description and comparison of data types, fields and schemas. One class
 * represents every type: an id plus parameter members, of which only those belonging to the id
 * mean anything, so most methods here branch on the id first. Parameter-free types come from
 * shared per-id instances, while parameterised factories allocate a new object on each call, which
 * is why comparison goes by content. Schema comparison calls field comparison, which calls type
 * comparison, and that recurses for dictionaries.
 */
#include "columnar/type.h"

#include <fmt/core.h>

namespace columnar {

// The constructor is private, so `make_shared` could not call it and this friend uses `new`. Only
// the id is set: a parameterised id would keep default parameters, and a Dictionary would have
// null child types.
DataTypePtr make_type(TypeId id) { return DataTypePtr(new DataType(id)); }

namespace {

// Each id gets its own instantiation and so its own static, created on first use; the language
// makes that initialisation thread-safe. The factories below return copies of this pointer, not of
// the type.
template <TypeId kId>
const DataTypePtr& singleton() {
  static const DataTypePtr type = make_type(kId);
  return type;
}

// Escapes only double quotes and backslashes, so a"b becomes "a\"b". Other characters, control
// characters included, pass through as they are.
std::string debug_quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

}  // namespace

DataTypePtr null() { return singleton<TypeId::Null>(); }
DataTypePtr boolean() { return singleton<TypeId::Boolean>(); }
DataTypePtr int8() { return singleton<TypeId::Int8>(); }
DataTypePtr int16() { return singleton<TypeId::Int16>(); }
DataTypePtr int32() { return singleton<TypeId::Int32>(); }
DataTypePtr int64() { return singleton<TypeId::Int64>(); }
DataTypePtr uint8() { return singleton<TypeId::UInt8>(); }
DataTypePtr uint16() { return singleton<TypeId::UInt16>(); }
DataTypePtr uint32() { return singleton<TypeId::UInt32>(); }
DataTypePtr uint64() { return singleton<TypeId::UInt64>(); }
DataTypePtr float32() { return singleton<TypeId::Float32>(); }
DataTypePtr float64() { return singleton<TypeId::Float64>(); }
DataTypePtr utf8() { return singleton<TypeId::Utf8>(); }
DataTypePtr large_utf8() { return singleton<TypeId::LargeUtf8>(); }
DataTypePtr binary() { return singleton<TypeId::Binary>(); }
DataTypePtr large_binary() { return singleton<TypeId::LargeBinary>(); }
DataTypePtr date32() { return singleton<TypeId::Date32>(); }
DataTypePtr date64() { return singleton<TypeId::Date64>(); }

DataTypePtr float16() { return singleton<TypeId::Float16>(); }

// Parameters are set while the object is still mutable; once wrapped as a pointer to const it can
// be shared without changing. The other parameterised factories follow the same pattern.
DataTypePtr duration(TimeUnit unit) {
  auto t = new DataType(TypeId::Duration);
  t->unit_ = unit;
  return DataTypePtr(t);
}

DataTypePtr interval(IntervalUnit unit) {
  auto t = new DataType(TypeId::Interval);
  t->interval_unit_ = unit;
  return DataTypePtr(t);
}

// The width is stored as given and later returned unchanged by `byte_width`.
DataTypePtr fixed_size_binary(int32_t byte_width) {
  auto t = new DataType(TypeId::FixedSizeBinary);
  t->width_ = byte_width;
  return DataTypePtr(t);
}

DataTypePtr decimal256(int32_t precision, int32_t scale) {
  auto t = new DataType(TypeId::Decimal256);
  t->precision_ = precision;
  t->scale_ = scale;
  return DataTypePtr(t);
}

DataTypePtr time32(TimeUnit unit) {
  auto t = new DataType(TypeId::Time32);
  t->unit_ = unit;
  return DataTypePtr(t);
}

DataTypePtr time64(TimeUnit unit) {
  auto t = new DataType(TypeId::Time64);
  t->unit_ = unit;
  return DataTypePtr(t);
}

// An absent timezone and an empty one are different types: they compare unequal and print as None
// and Some("").
DataTypePtr timestamp(TimeUnit unit, std::optional<std::string> timezone) {
  auto t = new DataType(TypeId::Timestamp);
  t->unit_ = unit;
  t->timezone_ = std::move(timezone);
  return DataTypePtr(t);
}

DataTypePtr decimal128(int32_t precision, int32_t scale) {
  auto t = new DataType(TypeId::Decimal128);
  t->precision_ = precision;
  t->scale_ = scale;
  return DataTypePtr(t);
}

// Both child types must be non-null, because `to_string` and `equals` dereference them.
DataTypePtr dictionary(DataTypePtr index_type, DataTypePtr value_type, bool ordered) {
  auto t = new DataType(TypeId::Dictionary);
  t->index_type_ = std::move(index_type);
  t->value_type_ = std::move(value_type);
  t->ordered_ = ordered;
  return DataTypePtr(t);
}

// These names become part of the text of `DataType::to_string`, so changing one changes that text
// too. The "?" is reached only by a value outside the enumerators.
const char* to_string(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second: return "Second";
    case TimeUnit::Millisecond: return "Millisecond";
    case TimeUnit::Microsecond: return "Microsecond";
    case TimeUnit::Nanosecond: return "Nanosecond";
  }
  return "?";
}

const char* to_string(IntervalUnit unit) {
  switch (unit) {
    case IntervalUnit::YearMonth: return "YearMonth";
    case IntervalUnit::DayTime: return "DayTime";
    case IntervalUnit::MonthDayNano: return "MonthDayNano";
  }
  return "?";
}

int DataType::byte_width() const {
  switch (id_) {
    case TypeId::Float16: return 2;
    case TypeId::Duration: return 8;
    case TypeId::Interval:
      // One int32, two int32s, or two int32s and an int64.
      return interval_unit_ == IntervalUnit::YearMonth ? 4
             : interval_unit_ == IntervalUnit::DayTime ? 8
                                                       : 16;
    case TypeId::FixedSizeBinary: return width_;
    case TypeId::Decimal256: return 32;
    case TypeId::Int8:
    case TypeId::UInt8: return 1;
    case TypeId::Int16:
    case TypeId::UInt16: return 2;
    case TypeId::Int32:
    case TypeId::UInt32:
    case TypeId::Float32:
    case TypeId::Date32:
    case TypeId::Time32: return 4;
    case TypeId::Int64:
    case TypeId::UInt64:
    case TypeId::Float64:
    case TypeId::Date64:
    case TypeId::Time64:
    case TypeId::Timestamp: return 8;
    case TypeId::Decimal128: return 16;
    // A new fixed-width id must get its own case above, or it would report 0 here.
    default: return 0;
  }
}

// Uses the width, capped at 8, so 16-byte and 32-byte values need 8. Types of width 0 give 1; for
// a Dictionary, ask the index type instead.
int DataType::value_alignment() const {
  // Tested before the width, since these are plain bytes and a width of 3 would otherwise give an
  // alignment of 3, which is not a power of two.
  if (id_ == TypeId::FixedSizeBinary) return 1;
  const int width = byte_width();
  return width == 0 ? 1 : width < 8 ? width : 8;
}

// This and the next two tests compare enumerator positions, so they depend on the order in
// `TypeId`: signed integers, then unsigned, and the four string and binary ids side by side.
// Inserting an id inside those ranges changes the answers.
bool DataType::is_integer() const { return id_ >= TypeId::Int8 && id_ <= TypeId::UInt64; }
bool DataType::is_signed_integer() const { return id_ >= TypeId::Int8 && id_ <= TypeId::Int64; }
bool DataType::is_binary_like() const { return id_ >= TypeId::Utf8 && id_ <= TypeId::LargeBinary; }
bool DataType::has_large_offsets() const {
  return id_ == TypeId::LargeUtf8 || id_ == TypeId::LargeBinary;
}

std::string DataType::to_string() const {
  switch (id_) {
    case TypeId::Null: return "Null";
    case TypeId::Boolean: return "Boolean";
    case TypeId::Int8: return "Int8";
    case TypeId::Int16: return "Int16";
    case TypeId::Int32: return "Int32";
    case TypeId::Int64: return "Int64";
    case TypeId::UInt8: return "UInt8";
    case TypeId::UInt16: return "UInt16";
    case TypeId::UInt32: return "UInt32";
    case TypeId::UInt64: return "UInt64";
    case TypeId::Float32: return "Float32";
    case TypeId::Float64: return "Float64";
    case TypeId::Utf8: return "Utf8";
    case TypeId::LargeUtf8: return "LargeUtf8";
    case TypeId::Binary: return "Binary";
    case TypeId::LargeBinary: return "LargeBinary";
    case TypeId::Date32: return "Date32";
    case TypeId::Date64: return "Date64";
    // The namespace must be spelled out, because inside this member function the plain name finds
    // the member `to_string` and hides the free functions.
    case TypeId::Time32: return fmt::format("Time32({})", columnar::to_string(unit_));
    case TypeId::Time64: return fmt::format("Time64({})", columnar::to_string(unit_));
    case TypeId::Timestamp:
      // With a timezone of UTC this gives Timestamp(Second, Some("UTC")).
      return fmt::format("Timestamp({}, {})", columnar::to_string(unit_),
                         timezone_ ? "Some(" + debug_quoted(*timezone_) + ")" : "None");
    case TypeId::Decimal128: return fmt::format("Decimal128({}, {})", precision_, scale_);
    case TypeId::Dictionary:
      // Recurses into both child types. `ordered_` is left out, so two dictionary types can print
      // the same and still be unequal.
      return fmt::format("Dictionary({}, {})", index_type_->to_string(), value_type_->to_string());
    case TypeId::Float16: return "Float16";
    case TypeId::Duration: return fmt::format("Duration({})", columnar::to_string(unit_));
    case TypeId::Interval: return fmt::format("Interval({})", columnar::to_string(interval_unit_));
    case TypeId::FixedSizeBinary: return fmt::format("FixedSizeBinary({})", width_);
    case TypeId::Decimal256: return fmt::format("Decimal256({}, {})", precision_, scale_);
  }
  return "?";
}

// Compares only the parameters that belong to the id.
bool DataType::equals(const DataType& other) const {
  // A shortcut that also covers the shared parameter-free instances.
  if (this == &other) return true;
  if (id_ != other.id_) return false;
  switch (id_) {
    case TypeId::Time32:
    case TypeId::Time64:
    case TypeId::Duration: return unit_ == other.unit_;
    case TypeId::Interval: return interval_unit_ == other.interval_unit_;
    case TypeId::FixedSizeBinary: return width_ == other.width_;
    // Timezones are compared as text, so "UTC" and "+00:00" differ even though they mean the same
    // offset.
    case TypeId::Timestamp: return unit_ == other.unit_ && timezone_ == other.timezone_;
    case TypeId::Decimal128:
    case TypeId::Decimal256: return precision_ == other.precision_ && scale_ == other.scale_;
    case TypeId::Dictionary:
      return ordered_ == other.ordered_ && index_type_->equals(*other.index_type_) &&
             value_type_->equals(*other.value_type_);
    // Reached by ids without parameters, where equal ids are enough. A new parameterised id needs
    // a case above, or all its variants would compare equal.
    default: return true;
  }
}

// Types are compared by content. Metadata is an ordered list, so when it is checked, the same
// pairs in another order count as different.
bool Field::equals(const Field& other, bool check_metadata) const {
  return name_ == other.name_ && nullable_ == other.nullable_ && type_->equals(*other.type_) &&
         (!check_metadata || metadata_ == other.metadata_);
}

FieldPtr field(std::string name, DataTypePtr type, bool nullable, KeyValueMetadata metadata) {
  return std::make_shared<const Field>(std::move(name), std::move(type), nullable,
                                       std::move(metadata));
}

// Scans from the front on each call and matches names exactly, including case.
int Schema::field_index(std::string_view name) const {
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i]->name() == name) return static_cast<int>(i);
  return -1;
}

// Field order matters: the same fields in another order are unequal. The flag covers the schema's
// own metadata and is passed on to every field.
bool Schema::equals(const Schema& other, bool check_metadata) const {
  // Must precede the loop, which indexes both lists by the same position.
  if (fields_.size() != other.fields_.size()) return false;
  if (check_metadata && metadata_ != other.metadata_) return false;
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (!fields_[i]->equals(*other.fields_[i], check_metadata)) return false;
  return true;
}

// The field pointers must be non-null, since lookup and comparison dereference them.
SchemaPtr schema(std::vector<FieldPtr> fields, KeyValueMetadata metadata) {
  return std::make_shared<const Schema>(std::move(fields), std::move(metadata));
}

}  // namespace columnar
