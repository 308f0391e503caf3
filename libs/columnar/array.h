#pragma once
// Immutable Arrow arrays: a type, a length, an offset into shared buffers
// and a validity bitmap. Slicing shares the buffers; equality compares
// values, so a slice equals a freshly built array with the same values.
//
//   auto ids = std::static_pointer_cast<columnar::Int64Array>(batch.column(0));
//   for (int64_t i = 0; i < ids->length(); ++i)
//     if (ids->is_valid(i)) total += ids->value(i);
//   auto names = std::static_pointer_cast<columnar::StringArray>(batch.column(1));
//   std::string_view first = names->value(0);  // valid while `names` lives

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "columnar/buffer.h"
#include "columnar/decimal.h"
#include "columnar/type.h"
#include "result/result.h"

namespace columnar {

/// The plain data behind an array, laid out as the Arrow format says:
/// `buffers[0]` is the validity bitmap (empty when every value is valid),
/// then the type's own buffers (values; or offsets and data). Null arrays
/// have no buffers. Bit and element positions are shifted by `offset`.
struct ArrayData {
  DataTypePtr type;
  int64_t length = 0;
  int64_t null_count = 0;
  int64_t offset = 0;
  std::vector<Buffer> buffers;
  /// Dictionary arrays only: the values the indices point into.
  std::shared_ptr<const ArrayData> dictionary;
};

class Array {
 public:
  explicit Array(std::shared_ptr<const ArrayData> data);
  virtual ~Array() = default;

  const DataTypePtr& type() const { return data_->type; }
  TypeId type_id() const { return data_->type->id(); }
  int64_t length() const { return data_->length; }
  int64_t offset() const { return data_->offset; }
  int64_t null_count() const { return data_->null_count; }
  const std::shared_ptr<const ArrayData>& data() const { return data_; }

  bool is_null(int64_t i) const {
    return null_bitmap_ ? !bits::get(null_bitmap_, data_->offset + i) : type_id() == TypeId::Null;
  }
  bool is_valid(int64_t i) const { return !is_null(i); }

  /// A view of `length` values from `offset` (both clamped to this array);
  /// shares this array's buffers.
  std::shared_ptr<Array> slice(int64_t offset, int64_t length) const;
  std::shared_ptr<Array> slice(int64_t offset) const { return slice(offset, length()); }

  /// Same type, length, nulls and values (dictionary arrays compare their
  /// decoded values). Offsets and buffer layout don't matter.
  bool equals(const Array& other) const;

  /// Checks every buffer size, offsets (monotonic, within the data), UTF-8
  /// of string values, the null count and dictionary indices. Returns what is
  /// wrong as an error; arrays from builders always pass.
  [[nodiscard]] result::Result<void> validate() const;

 protected:
  /// Buffer `i`'s first value of this array's range, or null when the data
  /// lacks it (malformed data, which `validate` reports).
  template <class T>
  const T* values_of(std::size_t i) const {
    if (i >= data_->buffers.size() || !data_->buffers[i].data()) return nullptr;
    return data_->buffers[i].template data_as<T>() + data_->offset;
  }
  /// Buffer `i` from its start (bitmaps, string data), or null.
  const std::byte* buffer_of(std::size_t i) const {
    return i < data_->buffers.size() ? data_->buffers[i].data() : nullptr;
  }

  std::shared_ptr<const ArrayData> data_;
  const std::byte* null_bitmap_ = nullptr;
};
using ArrayPtr = std::shared_ptr<Array>;

/// The typed array class for `data`'s type (Int64Array, StringArray, ...).
ArrayPtr make_array(std::shared_ptr<const ArrayData> data);

class NullArray : public Array {
 public:
  using Array::Array;
};

class BooleanArray : public Array {
 public:
  explicit BooleanArray(std::shared_ptr<const ArrayData> data);
  bool value(int64_t i) const { return bits::get(values_, data_->offset + i); }

 private:
  const std::byte* values_;
};

/// Fixed-width values of C type `T`: integers, floats, dates, times and
/// timestamps (whose unit is in the type).
template <class T>
class NumericArray : public Array {
 public:
  explicit NumericArray(std::shared_ptr<const ArrayData> data)
      : Array(std::move(data)), values_(this->template values_of<T>(1)) {}
  T value(int64_t i) const { return values_[i]; }
  /// The values of this slice (null slots hold unspecified values).
  std::span<const T> values() const { return {values_, static_cast<std::size_t>(length())}; }
  const T* raw_values() const { return values_; }

