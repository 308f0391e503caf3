/*
 * Turns raw ArrayData into typed arrays, and slices, compares, checks and decodes them. The
 * constructors only keep the data and cache pointers into its buffers, without checking sizes or
 * offsets, so data assembled from outside has to pass `validate` before its values are read. The
 * helpers at the top work on ArrayData directly, which lets validation, equality and decoding
 * share one way of finding nulls, dictionary indices and byte ranges. Each of them adds `offset`
 * to the position it is given, so callers pass positions relative to the slice.
 */
#include "columnar/array.h"

#include <algorithm>
#include <cstring>

#include "columnar/builder.h"

namespace columnar {
namespace {

// Widens the index in slot `i` to int64_t whatever integer type stores it. It doesn't look at the
// validity bitmap, so callers test for null first: a null slot may hold any bits. A result of -1
// also stands for a type that isn't an integer, which callers treat as no index.
int64_t read_index(const ArrayData& indices, int64_t i) {
  const std::byte* p = indices.buffers[1].data();
  const int64_t at = indices.offset + i;
  switch (indices.type->id()) {
    case TypeId::Int8: return reinterpret_cast<const int8_t*>(p)[at];
    case TypeId::Int16: return reinterpret_cast<const int16_t*>(p)[at];
    case TypeId::Int32: return reinterpret_cast<const int32_t*>(p)[at];
    case TypeId::Int64: return reinterpret_cast<const int64_t*>(p)[at];
    case TypeId::UInt8: return reinterpret_cast<const uint8_t*>(p)[at];
    case TypeId::UInt16: return reinterpret_cast<const uint16_t*>(p)[at];
    case TypeId::UInt32: return reinterpret_cast<const uint32_t*>(p)[at];
    // Values above the int64_t maximum come out negative, for example 2^64 - 1 becomes -1, so the
    // `at < 0` test in `validate_data` rejects them along with real negatives.
    case TypeId::UInt64: return static_cast<int64_t>(reinterpret_cast<const uint64_t*>(p)[at]);
    default: return -1;
  }
}

// The order of tests matters: Null arrays have no buffers, so the type is asked before
// `buffers[0]` is touched. An empty bitmap means every slot is valid, and in a present one a set
// bit means valid, hence the negation.
bool is_null_at(const ArrayData& d, int64_t i) {
  if (d.type->id() == TypeId::Null) return true;
  if (d.buffers.empty() || d.buffers[0].empty()) return false;
  return !bits::get(d.buffers[0].data(), d.offset + i);
}

// `offset` shifts the position in the offsets buffer, not in the data buffer, because the stored
// offsets count from the start of the data. With offsets 0, 1, 3 and an array offset of 1, value 0
// is bytes 1 to 3. Reading `o[i + 1]` relies on there being one more offset than there are values.
std::string_view binary_value(const ArrayData& d, int64_t i) {
  const char* data = d.buffers[2].data_as<char>();
  if (d.type->has_large_offsets()) {
    const auto* o = d.buffers[1].data_as<int64_t>() + d.offset;
    return {data + o[i], static_cast<std::size_t>(o[i + 1] - o[i])};
  }
  const auto* o = d.buffers[1].data_as<int32_t>() + d.offset;
  return {data + o[i], static_cast<std::size_t>(o[i + 1] - o[i])};
}

// Views a dictionary array as a plain array of its index type, keeping length, offset, null count
// and buffers. The dictionary is dropped, so the result can go through `validate_data` and
// `make_array` like any integer array.
ArrayData indices_of(const ArrayData& d) {
  return ArrayData{d.type->index_type(), d.length, d.null_count, d.offset, d.buffers, nullptr};
}

// Values at `i` of `a` and `j` of `b`, both valid and of equal types.
bool value_equals(const ArrayData& a, int64_t i, const ArrayData& b, int64_t j) {
  // Only the type of `a` is consulted, which is why the two types must already be known to be
  // equal.
  const DataType& type = *a.type;
  switch (type.id()) {
    case TypeId::Null: return true;
    case TypeId::Boolean:
      return bits::get(a.buffers[1].data(), a.offset + i) ==
             bits::get(b.buffers[1].data(), b.offset + j);
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
    case TypeId::Binary:
    case TypeId::LargeBinary: return binary_value(a, i) == binary_value(b, j);
    case TypeId::Dictionary: {
      const int64_t x = read_index(indices_of(a), i);
      const int64_t y = read_index(indices_of(b), j);
      // A valid index can point at a null dictionary entry, so nullness is compared again at the
      // entry level. Two null entries are equal; otherwise the entries themselves are compared,
      // and the index numbers play no part.
      const bool x_null = is_null_at(*a.dictionary, x);
      if (x_null != is_null_at(*b.dictionary, y)) return false;
      return x_null || value_equals(*a.dictionary, x, *b.dictionary, y);
    }
    // Fixed-width values are equal when their bytes are. For floating point this differs from
    // `==`: 0.0 and -0.0 are unequal, while two NaNs with the same bits are equal.
    default: {
      const auto width = static_cast<std::size_t>(type.byte_width());
      return std::memcmp(a.buffers[1].data() + (a.offset + i) * width,
                         b.buffers[1].data() + (b.offset + j) * width, width) == 0;
    }
  }
}

// ORs all the bytes together, eight at a time, and tests the high bits once at the end. The copy
// into `w` allows `p` to have any alignment. Leftover bytes land in the low byte of `acc`, which
// the mask also covers, and an empty range counts as ASCII.
bool is_ascii(const std::byte* p, std::size_t n) {
  std::size_t i = 0;
  uint64_t acc = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    acc |= w;
  }
  for (; i < n; ++i) acc |= std::to_integer<uint8_t>(p[i]);
  return (acc & 0x8080808080808080ull) == 0;
}

// Decodes one code point per round. For C3 A9 the first byte gives length 2 and bits 0x03, and the
// second adds 0x29, making U+00E9. A continuation byte in first position matches none of the
// length patterns and fails.
bool is_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
    else return false;
    // Must come before the loop below, which would otherwise read past the end of a sequence cut
    // short.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// Checks the offsets, then the text, in an order where each step makes the next one's reads
// possible. `Offset` has to match the type's offset width, which `validate_data` picks.
template <class Offset>
result::Result<void> validate_binary(const ArrayData& d) {
  // `n` values need `n + 1` offsets, so even an empty array needs one. The 128-bit arithmetic
  // keeps a huge offset or length from wrapping round to a small size that would pass.
  const auto needed = (static_cast<unsigned __int128>(d.offset) + static_cast<unsigned __int128>(d.length) + 1) *
                      sizeof(Offset);
  if (d.buffers[1].size() < needed)
    return result::fail("offsets buffer of {} bytes is too small for {} values",
                        d.buffers[1].size(), d.offset + d.length);
  if (reinterpret_cast<uintptr_t>(d.buffers[1].data()) % alignof(Offset) != 0)
    return result::fail("offsets buffer is misaligned");
  const Offset* o = d.buffers[1].data_as<Offset>() + d.offset;
  const auto data_size = static_cast<unsigned __int128>(d.buffers[2].size());
  // A first offset of at least zero, offsets that never decrease and a last one within the data
  // together place every value inside the buffer, so no value needs its own bounds check.
  if (o[0] < 0) return result::fail("offset {} is negative", static_cast<int64_t>(o[0]));
  for (int64_t i = 0; i < d.length; ++i)
    if (o[i + 1] < o[i])
      return result::fail("offsets decrease at value {} ({} after {})", i,
                          static_cast<int64_t>(o[i + 1]), static_cast<int64_t>(o[i]));
  if (static_cast<unsigned __int128>(o[d.length]) > data_size)
    return result::fail("offset {} is past the end of {} bytes of data",
                        static_cast<int64_t>(o[d.length]), d.buffers[2].size());
  const auto id = d.type->id();
  if (id == TypeId::Utf8 || id == TypeId::LargeUtf8) {
    const std::byte* data = d.buffers[2].data();
    // Pure ASCII is valid however it is divided, so one scan settles the common case. Otherwise
    // each value is checked alone: C3 A9 split between two values is valid as a whole, but neither
    // half is. Null slots are checked too.
    if (!is_ascii(data + o[0], static_cast<std::size_t>(o[d.length] - o[0]))) {
      for (int64_t i = 0; i < d.length; ++i) {
        std::string_view v(reinterpret_cast<const char*>(data) + o[i],
                           static_cast<std::size_t>(o[i + 1] - o[i]));
        if (!is_utf8(v)) return result::fail("value {} is not valid UTF-8", i);
      }
    }
  }
  return {};
}

// Goes from the general to the particular: header fields, buffer count, validity bitmap, then the
// buffers of the type. Later steps index `buffers` and count bits without testing again. It calls
// itself for the indices and the dictionary of a dictionary array.
result::Result<void> validate_data(const ArrayData& d) {
  if (!d.type) return result::fail("array has no type");
  if (d.length < 0 || d.offset < 0) return result::fail("negative array length or offset");
  if (d.null_count < 0 || d.null_count > d.length)
    return result::fail("null count {} is out of range for {} values", d.null_count, d.length);
  const DataType& type = *d.type;
  const auto id = type.id();
  if (id == TypeId::Null) {
    if (d.null_count != d.length) return result::fail("a Null array's values must all be null");
    return {};
  }
  const std::size_t want_buffers = type.is_binary_like() ? 3 : 2;
  if (d.buffers.size() != want_buffers)
    return result::fail("{} array has {} buffers, expected {}", type.to_string(), d.buffers.size(),
                        want_buffers);
  // One past the last position used, counted from the start of the buffers, since the slots before
  // `offset` must be present as well. With offset 5 and length 6 it is 11, so a bitmap needs (11 +
  // 7) / 8 = 2 bytes.
  const auto end = static_cast<unsigned __int128>(d.offset) + static_cast<unsigned __int128>(d.length);
  if (!d.buffers[0].empty()) {
    if (d.buffers[0].size() < (end + 7) / 8)
      return result::fail("validity bitmap of {} bytes is too small for {} values",
                          d.buffers[0].size(), d.offset + d.length);
    // Counts only the bits of this slice, so nulls outside it don't affect the comparison with
    // `null_count`.
    const int64_t nulls = d.length - bits::count_set(d.buffers[0].data(), d.offset, d.length);
    if (nulls != d.null_count)
      return result::fail("null count {} doesn't match the validity bitmap ({} nulls)",
                          d.null_count, nulls);
  } else if (d.null_count != 0) {
    return result::fail("null count {} without a validity bitmap", d.null_count);
  }
  switch (id) {
    case TypeId::Boolean:
      if (d.buffers[1].size() < (end + 7) / 8)
        return result::fail("boolean values of {} bytes are too small for {} values",
                            d.buffers[1].size(), d.offset + d.length);
      return {};
    case TypeId::Utf8:
    case TypeId::Binary: return validate_binary<int32_t>(d);
    case TypeId::LargeUtf8:
    case TypeId::LargeBinary: return validate_binary<int64_t>(d);
    case TypeId::Dictionary: {
      if (!type.index_type() || !type.index_type()->is_integer())
        return result::fail("dictionary index type must be an integer");
      if (!type.value_type() || !type.value_type()->is_binary_like())
        return result::fail("dictionary values must be strings or binary");
      if (!d.dictionary) return result::fail("dictionary array has no dictionary");
      if (!d.dictionary->type->equals(*type.value_type()))
        return result::fail("dictionary values are {}, expected {}",
                            d.dictionary->type->to_string(), type.value_type()->to_string());
      // Checking the indices as a plain integer array first proves their buffer large enough and
      // aligned, which `read_index` below depends on.
      const ArrayData indices = indices_of(d);
      if (auto ok = validate_data(indices); !ok) return ok;
      if (auto ok = validate_data(*d.dictionary); !ok)
        return result::fail("dictionary: {}", ok.error().message);
      for (int64_t i = 0; i < d.length; ++i) {
        // The index stored in a null slot has no meaning and may lie outside the dictionary, so it
        // isn't an error.
        if (is_null_at(indices, i)) continue;
        const int64_t at = read_index(indices, i);
        if (at < 0 || at >= d.dictionary->length)
          return result::fail("dictionary index {} at value {} is out of range for {} entries", at,
                              i, d.dictionary->length);
      }
      return {};
    }
    default: {
      const auto width = static_cast<unsigned __int128>(type.byte_width());
      if (d.buffers[1].size() < end * width)
        return result::fail("{} values of {} bytes are too small for {} values", type.to_string(),
                            d.buffers[1].size(), d.offset + d.length);
      if (type.byte_width() <= 0) return result::fail("{} has no width", type.to_string());
      // The typed arrays read this buffer through a `T` pointer, so its start must suit the value
      // type.
      const auto align = static_cast<std::size_t>(type.value_alignment());
      if (reinterpret_cast<uintptr_t>(d.buffers[1].data()) % align != 0)
        return result::fail("{} values are misaligned", type.to_string());
      return {};
    }
  }
}

// Builds a new array by looking each index up in `values`. A null index and an index to a null
// entry both give a null, so the result can hold more nulls than the indices do.
template <class Offset>
ArrayPtr take_binary(const ArrayData& values, const ArrayData& indices) {
  BaseBinaryBuilder<Offset> out(values.type);
  out.reserve(indices.length);
  for (int64_t i = 0; i < indices.length; ++i) {
    const int64_t at = is_null_at(indices, i) ? -1 : read_index(indices, i);
    if (at < 0 || is_null_at(values, at))
      out.append_null();
    else
      out.append(binary_value(values, at));
  }
  return out.finish();
}

}  // namespace

