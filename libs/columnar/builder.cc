/*
 * Collects appended values and nulls into buffers, turns them into immutable arrays, and picks a
 * builder for a type at run time. Appending writes the value first and then calls append_validity,
 * which advances length_; code that derives a position from length_ depends on that order. Nulls
 * still take a slot in the value, index or offset buffer so that positions line up, except in
 * NullBuilder, which only counts. finish puts validity first, lets finish_data add the rest, and
 * resets the state for reuse.
 */
#include "columnar/builder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>

namespace columnar {

ArrayPtr ArrayBuilder::finish() {
  auto data = std::make_shared<ArrayData>();
  data->type = type_;
  data->length = length_;
  data->null_count = null_count_;
  // Null arrays carry no buffers at all. For the others slot 0 is the validity bitmap, and an
  // empty Buffer holds the place when no null came.
  if (type_->id() != TypeId::Null) {
    data->buffers.push_back(has_validity_ ? validity_.finish() : Buffer{});
    // Runs before the counters are reset because BooleanBuilder sizes its buffer from length_.
    finish_data(*data);
  }
  validity_ = BufferBuilder{};
  has_validity_ = false;
  length_ = 0;
  null_count_ = 0;
  return make_array(std::move(data));
}

void ArrayBuilder::reserve_validity(int64_t additional) {
  if (has_validity_)
    validity_.reserve(static_cast<std::size_t>(bits::bytes_for(length_ + additional)));
}

void ArrayBuilder::materialize_validity() {
  // Every value so far was valid.
  validity_.resize(static_cast<std::size_t>(bits::bytes_for(length_)));
  // Sets whole bytes, then trims the last one so that bits past length_ are zero: length 10 gives
  // the bytes 0xFF and 0x03. append_validity doesn't write null bits and counts on those zeros.
  if (validity_.size()) std::memset(validity_.data(), 0xFF, validity_.size());
  if (length_ % 8) {
    auto& last = validity_.data()[length_ / 8];
    last = std::byte(static_cast<uint8_t>((1u << (length_ % 8)) - 1));
  }
  has_validity_ = true;
}

void ArrayBuilder::append_validity(int64_t count, bool valid) {
  // Has to run before length_ grows, as it marks the first length_ values as valid. While no null
  // has come, only the counter moves.
  if (!valid && !has_validity_) materialize_validity();
  if (has_validity_) {
    validity_.resize(static_cast<std::size_t>(bits::bytes_for(length_ + count)));
    if (valid) {
      for (int64_t i = 0; i < count; ++i) bits::set(validity_.data(), length_ + i, true);
    }
    // Invalid bits are already zero: the builder's spare bytes stay zeroed.
  }
  if (!valid) null_count_ += count;
  length_ += count;
}

void ArrayBuilder::append_validity(std::span<const uint8_t> valid_bytes) {
  for (uint8_t v : valid_bytes) append_validity(v != 0);
}

void NullBuilder::append_nulls(int64_t count) {
  length_ += count;
  null_count_ += count;
}

void BooleanBuilder::append(bool value) {
  // length_ is still the index of the new value here. A false value needs no write because the
  // grown bytes are zero.
  values_.resize(static_cast<std::size_t>(bits::bytes_for(length_ + 1)));
  if (value) bits::set(values_.data(), length_, true);
  append_validity(true);
}

void BooleanBuilder::append_nulls(int64_t count) {
  values_.resize(static_cast<std::size_t>(bits::bytes_for(length_ + count)));
  append_validity(count, false);
}

void BooleanBuilder::reserve(int64_t additional) {
  values_.reserve(static_cast<std::size_t>(bits::bytes_for(length_ + additional)));
  reserve_validity(additional);
}

void BooleanBuilder::finish_data(ArrayData& data) {
  values_.resize(static_cast<std::size_t>(bits::bytes_for(length_)));
  data.buffers.push_back(values_.finish());
}

template <class Offset>
BaseBinaryBuilder<Offset>::BaseBinaryBuilder(DataTypePtr type) : ArrayBuilder(std::move(type)) {
  // n values need n + 1 offsets, so the buffer starts with a 0: "ab", a null and "c" give 0, 2, 2,
  // 3.
  offsets_.append_value(Offset{0});
}

// Subtracting from the maximum avoids overflow in the check, and since each append passes it,
// data_ never exceeds the maximum. With 32-bit offsets and 2147483640 bytes stored, 7 more fit and
// 8 end the program.
template <class Offset>
void BaseBinaryBuilder<Offset>::append(std::string_view value) {
  // Past the offset range the array would silently hold wrong values; that
  // is a caller's bug (cut the batch, or use the Large types), so stop.
  if (value.size() > static_cast<std::size_t>(std::numeric_limits<Offset>::max()) - data_.size()) {
    std::fprintf(stderr, "columnar: %s builder data exceeds its offset range\n",
                 type_->to_string().c_str());
    std::exit(101);
  }
  data_.append(value.data(), value.size());
  offsets_.append_value(static_cast<Offset>(data_.size()));
  append_validity(true);
}

template <class Offset>
void BaseBinaryBuilder<Offset>::append_nulls(int64_t count) {
  const auto end = static_cast<Offset>(data_.size());
  for (int64_t i = 0; i < count; ++i) offsets_.append_value(end);
  append_validity(count, false);
}

template <class Offset>
void BaseBinaryBuilder<Offset>::reserve(int64_t additional) {
  offsets_.reserve(offsets_.size() + static_cast<std::size_t>(additional) * sizeof(Offset));
  reserve_validity(additional);
}

template <class Offset>
void BaseBinaryBuilder<Offset>::reserve_data(int64_t additional) {
  data_.reserve(data_.size() + static_cast<std::size_t>(additional));
}

template <class Offset>
void BaseBinaryBuilder<Offset>::finish_data(ArrayData& data) {
  data.buffers.push_back(offsets_.finish());
  data.buffers.push_back(data_.finish());
  // finish left offsets_ empty, so the leading 0 is put back for the next array.
  offsets_.append_value(Offset{0});
}

template class BaseBinaryBuilder<int32_t>;
template class BaseBinaryBuilder<int64_t>;

void Decimal128Builder::append(Decimal128 value) {
  const uint64_t words[2] = {value.low_bits(), static_cast<uint64_t>(value.high_bits())};
  values_.append(words, 16);
  append_validity(true);
}

void Decimal128Builder::append_values(std::span<const Decimal128> values) {
  reserve(static_cast<int64_t>(values.size()));
  for (Decimal128 v : values) append(v);
}

void Decimal128Builder::append_nulls(int64_t count) {
  values_.append_zeros(static_cast<std::size_t>(count) * 16);
  append_validity(count, false);
}

void Decimal128Builder::reserve(int64_t additional) {
  values_.reserve(values_.size() + static_cast<std::size_t>(additional) * 16);
  reserve_validity(additional);
}

void FixedSizeBinaryBuilder::append(std::string_view value) {
  // Values are packed without offsets, so one of another width would shift every later slot.
  if (value.size() != width_) {
    std::fprintf(stderr, "columnar: a %zu-byte value appended to a %s builder\n", value.size(),
                 type_->to_string().c_str());
    std::exit(101);
  }
  values_.append(value.data(), value.size());
  append_validity(true);
}

void FixedSizeBinaryBuilder::append_nulls(int64_t count) {
  values_.append_zeros(static_cast<std::size_t>(count) * width_);
  append_validity(count, false);
}

void FixedSizeBinaryBuilder::reserve(int64_t additional) {
  values_.reserve(values_.size() + static_cast<std::size_t>(additional) * width_);
  reserve_validity(additional);
}

// positions maps each distinct string to its index in values; the two must grow and reset
// together, or indices would point at the wrong entry.
struct StringDictionaryBuilder::Memo {
  std::unordered_map<std::string, int32_t> positions;
  StringBuilder values;
};

StringDictionaryBuilder::StringDictionaryBuilder()
    : ArrayBuilder(dictionary(int32(), utf8())), memo_(std::make_unique<Memo>()) {}

StringDictionaryBuilder::~StringDictionaryBuilder() = default;

void StringDictionaryBuilder::append(std::string_view value) {
  // The size is read before the insertion, so it is the index the new entry gets; for a known
  // string it is dropped and the stored one is used. Appending a, b, a writes 0, 1, 0 and stores
  // two values.
  auto [it, fresh] = memo_->positions.try_emplace(std::string(value),
                                                  static_cast<int32_t>(memo_->positions.size()));
  if (fresh) memo_->values.append(value);
  indices_.append_value(it->second);
  append_validity(true);
}

void StringDictionaryBuilder::append_nulls(int64_t count) {
  // Index 0 is only a filler here; the validity bitmap is what marks the null.
  indices_.append_zeros(static_cast<std::size_t>(count) * sizeof(int32_t));
  append_validity(count, false);
}

void StringDictionaryBuilder::reserve(int64_t additional) {
  indices_.reserve(indices_.size() + static_cast<std::size_t>(additional) * sizeof(int32_t));
  reserve_validity(additional);
}

void StringDictionaryBuilder::finish_data(ArrayData& data) {
  data.buffers.push_back(indices_.finish());
  // Finishing values empties it, so positions is cleared as well and the next dictionary numbers
  // its strings from 0 again.
  data.dictionary = memo_->values.finish()->data();
  memo_->positions.clear();
}

// Builders with a fixed type make their own; the others take over type by move. Types with the
// same storage can share a builder: Time64 and Timestamp both hold int64_t values, and type keeps
// them apart.
result::Result<std::unique_ptr<ArrayBuilder>> make_builder(DataTypePtr type) {
  switch (type->id()) {
    case TypeId::Null: return std::make_unique<NullBuilder>();
    case TypeId::Boolean: return std::make_unique<BooleanBuilder>();
    case TypeId::Int8: return std::make_unique<Int8Builder>();
    case TypeId::Int16: return std::make_unique<Int16Builder>();
    case TypeId::Int32: return std::make_unique<Int32Builder>();
    case TypeId::Int64: return std::make_unique<Int64Builder>();
    case TypeId::UInt8: return std::make_unique<UInt8Builder>();
    case TypeId::UInt16: return std::make_unique<UInt16Builder>();
    case TypeId::UInt32: return std::make_unique<UInt32Builder>();
    case TypeId::UInt64: return std::make_unique<UInt64Builder>();
    case TypeId::Float32: return std::make_unique<FloatBuilder>();
    case TypeId::Float64: return std::make_unique<DoubleBuilder>();
    case TypeId::Date32: return std::make_unique<Date32Builder>();
    case TypeId::Date64: return std::make_unique<Date64Builder>();
    case TypeId::Time32: return std::make_unique<Time32Builder>(std::move(type));
    case TypeId::Time64:
    case TypeId::Timestamp: return std::make_unique<NumericBuilder<int64_t>>(std::move(type));
    case TypeId::Utf8:
    case TypeId::Binary: return std::make_unique<BaseBinaryBuilder<int32_t>>(std::move(type));
    case TypeId::LargeUtf8:
    case TypeId::LargeBinary: return std::make_unique<BaseBinaryBuilder<int64_t>>(std::move(type));
    case TypeId::Decimal128: return std::make_unique<Decimal128Builder>(std::move(type));
    case TypeId::Dictionary:
      // Only Int32 indices with Utf8 values have a builder; other dictionary types leave the
      // switch with type not yet moved, so the message can still print it.
      if (type->equals(*dictionary(int32(), utf8()))) return std::make_unique<StringDictionaryBuilder>();
      break;
    case TypeId::Float16: return std::make_unique<HalfFloatBuilder>(std::move(type));
    case TypeId::Duration: return std::make_unique<DurationBuilder>(std::move(type));
    case TypeId::Interval:
      if (type->interval_unit() == IntervalUnit::YearMonth)
        return std::make_unique<NumericBuilder<int32_t>>(std::move(type));
      return std::make_unique<FixedSizeBinaryBuilder>(std::move(type));
    case TypeId::FixedSizeBinary:
    case TypeId::Decimal256: return std::make_unique<FixedSizeBinaryBuilder>(std::move(type));
  }
  return result::fail("no builder for `{}`", type->to_string());
}

}  // namespace columnar
