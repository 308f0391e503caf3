/*
 * Decodes the binary NUMERIC form along two separate routes, one to text and one straight to a
 * 128-bit integer. Both read the same 8-byte header of big-endian 16-bit fields (digit count,
 * weight, sign, display scale) and check the length again before they touch the base-10000 digits.
 * The text route fails only on short input, while the integer route gives none for whatever it
 * can't represent exactly.
 */
#include "plugins/source-postgres/numeric.h"

#include <array>
#include <cstdint>

namespace source_postgres::numeric {
namespace {

constexpr std::uint16_t kNegative = 0x4000;
constexpr std::uint16_t kNaN = 0xC000;
constexpr std::uint16_t kPositiveInfinity = 0xD000;
constexpr std::uint16_t kNegativeInfinity = 0xF000;

std::uint16_t read_u16(std::span<const std::byte> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((std::to_integer<unsigned>(bytes[at]) << 8) |
                                    std::to_integer<unsigned>(bytes[at + 1]));
}

void append_four_digits(std::string& out, unsigned digit) {
  char four[4] = {char('0' + digit / 1000), char('0' + digit / 100 % 10), char('0' + digit / 10 % 10),
                  char('0' + digit % 10)};
  out.append(four, 4);
}

}  // namespace

result::Result<void> from_sql(std::span<const std::byte> bytes, std::string& out) {
  out.clear();
  if (bytes.size() < 8) return result::fail("short numeric");
  const std::size_t ndigits = read_u16(bytes, 0);
  const int weight = static_cast<std::int16_t>(read_u16(bytes, 2));
  const std::uint16_t sign = read_u16(bytes, 4);
  const std::size_t dscale = read_u16(bytes, 6);
  switch (sign) {
    case kNaN: out = "NaN"; return {};
    case kPositiveInfinity: out = "Infinity"; return {};
    case kNegativeInfinity: out = "-Infinity"; return {};
    default: break;
  }
  if (bytes.size() < 8 + 2 * ndigits) return result::fail("short numeric");
  // Digits are base 10000; digit k is worth 10000^(weight - k).
  auto digit = [&](long i) -> unsigned {
    // Groups outside the stored ones read as zero: the single digit 1 with weight 1 stands for
    // 10000, and weight -2 leaves an empty group right after the point.
    if (i < 0 || static_cast<std::size_t>(i) >= ndigits) return 0;
    return read_u16(bytes, 8 + 2 * static_cast<std::size_t>(i));
  };

  if (sign == kNegative) out.push_back('-');
  const std::size_t integer_start = out.size();
  for (long i = 0; i <= weight; ++i) {
    const unsigned d = digit(i);
    if (out.size() == integer_start) {
      // Leading zero groups are skipped, but the last integer group is kept so that zero prints as
      // "0".
      if (d == 0 && i != weight) continue;
      out += std::to_string(d);
    } else {
      append_four_digits(out, d);
    }
  }
  if (out.size() == integer_start) out.push_back('0');

  if (dscale != 0) {
    out.push_back('.');
    const std::size_t fraction_start = out.size();
    // Whole groups are added until dscale is reached, then the surplus is cut: 6780 with a scale
    // of 3 leaves "678".
    for (long i = weight + 1; out.size() - fraction_start < dscale; ++i) append_four_digits(out, digit(i));
    out.resize(fraction_start + dscale);
  }
  return {};
}

std::optional<__int128> scaled(std::span<const std::byte> bytes, std::int8_t scale) {
  static constexpr auto kPowers = [] {
    std::array<__int128, 39> p{};
    p[0] = 1;
    for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
    return p;
  }();
  if (bytes.size() < 8) return std::nullopt;
  const std::size_t ndigits = read_u16(bytes, 0);
  const int weight = static_cast<std::int16_t>(read_u16(bytes, 2));
  const std::uint16_t sign = read_u16(bytes, 4);
  const long dscale = read_u16(bytes, 6);
  if (sign == kNaN || sign == kPositiveInfinity || sign == kNegativeInfinity) return std::nullopt;
  if (bytes.size() < 8 + 2 * ndigits) return std::nullopt;
  __int128 total = 0;
  for (std::size_t k = 0; k < ndigits; ++k) {
    const unsigned digit = read_u16(bytes, 8 + 2 * k);
    if (digit > 9999) return std::nullopt;
    // The text shows `dscale` fraction digits and drops any beyond; the
    // server never sends those, and the text route handles the oddity.
    const long hidden = -dscale - 4 * (static_cast<long>(weight) - static_cast<long>(k));
    // For 12345.678 with dscale 3, the group 6780 has hidden 1 and passes because 6780 % 10 is 0;
    // with dscale 2, hidden would be 2 and the remainder 80 means none.
    if (hidden > 0 && (hidden >= 4 ? digit != 0 : digit % static_cast<unsigned>(kPowers[hidden]) != 0))
      return std::nullopt;
    // Digit k is worth 10000^(weight - k), so 10^exponent once scaled.
    const long exponent = 4 * (static_cast<long>(weight) - static_cast<long>(k)) + scale;
    // At scale 3, 12345.678 adds up as 1 * 10^7 + 2345 * 10^3 + 6780 / 10 = 12345678.
    __int128 term;
    if (exponent >= 0) {
      // Tested before the range of the power, so a zero group far to the left can't cause a
      // refusal.
      if (digit == 0) continue;
      if (exponent >= static_cast<long>(kPowers.size()) ||
          __builtin_mul_overflow(static_cast<__int128>(digit), kPowers[exponent], &term))
        return std::nullopt;
    } else {
      const long cut = -exponent;
      if (cut >= 4) {
        if (digit != 0) return std::nullopt;
        continue;
      }
      const auto divisor = static_cast<unsigned>(kPowers[cut]);
      if (digit % divisor != 0) return std::nullopt;
      term = digit / divisor;
    }
    if (__builtin_add_overflow(total, term, &total)) return std::nullopt;
  }
  // The total is built from terms that are zero or more, so negating it can't overflow.
  return sign == kNegative ? -total : total;
}

}  // namespace source_postgres::numeric
