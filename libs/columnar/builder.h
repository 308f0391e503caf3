#pragma once
// Array builders: append values and nulls, then `finish` into an immutable
// array and start over empty. Fixed-width builders also take whole spans.
//
//   columnar::Int64Builder ids;
//   ids.append(7);
//   ids.append_null();
//   ids.append_values(std::span<const int64_t>(more));
//   columnar::ArrayPtr column = ids.finish();
//
//   columnar::TimestampBuilder at(columnar::timestamp(columnar::TimeUnit::Microsecond, "UTC"));
//   columnar::StringBuilder names;
//   names.append("Ada");
//
// Builders are single-threaded; the arrays they finish may be shared freely.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "columnar/array.h"
#include "columnar/buffer.h"
#include "columnar/decimal.h"
#include "columnar/type.h"
#include "result/result.h"

namespace columnar {

class ArrayBuilder {
 public:
  explicit ArrayBuilder(DataTypePtr type) : type_(std::move(type)) {}
  virtual ~ArrayBuilder() = default;
  ArrayBuilder(const ArrayBuilder&) = delete;
  ArrayBuilder& operator=(const ArrayBuilder&) = delete;

  const DataTypePtr& type() const { return type_; }
  int64_t length() const { return length_; }
  int64_t null_count() const { return null_count_; }

  virtual void append_null() { append_nulls(1); }
  virtual void append_nulls(int64_t count) = 0;
  /// Makes room for `additional` more values.
  virtual void reserve(int64_t additional) = 0;

  /// The array of everything appended since the last `finish`; the builder
  /// is empty afterwards and can be reused.
  ArrayPtr finish();

 protected:
  /// Adds the buffers after the validity bitmap, in Arrow order (and the
  /// dictionary), to `data`; resets them.
  virtual void finish_data(ArrayData& data) = 0;

  void reserve_validity(int64_t additional);
  void append_validity(bool valid) {
    // The common case, a valid value while no null was seen, stays inline.
    if (valid && !has_validity_)
      ++length_;
    else
      append_validity(1, valid);
  }
  void append_validity(int64_t count, bool valid);
  /// Marks one value per byte of `valid_bytes` (non-zero = valid).
  void append_validity(std::span<const uint8_t> valid_bytes);

  DataTypePtr type_;
  int64_t length_ = 0;
  int64_t null_count_ = 0;

 private:
  void materialize_validity();
  // Stays empty until the first null, so all-valid columns carry no bitmap.
  BufferBuilder validity_;
  bool has_validity_ = false;
};

class NullBuilder : public ArrayBuilder {
 public:
  NullBuilder() : ArrayBuilder(null()) {}
  void append_nulls(int64_t count) override;
  void reserve(int64_t) override {}

 protected:
  void finish_data(ArrayData&) override {}
};

class BooleanBuilder : public ArrayBuilder {
 public:
  BooleanBuilder() : ArrayBuilder(boolean()) {}
  void append(bool value);
  void append_nulls(int64_t count) override;
  void reserve(int64_t additional) override;

 protected:
  void finish_data(ArrayData& data) override;

 private:
  BufferBuilder values_;
};

/// Fixed-width values of C type `T`. The type says what they mean (an
/// Int64 or a Timestamp share `NumericBuilder<int64_t>`).
template <class T>
class NumericBuilder : public ArrayBuilder {
 public:
  explicit NumericBuilder(DataTypePtr type) : ArrayBuilder(std::move(type)) {}

  void append(T value) {
    values_.append_value(value);
    append_validity(true);
  }
  /// Appends every value of `values`; when given, `valid_bytes` holds one
  /// byte per value, zero for a null.
  void append_values(std::span<const T> values, std::span<const uint8_t> valid_bytes = {}) {
    values_.append(values.data(), values.size_bytes());
    if (valid_bytes.empty())
      append_validity(static_cast<int64_t>(values.size()), true);
    else
      append_validity(valid_bytes.first(values.size()));
  }
  void append_nulls(int64_t count) override {
    values_.append_zeros(static_cast<std::size_t>(count) * sizeof(T));
    append_validity(count, false);
  }
  void reserve(int64_t additional) override {
    values_.reserve(values_.size() + static_cast<std::size_t>(additional) * sizeof(T));
    reserve_validity(additional);
  }

 protected:
  void finish_data(ArrayData& data) override { data.buffers.push_back(values_.finish()); }