// `null_bitmap_` stays null when there is no bitmap, and `is_null` then decides by the type alone.
Array::Array(std::shared_ptr<const ArrayData> data) : data_(std::move(data)) {
  if (!data_->buffers.empty() && !data_->buffers[0].empty())
    null_bitmap_ = data_->buffers[0].data();
}

std::shared_ptr<Array> Array::slice(int64_t offset, int64_t length) const {
  offset = std::clamp<int64_t>(offset, 0, data_->length);
  // Uses the offset clamped just above, so the upper bound can't be negative. Slicing 3 values at
  // 2 for 10 leaves 1, and an offset of 3 leaves an empty array.
  length = std::clamp<int64_t>(length, 0, data_->length - offset);
  auto sliced = std::make_shared<ArrayData>(*data_);
  // Offsets add up: a slice at 4 of a slice at 3 starts at 7 in the buffers. The null count is
  // then worked out for the new range, because `equals` and `validate` both rely on it.
  sliced->offset = data_->offset + offset;
  sliced->length = length;
  if (type_id() == TypeId::Null)
    sliced->null_count = length;
  else if (null_bitmap_)
    sliced->null_count = length - bits::count_set(null_bitmap_, sliced->offset, length);
  else
    sliced->null_count = 0;
  return make_array(std::move(sliced));
}

