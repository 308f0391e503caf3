#pragma once
// Numbers as digit strings: a value's display text read as a decimal
// number, then rounded, signed and laid out digit by digit, so any number
// of digits up to the width is exact. Only texts in exponent form pass
// through a 64-bit float.
//
//   auto d = parse_decimal(" -12.345 ");   // negative, "12", "345"
//   round_half_up(*d, 2);                  // "12", "35"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel_format_fixed_width {

struct Decimal {
  bool negative = false;  // read with a minus sign
  std::string integer;    // ASCII digits, possibly none
  std::string fraction;   // ASCII digits, possibly none
  friend bool operator==(const Decimal&, const Decimal&) = default;
};

/// `text` as a decimal number: white space trimmed, an optional sign,
/// digits with at most one "."; a text with "e" or "E" is read as a finite
/// float and then by its shortest plain digits. None for anything else
/// ("1,234", "inf", "NaN", "", ".").
std::optional<Decimal> parse_decimal(std::string_view text);

/// Cuts the fraction to `decimals` digits, rounding half up on the first
/// dropped digit (away from zero, since it works on the digits alone), or
/// extends it with zeros.
void round_half_up(Decimal& d, uint64_t decimals);

}  // namespace qel_format_fixed_width
