/*
 * Tracks the smallest and largest value of a column chunk as plain-encoded byte strings and turns
 * them into footer statistics. `less` gives the order for each physical type, `update` widens the
 * bounds through it or, for numbers, through a typed loop, and `finish` adjusts and filters copies
 * of them. The bounds mean something only while `has_bounds_` is set, which the first value that
 * isn't NaN does.
 */
#include "parquet/statistics.h"

#include <cmath>
#include <cstring>

namespace parquet {
namespace {

// Copied rather than cast, as the bytes may sit at any alignment. `bytes` must hold at least
// `sizeof(T)`.
template <class T>
T load(std::string_view bytes) {
  T v;
  std::memcpy(&v, bytes.data(), sizeof v);
  return v;
}

template <class T>
std::string store(T v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

// Big-endian two's complement of equal widths: the sign byte decides first.
bool less_signed_big_endian(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  const auto a0 = static_cast<int8_t>(a[0]), b0 = static_cast<int8_t>(b[0]);
  if (a0 != b0) return a0 < b0;
  // With the same leading byte the rest ranks as unsigned, for negatives too: FF00 (-256) comes
  // before FFFF (-1).
  return a.substr(1) < b.substr(1);  // char_traits<char> compares as unsigned
}

}  // namespace

bool StatisticsBuilder::is_nan(std::string_view value) const {
  if (type_ == PhysicalType::Float) return std::isnan(load<float>(value));
  if (type_ == PhysicalType::Double) return std::isnan(load<double>(value));
  return false;
}

bool StatisticsBuilder::less(std::string_view a, std::string_view b) const {
  switch (type_) {
    case PhysicalType::Boolean:
      return a < b;
    case PhysicalType::Int32:
      return load<int32_t>(a) < load<int32_t>(b);
    case PhysicalType::Int64:
      return load<int64_t>(a) < load<int64_t>(b);
    case PhysicalType::Float:
      return load<float>(a) < load<float>(b);
    case PhysicalType::Double:
      return load<double>(a) < load<double>(b);
    case PhysicalType::ByteArray:
      return a < b;
    case PhysicalType::FixedLenByteArray:
      return less_signed_big_endian(a, b);
  }
  return false;
}

// Decodes the bounds once, compares in `T` and encodes them again at the end, which spares a type
// switch and string assignments for each value.
template <class T>
void StatisticsBuilder::update_numbers(std::span<const std::string_view> values) {
  std::size_t i = 0;
  if (!has_bounds_) {
    while (i < values.size() && is_nan(values[i])) ++i;
    // Nothing but NaN, or no values at all: `min_` is still empty and must not reach `load`.
    if (i == values.size()) return;
    min_.assign(values[i]);
    max_.assign(values[i]);
    has_bounds_ = true;
    ++i;
  }
  T low = load<T>(min_), high = load<T>(max_);
  for (; i < values.size(); ++i) {
    const T v = load<T>(values[i]);
    // A NaN is neither: it never becomes a bound.
    if (v < low) low = v;
    else if (high < v) high = v;
  }
  min_ = store(low);
  max_ = store(high);
}

void StatisticsBuilder::update(std::span<const std::string_view> values) {
  switch (type_) {
    case PhysicalType::Int32: return update_numbers<int32_t>(values);
    case PhysicalType::Int64: return update_numbers<int64_t>(values);
    case PhysicalType::Float: return update_numbers<float>(values);
    case PhysicalType::Double: return update_numbers<double>(values);
    default:
      for (const std::string_view value : values) update(value);
  }
}

Statistics StatisticsBuilder::finish() const {
  Statistics s;
  s.null_count = null_count_;
  if (!has_bounds_) return s;
  std::string min = min_, max = max_;
  // The format asks for -0.0 as a zero minimum and +0.0 as a zero maximum,
  // so that a reader comparing with either zero skips nothing it needs.
  if (type_ == PhysicalType::Float) {
    // 0.0 == -0.0 holds, so this catches a zero of either sign.
    if (load<float>(min) == 0.0f) min = store(-0.0f);
    if (load<float>(max) == 0.0f) max = store(0.0f);
  } else if (type_ == PhysicalType::Double) {
    if (load<double>(min) == 0.0) min = store(-0.0);
    if (load<double>(max) == 0.0) max = store(0.0);
  }
  // Each bound is judged alone: a long maximum can be missing beside a short minimum.
  if (min.size() <= kMaxBoundBytes) s.min_value = std::move(min);
  if (max.size() <= kMaxBoundBytes) s.max_value = std::move(max);
  return s;
}

void StatisticsBuilder::reset() {
  has_bounds_ = false;
  min_.clear();
  max_.clear();
  null_count_ = 0;
}

}  // namespace parquet
