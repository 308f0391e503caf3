/*
 * Reads a PIC clause by summing its runs of characters first and judging the combination
 * afterwards. picture trims and upper-cases a copy, takes off a leading S, and adds up the X, 9
 * and marker counts in one pass, with read_count reading the number in parentheses. Errors quote
 * the caller's clause, not the copy, so users see what they wrote.
 */
#include "plugins/format-fixed_width/picture.h"

#include <string>

namespace qel_format_fixed_width {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A repeat count: an optional "+", then decimal digits without overflow,
// greater than zero.
bool read_count(std::string_view text, uint64_t& count) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  count = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently. Twenty nines are
    // refused at the last digit, so such a clause is reported as invalid and not as too wide.
    if (count > (UINT64_MAX - digit) / 10) return false;
    count = count * 10 + digit;
  }
  return count > 0;
}

}  // namespace

result::Result<Picture> picture(std::string_view clause) {
  const auto invalid = [&] {
    return result::fail("`picture` `{}` isn't a PIC clause like X(20), 9(7)V99 or S9(5)V99", clause);
  };
  const auto too_wide = [&] {
    return result::fail("`picture` `{}` is wider than the limit of {} characters", clause, kMaxWidth);
  };
  std::string_view rest = clause;
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && is_space(rest.back())) rest.remove_suffix(1);
  std::string upper(rest);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::string_view text = upper;
  const bool is_signed = !text.empty() && text[0] == 'S';
  if (is_signed) text.remove_prefix(1);

  // Runs of one character; counts are summed, never expanded.
  uint64_t xs = 0, nines = 0, after_marker = 0, markers = 0, total = 0;
  bool other = false;
  char marker = 0;
  while (!text.empty()) {
    const char c = text[0];
    text.remove_prefix(1);
    uint64_t count = 1;
    if (!text.empty() && text[0] == '(') {
      const std::size_t close = text.find(')');
      // An unclosed parenthesis runs to the end of the text: "X(5" reads as "X(5)".
      if (!read_count(text.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1), count)) {
        return invalid();
      }
      text.remove_prefix(close == std::string_view::npos ? text.size() : close + 1);
    }
    // The single count is tested before it is added, so the sum stays at or below twice the limit
    // and can't overflow.
    if (count > kMaxWidth || (total += count) > kMaxWidth) return too_wide();
    if (c == 'X') {
      xs += count;
    } else if (c == '9') {
      nines += count;
      if (markers > 0) after_marker += count;
    } else if (c == 'V' || c == '.') {
      markers += count;
      marker = c;
      // A marker counts as a character after an earlier one.
      if (markers > 1) after_marker += count;
    } else {
      // Only noted, so that the loop goes on and a width over the limit is reported ahead of an
      // unknown letter.
      other = true;
    }
  }
  if (other) return invalid();
  if (xs > 0 && nines == 0 && markers == 0) {
    if (is_signed) return invalid();
    return Picture{.text = true, .width = xs};
  }
  // A number picture needs at least one 9, no X and at most one marker. A repeated marker such as
  // V(2) counts as two and fails here.
  if (xs > 0 || nines == 0 || markers > 1) return invalid();
  // S9(5)V99 gives 7 nines, 2 of them after the marker: width 7, 2 decimals. 9(5).99 has the same
  // nines plus a written point: width 8.
  return Picture{.text = false,
                 .width = nines + (marker == '.' ? 1 : 0),
                 .decimals = after_marker,
                 .implied_point = marker != '.',
                 .is_signed = is_signed};
}

}  // namespace qel_format_fixed_width
