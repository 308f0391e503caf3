#pragma once
// The 128-bit unscaled integer behind a Decimal128 value. The scale lives in
// the column's type: 12.50 in a Decimal128(10, 2) column is 1250.

#include <cstddef>
#include <cstdint>
#include <string>

namespace columnar {

class Decimal128 {
 public:
  constexpr Decimal128() = default;
  constexpr Decimal128(__int128 value) : value_(value) {}  // NOLINT: implicit like an integer
  static constexpr Decimal128 from_words(uint64_t low, int64_t high) {
    return Decimal128(static_cast<__int128>((static_cast<unsigned __int128>(
                                                 static_cast<uint64_t>(high))
                                             << 64) |
                                            low));
  }

  constexpr __int128 value() const { return value_; }
  constexpr uint64_t low_bits() const { return static_cast<uint64_t>(value_); }
  constexpr int64_t high_bits() const { return static_cast<int64_t>(value_ >> 64); }

  /// The decimal text at `scale`: 1250 at scale 2 is "12.50", -5 at scale 3
  /// is "-0.005"; a negative scale appends zeros.
  std::string to_string(int32_t scale = 0) const;

  friend constexpr bool operator==(Decimal128 a, Decimal128 b) { return a.value_ == b.value_; }

 private:
  __int128 value_ = 0;
};

/// The decimal text of a Decimal256 value: 32 bytes of little-endian two's
/// complement at `value`, with `scale` digits after the point.
std::string decimal256_to_string(const std::byte* value, int32_t scale);

}  // namespace columnar