 private:
  const T* values_;
};

using Int8Array = NumericArray<int8_t>;
using Int16Array = NumericArray<int16_t>;
using Int32Array = NumericArray<int32_t>;
using Int64Array = NumericArray<int64_t>;
using UInt8Array = NumericArray<uint8_t>;
using UInt16Array = NumericArray<uint16_t>;
using UInt32Array = NumericArray<uint32_t>;
using UInt64Array = NumericArray<uint64_t>;
using FloatArray = NumericArray<float>;
using DoubleArray = NumericArray<double>;
/// Days since 1970-01-01.
using Date32Array = NumericArray<int32_t>;
/// Milliseconds since 1970-01-01.
using Date64Array = NumericArray<int64_t>;
using Time32Array = NumericArray<int32_t>;
using Time64Array = NumericArray<int64_t>;
using TimestampArray = NumericArray<int64_t>;
/// The 16 bits of each IEEE half float.
using HalfFloatArray = NumericArray<uint16_t>;
using DurationArray = NumericArray<int64_t>;
/// Interval(YearMonth): months.
using MonthIntervalArray = NumericArray<int32_t>;

/// Variable-width values with offsets of type `Offset` (int32_t or int64_t).
template <class Offset>
class BaseBinaryArray : public Array {
 public:
  explicit BaseBinaryArray(std::shared_ptr<const ArrayData> data)
      : Array(std::move(data)),
        offsets_(this->template values_of<Offset>(1)),
        values_(reinterpret_cast<const char*>(buffer_of(2))) {}
  /// The bytes of value `i`, valid while this array (or its buffers) lives.
  std::string_view value(int64_t i) const {
    return {values_ + offsets_[i], static_cast<std::size_t>(offsets_[i + 1] - offsets_[i])};
  }
  Offset value_offset(int64_t i) const { return offsets_[i]; }
  Offset value_length(int64_t i) const { return offsets_[i + 1] - offsets_[i]; }
  const Offset* raw_value_offsets() const { return offsets_; }

 private:
  const Offset* offsets_;
  const char* values_;
};

using StringArray = BaseBinaryArray<int32_t>;
using LargeStringArray = BaseBinaryArray<int64_t>;
using BinaryArray = BaseBinaryArray<int32_t>;
using LargeBinaryArray = BaseBinaryArray<int64_t>;

class Decimal128Array : public Array {
 public:
  explicit Decimal128Array(std::shared_ptr<const ArrayData> data);
  Decimal128 value(int64_t i) const;
  /// Value `i` as decimal text at the column's scale ("12.50").
  std::string format_value(int64_t i) const;

 private:
  const std::byte* values_;
};

/// Values of one fixed width: FixedSizeBinary, and the raw little-endian
/// bytes of Decimal256 and of DayTime and MonthDayNano intervals.
class FixedSizeBinaryArray : public Array {
 public:
  explicit FixedSizeBinaryArray(std::shared_ptr<const ArrayData> data);
  /// The bytes of value `i`, valid while this array (or its buffers) lives.
  std::string_view value(int64_t i) const {
    return {values_ + (data_->offset + i) * width_, static_cast<std::size_t>(width_)};
  }
  int32_t byte_width() const { return width_; }

 private:
  const char* values_;
  int32_t width_;
};

class Decimal256Array : public FixedSizeBinaryArray {
 public:
  using FixedSizeBinaryArray::FixedSizeBinaryArray;
  /// Value `i` as decimal text at the column's scale.
  std::string format_value(int64_t i) const;
};

class DictionaryArray : public Array {
 public:
  explicit DictionaryArray(std::shared_ptr<const ArrayData> data);
  /// Builds a dictionary array; fails when the types don't fit or an index
  /// is out of the dictionary's range.
  [[nodiscard]] static result::Result<ArrayPtr> make(DataTypePtr type, const ArrayPtr& indices,
                                                     const ArrayPtr& dictionary);

  /// The index array (same offset, length and validity as this array).
  const ArrayPtr& indices() const { return indices_; }
  const ArrayPtr& dictionary() const { return dictionary_; }
  /// The dictionary position of value `i` (which must be valid).
  int64_t value_index(int64_t i) const;
  /// The plain array of the values (what the dictionary stands for), of the
  /// dictionary's value type.
  ArrayPtr decode() const;

 private:
  ArrayPtr indices_;
  ArrayPtr dictionary_;
};

}  // namespace columnar