bool Array::equals(const Array& other) const {
  if (this == &other) return true;
  const ArrayData& a = *data_;
  const ArrayData& b = *other.data_;
  // The cheap comparisons come first. Equal null counts don't show that the nulls are in the same
  // places, so the loop still compares each slot, and it ignores what null slots contain.
  if (!a.type->equals(*b.type) || a.length != b.length || a.null_count != b.null_count)
    return false;
  if (a.type->id() == TypeId::Null) return true;
  for (int64_t i = 0; i < a.length; ++i) {
    const bool a_null = is_null_at(a, i);
    if (a_null != is_null_at(b, i)) return false;
    if (!a_null && !value_equals(a, i, b, i)) return false;
  }
  return true;
}

result::Result<void> Array::validate() const { return validate_data(*data_); }

// Takes the buffer from its start, as `value` adds the array offset itself: a bit position can't
// be folded into a byte pointer.
BooleanArray::BooleanArray(std::shared_ptr<const ArrayData> data)
    : Array(std::move(data)), values_(buffer_of(1)) {}

Decimal128Array::Decimal128Array(std::shared_ptr<const ArrayData> data)
    : Array(std::move(data)), values_(buffer_of(1)) {}

// The low word comes first and is unsigned; the high word carries the sign. Copying the 16 bytes
// avoids needing an aligned pointer.
Decimal128 Decimal128Array::value(int64_t i) const {
  uint64_t words[2];
  std::memcpy(words, values_ + (data_->offset + i) * 16, 16);
  return Decimal128::from_words(words[0], static_cast<int64_t>(words[1]));
}

