#include "plugins/source-postgres/numeric.h"

#include <cstdint>
#include <vector>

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
    if (i < 0 || static_cast<std::size_t>(i) >= ndigits) return 0;
    return read_u16(bytes, 8 + 2 * static_cast<std::size_t>(i));
  };

  if (sign == kNegative) out.push_back('-');
  const std::size_t integer_start = out.size();
  for (long i = 0; i <= weight; ++i) {
    const unsigned d = digit(i);
    if (out.size() == integer_start) {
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
    for (long i = weight + 1; out.size() - fraction_start < dscale; ++i) append_four_digits(out, digit(i));
    out.resize(fraction_start + dscale);
  }
  return {};
}

}  // namespace source_postgres::numeric
