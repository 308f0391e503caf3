/*
 * Writes doubles as decimal text. `shortest` splits a value into sign, digits and exponent, and
 * `plain` lays these out without an exponent. `float_sql` chooses between that layout and
 * scientific notation by magnitude, while `plain_decimal` uses the plain layout throughout.
 */
#include "qel-core/lookups/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace qel_core::lookups {

namespace {

// value = (-1)^negative * d1.d2d3... * 10^exponent, digits without a dot.
struct Shortest {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

// `to_chars` without a precision yields the fewest digits that read back as the same double. For
// 1500 it writes `1.5e+03`, which becomes digits `15` and exponent 3.
Shortest shortest(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  Shortest s;
  if (!text.empty() && text.front() == '-') {
    s.negative = true;
    text.remove_prefix(1);
  }
  auto e = text.find('e');
  for (char c : text.substr(0, e))
    if (c != '.') s.digits.push_back(c);
  // `from_chars` accepts a minus but no plus, so a `+` after the `e` is stepped over.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(),
                  s.exponent);
  return s;
}

std::string plain(const Shortest& s, bool keep_fraction) {
  std::string out = s.negative ? "-" : "";
  const std::string& d = s.digits;
  if (s.exponent >= 0) {
    // Number of digits before the dot. 12.5 has digits `125` and exponent 1, so two go in front;
    // 1500 has digits `15` and exponent 3, so two zeros are added.
    auto whole = static_cast<std::size_t>(s.exponent) + 1;
    if (d.size() <= whole) {
      out += d;
      out.append(whole - d.size(), '0');
      if (keep_fraction) out += ".0";
    } else {
      out += d.substr(0, whole);
      out += '.';
      out += d.substr(whole);
    }
  } else {
    out += "0.";
    // For 0.05 the exponent is -2, so one zero goes between `0.` and the digit 5.
    out.append(static_cast<std::size_t>(-s.exponent - 1), '0');
    out += d;
  }
  return out;
}

}  // namespace

std::string float_sql(double value) {
  Shortest s = shortest(value);
  double magnitude = std::fabs(value);
  if (magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
    // The sign is left alone, so negative zero gives `-0.0`; `plain_decimal` returns `0` for it.
    if (magnitude == 0) s.digits.assign(1, '0'), s.exponent = 0;
    return plain(s, true);
  }
  std::string out = s.negative ? "-" : "";
  out += s.digits.substr(0, 1);
  if (s.digits.size() > 1) out.append(1, '.').append(s.digits, 1);
  out.append(1, 'e').append(std::to_string(s.exponent));
  return out;
}

std::string plain_decimal(double value) {
  if (value == 0) return "0";
  return plain(shortest(value), false);
}

}  // namespace qel_core::lookups