 private:
  BufferBuilder values_;
};

#define COLUMNAR_FIXED_BUILDER(Name, CType, factory) \
  class Name : public NumericBuilder<CType> {        \
   public:                                           \
    Name() : NumericBuilder<CType>(factory()) {}     \
  };
COLUMNAR_FIXED_BUILDER(Int8Builder, int8_t, int8)
COLUMNAR_FIXED_BUILDER(Int16Builder, int16_t, int16)
COLUMNAR_FIXED_BUILDER(Int32Builder, int32_t, int32)
COLUMNAR_FIXED_BUILDER(Int64Builder, int64_t, int64)
COLUMNAR_FIXED_BUILDER(UInt8Builder, uint8_t, uint8)
COLUMNAR_FIXED_BUILDER(UInt16Builder, uint16_t, uint16)
COLUMNAR_FIXED_BUILDER(UInt32Builder, uint32_t, uint32)
COLUMNAR_FIXED_BUILDER(UInt64Builder, uint64_t, uint64)
COLUMNAR_FIXED_BUILDER(FloatBuilder, float, float32)
COLUMNAR_FIXED_BUILDER(DoubleBuilder, double, float64)
COLUMNAR_FIXED_BUILDER(Date32Builder, int32_t, date32)
COLUMNAR_FIXED_BUILDER(Date64Builder, int64_t, date64)
#undef COLUMNAR_FIXED_BUILDER

/// `type` is a Time32 type (its unit is kept).
using Time32Builder = NumericBuilder<int32_t>;
/// `type` is a Time64 type.
using Time64Builder = NumericBuilder<int64_t>;
/// `type` is a Timestamp type (unit and time zone are kept).
using TimestampBuilder = NumericBuilder<int64_t>;

/// `type` is a Duration type.
using DurationBuilder = NumericBuilder<int64_t>;
/// `float16()`: the 16 bits of each half float.
using HalfFloatBuilder = NumericBuilder<uint16_t>;

/// Variable-width values with offsets of type `Offset`.
template <class Offset>
class BaseBinaryBuilder : public ArrayBuilder {
 public:
  explicit BaseBinaryBuilder(DataTypePtr type);
  /// Appending past 2 GiB of data to a 32-bit offset builder is a bug: it
  /// ends the program (status 101) rather than corrupt the array.
  void append(std::string_view value);
  void append_nulls(int64_t count) override;
  void reserve(int64_t additional) override;
  /// Makes room for `additional` more bytes of value data.
  void reserve_data(int64_t additional);
  /// Bytes of value data appended so far.
  int64_t value_data_length() const { return static_cast<int64_t>(data_.size()); }

 protected:
  void finish_data(ArrayData& data) override;

 private:
  BufferBuilder offsets_;
  BufferBuilder data_;
};

extern template class BaseBinaryBuilder<int32_t>;
extern template class BaseBinaryBuilder<int64_t>;

class StringBuilder : public BaseBinaryBuilder<int32_t> {
 public:
  StringBuilder() : BaseBinaryBuilder(utf8()) {}
};
class LargeStringBuilder : public BaseBinaryBuilder<int64_t> {
 public:
  LargeStringBuilder() : BaseBinaryBuilder(large_utf8()) {}
};
class BinaryBuilder : public BaseBinaryBuilder<int32_t> {
 public:
  BinaryBuilder() : BaseBinaryBuilder(binary()) {}
};
class LargeBinaryBuilder : public BaseBinaryBuilder<int64_t> {
 public:
  LargeBinaryBuilder() : BaseBinaryBuilder(large_binary()) {}
};

class Decimal128Builder : public ArrayBuilder {
 public:
  /// `type` is a Decimal128 type; values are unscaled at its scale.
  explicit Decimal128Builder(DataTypePtr type) : ArrayBuilder(std::move(type)) {}
  void append(Decimal128 value);
  void append_values(std::span<const Decimal128> values);
  void append_nulls(int64_t count) override;
  void reserve(int64_t additional) override;

 protected:
  void finish_data(ArrayData& data) override { data.buffers.push_back(values_.finish()); }

 private:
  BufferBuilder values_;
};

/// Values of one fixed width: FixedSizeBinary, Decimal256 (32 bytes of
/// little-endian two's complement) and DayTime or MonthDayNano intervals.
class FixedSizeBinaryBuilder : public ArrayBuilder {
 public:
  explicit FixedSizeBinaryBuilder(DataTypePtr type)
      : ArrayBuilder(std::move(type)), width_(static_cast<std::size_t>(type_->byte_width())) {}
  /// `value` must hold exactly the type's width; anything else is a bug
  /// that ends the program (status 101).
  void append(std::string_view value);
  void append_nulls(int64_t count) override;
  void reserve(int64_t additional) override;

 protected:
  void finish_data(ArrayData& data) override { data.buffers.push_back(values_.finish()); }

 private:
  std::size_t width_;
  BufferBuilder values_;
};

/// Dictionary-encodes strings as they arrive (Int32 indices, Utf8 values);
/// equal strings share one dictionary entry.
class StringDictionaryBuilder : public ArrayBuilder {
 public:
  StringDictionaryBuilder();
  ~StringDictionaryBuilder() override;
  void append(std::string_view value);
  void append_nulls(int64_t count) override;
  void reserve(int64_t additional) override;

 protected:
  void finish_data(ArrayData& data) override;

 private:
  struct Memo;
  std::unique_ptr<Memo> memo_;
  BufferBuilder indices_;
};

/// A builder for any type but Dictionary with a non-Utf8 value type;
/// fails for those.
[[nodiscard]] result::Result<std::unique_ptr<ArrayBuilder>> make_builder(DataTypePtr type);

}  // namespace columnar
