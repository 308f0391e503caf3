#include "columnar/decimal.h"

#include <algorithm>
#include <cstring>

namespace columnar {
namespace {

// Places the point `scale` digits from the right of `digits` (a magnitude).
std::string scaled(const std::string& digits, bool negative, int32_t scale) {
  std::string out = negative ? "-" : "";
  if (scale <= 0) {
    out += digits;
    out.append(static_cast<std::size_t>(-static_cast<int64_t>(scale)), '0');
    return out;
  }
  const auto s = static_cast<std::size_t>(scale);
  if (digits.size() <= s) {
    out += "0.";
    out.append(s - digits.size(), '0');
    out += digits;
  } else {
    out.append(digits, 0, digits.size() - s);
    out += '.';
    out.append(digits, digits.size() - s, s);
  }
  return out;
}

}  // namespace

std::string Decimal128::to_string(int32_t scale) const {
  const bool negative = value_ < 0;
  // Work on the magnitude as unsigned so the smallest value doesn't overflow.
  auto magnitude = negative ? -static_cast<unsigned __int128>(value_)
                            : static_cast<unsigned __int128>(value_);
  std::string digits;
  do {
    digits += static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  std::reverse(digits.begin(), digits.end());
  return scaled(digits, negative, scale);
}

std::string decimal256_to_string(const std::byte* value, int32_t scale) {
  uint64_t words[4];
  std::memcpy(words, value, 32);
  const bool negative = words[3] >> 63;
  if (negative) {
    // Two's complement negation across the words.
    unsigned carry = 1;
    for (auto& w : words) {
      w = ~w + carry;
      carry = carry && w == 0;
    }
  }
  std::string digits;
  for (;;) {
    // Divide the 256-bit magnitude by 10, most significant word first.
    unsigned __int128 rest = 0;
    bool zero = true;
    for (int k = 3; k >= 0; --k) {
      const unsigned __int128 part = (rest << 64) | words[k];
      words[k] = static_cast<uint64_t>(part / 10);
      rest = part % 10;
      zero = zero && words[k] == 0;
    }
    digits += static_cast<char>('0' + static_cast<int>(rest));
    if (zero) break;
  }
  std::reverse(digits.begin(), digits.end());
  return scaled(digits, negative, scale);
}

}  // namespace columnar
