#pragma once
// Column chunk statistics: null count, minimum and maximum, in the order
// the format defines for each physical type (the footer declares that
// order). Readers skip row groups by these, so a value is left out rather
// than risk a wrong one: floats ignore NaN (no bounds when every value is
// NaN), a zero bound is written as -0.0 (min) or +0.0 (max), and byte
// strings longer than `kMaxBoundBytes` are not written as bounds.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "parquet/metadata.h"

namespace parquet {

class StatisticsBuilder {
 public:
  static constexpr std::size_t kMaxBoundBytes = 4096;

  explicit StatisticsBuilder(PhysicalType type) : type_(type) {}

  /// `value` is the plain encoding (byte arrays without their length).
  void update(std::string_view value) {
    if (!has_bounds_) {
      if (is_nan(value)) return;
      min_.assign(value);
      max_.assign(value);
      has_bounds_ = true;
      return;
    }
    if (less(value, min_)) min_.assign(value);
    else if (less(max_, value)) max_.assign(value);
  }
  /// Numbers (Int32, Int64, Float, Double), as `update` of each in turn.
  void update(std::span<const std::string_view> values);
  void add_nulls(int64_t count) { null_count_ += count; }

  Statistics finish() const;
  void reset();

 private:
  bool is_nan(std::string_view value) const;
  /// a < b in the type's order; NaN is never less nor greater.
  bool less(std::string_view a, std::string_view b) const;
  template <class T>
  void update_numbers(std::span<const std::string_view> values);

  PhysicalType type_;
  bool has_bounds_ = false;
  std::string min_, max_;
  int64_t null_count_ = 0;
};

}  // namespace parquet
