#include "columnar/decimal.h"

#include <algorithm>

namespace columnar {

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
  if (scale < 0) {
    digits.append(static_cast<std::size_t>(-scale), '0');
  } else if (scale > 0) {
    const auto s = static_cast<std::size_t>(scale);
    if (digits.size() <= s) digits.insert(0, s + 1 - digits.size(), '0');
    digits.insert(digits.size() - s, ".");
  }
  return negative ? "-" + digits : digits;
}

}  // namespace columnar
