/*
 * Scans and orders the pieces of version text. The two `take_` functions work on a caller's view:
 * they measure a run of characters, check it, and advance the view only on success, so a failed
 * call leaves it where it was. `compare_labels` walks two labels one identifier at a time and
 * leaves each pair to `compare_identifier`, which handles digit runs as text and so has no size
 * limit.
 */
#include "semver/internal/lex.h"

#include <algorithm>
#include <limits>

namespace semver::detail {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_label_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
}

bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// Numeric identifiers may exceed 64 bits; with leading zeros stripped, the
// longer digit run is the larger number.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // For an all-zero run the search gives npos, which the `min` turns into the whole length,
  // leaving an empty view that sorts lowest. 007 against 10 becomes 7 against 10, and the shorter
  // run is less.
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_num = all_digits(a), b_num = all_digits(b);
  if (a_num && b_num) {
    if (auto by_value = compare_numeric(a, b); by_value != 0) return by_value;
    return a.compare(b) <=> 0;  // only build metadata may differ in leading zeros
  }
  // Exactly one side is numeric here, and it sorts lower: `1` comes before `a`.
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

result::Result<std::uint64_t> take_number(std::string_view& rest) {
  std::size_t n = 0;
  while (n < rest.size() && is_digit(rest[n])) ++n;
  if (n == 0) {
    if (rest.empty()) return result::fail("expected a number at the end");
    return result::fail("expected a number at `{}`", rest);
  }
  const std::string_view digits = rest.substr(0, n);
  if (n > 1 && digits[0] == '0') return result::fail("leading zero in `{}`", digits);
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. At
    // 1844674407370955161 a next digit of 5 still fits, as the limit is that same number; a 6
    // lowers the limit by one and fails.
    if (value > (kMax - d) / 10) return result::fail("`{}` is too large for a version number", digits);
    value = value * 10 + d;
  }
  rest.remove_prefix(n);
  return value;
}

result::Result<std::string_view> take_label(std::string_view& rest, Label kind) {
  const char* what = kind == Label::Pre ? "pre-release" : "build metadata";
  std::size_t n = 0;
  while (n < rest.size() && is_label_char(rest[n])) ++n;
  const std::string_view label = rest.substr(0, n);
  std::size_t start = 0;
  while (true) {
    // The last identifier has no dot after it, so it ends at the label's end.
    const std::size_t dot = std::min(label.find('.', start), label.size());
    const std::string_view id = label.substr(start, dot - start);
    // Also catches an empty label and a trailing dot: after `a.` the next identifier starts at the
    // end and has no characters.
    if (id.empty()) return result::fail("empty identifier in the {} `{}`", what, label);
    if (kind == Label::Pre && id.size() > 1 && id[0] == '0' && all_digits(id))
      return result::fail("leading zero in the pre-release identifier `{}`", id);
    if (dot == label.size()) break;
    start = dot + 1;
  }
  rest.remove_prefix(n);
  return label;
}

std::strong_ordering compare_labels(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const std::size_t da = std::min(a.find('.'), a.size()), db = std::min(b.find('.'), b.size());
    if (auto c = compare_identifier(a.substr(0, da), b.substr(0, db)); c != 0) return c;
    // Skips the identifier and its dot; the clamp covers the last identifier, which has no dot to
    // skip.
    a.remove_prefix(std::min(da + 1, a.size()));
    b.remove_prefix(std::min(db + 1, b.size()));
  }
  // Here at least one list has run out. With `rc` against `rc.1` only the second has identifiers
  // left, so the first is less.
  return !a.empty() <=> !b.empty();
}

}  // namespace semver::detail