std::string Decimal128Array::format_value(int64_t i) const {
  return value(i).to_string(type()->scale());
}

// The width is read through `data_`, which the base class has already set, because the parameter
// has been moved from by then.
FixedSizeBinaryArray::FixedSizeBinaryArray(std::shared_ptr<const ArrayData> data)
    : Array(std::move(data)),
      values_(reinterpret_cast<const char*>(buffer_of(1))),
      width_(data_->type->byte_width()) {}

std::string Decimal256Array::format_value(int64_t i) const {
  return decimal256_to_string(reinterpret_cast<const std::byte*>(value(i).data()), type()->scale());
}

DictionaryArray::DictionaryArray(std::shared_ptr<const ArrayData> data)
    : Array(std::move(data)),
      indices_(make_array(std::make_shared<ArrayData>(indices_of(*data_)))),
      dictionary_(data_->dictionary ? make_array(data_->dictionary) : nullptr) {}

result::Result<ArrayPtr> DictionaryArray::make(DataTypePtr type, const ArrayPtr& indices,
                                               const ArrayPtr& dictionary) {
  if (type->id() != TypeId::Dictionary) return result::fail("`{}` is not a dictionary type", type->to_string());
  if (!indices->type()->equals(*type->index_type()))
    return result::fail("dictionary indices are {}, expected {}", indices->type()->to_string(),
                        type->index_type()->to_string());
  // Starts from a copy of the indices' data, so a sliced index array keeps its offset, length and
  // nulls. Only the type and dictionary are replaced, and the result is validated before an array
  // is made of it.
  auto data = std::make_shared<ArrayData>(*indices->data());
  data->type = std::move(type);
  data->dictionary = dictionary->data();
  if (auto ok = validate_data(*data); !ok) return tl::unexpected(ok.error());
  return make_array(std::move(data));
}

