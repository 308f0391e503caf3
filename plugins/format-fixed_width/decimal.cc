/*
 * Turns number text into a sign and two digit strings, then rounds those strings in place.
 * parse_decimal trims the text and sends ordinary digits straight to plain; text in exponent form
 * is first expanded by exponent_form and then read by plain as well, so both routes meet the same
 * syntax check. round_half_up carries by hand over the digits and needs them to be ASCII digits,
 * as plain guarantees.
 */
#include "plugins/format-fixed_width/decimal.h"

#include <charconv>
#include <cmath>

namespace qel_format_fixed_width {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// True for an empty text, which is what lets plain accept "5." and ".5".
bool all_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<Decimal> plain(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Decimal d;
  if (text[0] == '+' || text[0] == '-') {
    d.negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const std::size_t point = text.find('.');
  const std::string_view integer = text.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  // A second "." ends up in the fraction and fails the digit check there. A lone "." or a lone
  // sign fails because both parts are empty.
  if ((integer.empty() && fraction.empty()) || !all_digits(integer) || !all_digits(fraction)) return std::nullopt;
  d.integer = integer;
  d.fraction = fraction;
  return d;
}

// A float in the usual decimal syntax, written back in its shortest plain
// digits: "1e20" is "100000000000000000000".
std::optional<std::string> exponent_form(std::string_view text) {
  std::string out;
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    if (digits[0] == '-') out.push_back('-');
    digits.remove_prefix(1);
  }
  // The sign is already taken off, but from_chars would accept a minus of its own, so without this
  // check "+-1e5" would get through.
  if (digits.empty() || !(digits[0] == '.' || (digits[0] >= '0' && digits[0] <= '9'))) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Out of range reads as not finite.
  if (error != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value)) return std::nullopt;
  // The largest double has 309 digits before the point and the smallest, 5e-324, has 324 after it,
  // so either fits.
  char buf[400];
  const auto written = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::fixed);
  out.append(buf, written.ptr);
  return out;
}

}  // namespace

std::optional<Decimal> parse_decimal(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  bool exponent = false;
  for (char c : text) exponent |= c == 'e' || c == 'E';
  if (exponent) {
    const auto expanded = exponent_form(text);
    if (!expanded) return std::nullopt;
    return plain(*expanded);
  }
  return plain(text);
}

// Example: "9.96" to one decimal drops the 6, so the kept 9 turns to 0 and carries, the integer 9
// turns to 0 and carries again, and a 1 is put in front: "10.0".
void round_half_up(Decimal& d, uint64_t decimals) {
  if (d.fraction.size() <= decimals) {
    d.fraction.append(decimals - d.fraction.size(), '0');
    return;
  }
  // Read before the resize below drops the digit. The index is valid because the fraction is
  // longer than `decimals` here.
  const bool up = d.fraction[decimals] >= '5';
  d.fraction.resize(decimals);
  if (!up) return;
  // One digit string, increased by one from the right.
  for (std::size_t i = d.fraction.size(); i-- > 0;) {
    if (d.fraction[i] != '9') {
      ++d.fraction[i];
      return;
    }
    d.fraction[i] = '0';
  }
  for (std::size_t i = d.integer.size(); i-- > 0;) {
    if (d.integer[i] != '9') {
      ++d.integer[i];
      return;
    }
    d.integer[i] = '0';
  }
  // Reached when the kept digits were all 9 or there were none: ".5" to 0 decimals becomes "1".
  d.integer.insert(d.integer.begin(), '1');
}

}  // namespace qel_format_fixed_width