int64_t DictionaryArray::value_index(int64_t i) const { return read_index(indices_of(*data_), i); }

// The dictionary's own type decides the offset width of the result. The dictionary must be
// present, as it is dereferenced unchecked.
ArrayPtr DictionaryArray::decode() const {
  const ArrayData& values = *data_->dictionary;
  const ArrayData indices = indices_of(*data_);
  if (values.type->has_large_offsets()) return take_binary<int64_t>(values, indices);
  return take_binary<int32_t>(values, indices);
}

// Types with the same C representation share a class, since Date32Array, Time32Array and
// Int32Array are aliases of one template. The type must be set, and it still tells such arrays
// apart.
ArrayPtr make_array(std::shared_ptr<const ArrayData> data) {
  switch (data->type->id()) {
    case TypeId::Null: return std::make_shared<NullArray>(std::move(data));
    case TypeId::Boolean: return std::make_shared<BooleanArray>(std::move(data));
    case TypeId::Int8: return std::make_shared<Int8Array>(std::move(data));
    case TypeId::Int16: return std::make_shared<Int16Array>(std::move(data));
    case TypeId::Int32:
    case TypeId::Date32:
    case TypeId::Time32: return std::make_shared<Int32Array>(std::move(data));
    case TypeId::Int64:
    case TypeId::Date64:
    case TypeId::Time64:
    case TypeId::Timestamp: return std::make_shared<Int64Array>(std::move(data));
    case TypeId::UInt8: return std::make_shared<UInt8Array>(std::move(data));
    case TypeId::UInt16: return std::make_shared<UInt16Array>(std::move(data));
    case TypeId::UInt32: return std::make_shared<UInt32Array>(std::move(data));
    case TypeId::UInt64: return std::make_shared<UInt64Array>(std::move(data));
    case TypeId::Float32: return std::make_shared<FloatArray>(std::move(data));
    case TypeId::Float64: return std::make_shared<DoubleArray>(std::move(data));
    case TypeId::Utf8:
    case TypeId::Binary: return std::make_shared<StringArray>(std::move(data));
    case TypeId::LargeUtf8:
    case TypeId::LargeBinary: return std::make_shared<LargeStringArray>(std::move(data));
    case TypeId::Decimal128: return std::make_shared<Decimal128Array>(std::move(data));
    case TypeId::Dictionary: return std::make_shared<DictionaryArray>(std::move(data));
    case TypeId::Float16: return std::make_shared<HalfFloatArray>(std::move(data));
    case TypeId::Duration: return std::make_shared<DurationArray>(std::move(data));
    case TypeId::Interval:
      if (data->type->interval_unit() == IntervalUnit::YearMonth)
        return std::make_shared<MonthIntervalArray>(std::move(data));
      return std::make_shared<FixedSizeBinaryArray>(std::move(data));
    case TypeId::FixedSizeBinary: return std::make_shared<FixedSizeBinaryArray>(std::move(data));
    case TypeId::Decimal256: return std::make_shared<Decimal256Array>(std::move(data));
  }
  // Reached only by a type id that none of the cases names.
  return std::make_shared<NullArray>(std::move(data));
}

}  // namespace columnar
