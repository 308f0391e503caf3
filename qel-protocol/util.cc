/*
 * Small helpers for text, numbers and files that work independently of one another and keep no
 * state. The parsers check their whole input and refuse what doesn't fit, parse_cell with an empty
 * optional and scaled_decimal with an error result, rather than rounding or clamping. The text
 * functions differ in their unit: percent_encode goes byte by byte, while summarize counts decoded
 * characters.
 */
#include "qel-protocol/util.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <limits>

#include <fmt/core.h>

#include "utf8/utf8.h"

#include "qel-protocol/internal/utf8.h"

namespace qel_protocol::util {
namespace {

// Plain ASCII ranges keep these tests independent of the locale and well defined for negative char
// values, unlike the <cctype> functions.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

// Returns row and column counted from zero, row first: `$B$3` gives (2, 1). Either `$` may be left
// out, and letters may be in either case.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_cell(std::string_view text) {
  std::string_view rest = detail::trim_white_space(text);
  if (rest.starts_with('$')) rest.remove_prefix(1);
  std::size_t letters = 0;
  while (letters < rest.size() && is_letter(rest[letters])) ++letters;
  if (letters < 1 || letters > 3) return std::nullopt;
  const std::string_view column_text = rest.substr(0, letters);
  rest.remove_prefix(letters);
  if (rest.starts_with('$')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t row = 0;
  for (const char c : rest) {
    if (!is_digit(c)) return std::nullopt;
    row = row * 10 + static_cast<std::uint64_t>(c - '0');
    // Past the sheet's last row the value can only grow; stop before overflow.
    if (row > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  std::uint32_t column = 0;
  for (const char c : column_text) {
    const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    // Letters count from 1 to 26 with no zero digit, so `Z` is 26, `AA` is 1 * 26 + 1 = 27 and
    // `XFD` is 16384, the last column allowed.
    column = column * 26 + static_cast<std::uint32_t>(upper - 'A' + 1);
  }
  // The lower bounds matter for the subtraction below: row 0 in `A0` would wrap around.
  if (column < 1 || column > 16384 || row < 1 || row > 1048576) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(row - 1), column - 1};
}

// Returns the number times ten to the power of scale, exactly or not at all: `1.5` at scale 2
// gives 150.
result::Result<__int128> scaled_decimal(std::string_view text, std::int8_t scale) {
  const auto failure = [&] {
    return result::fail("`{}` isn't a decimal that fits scale {}", text, static_cast<int>(scale));
  };
  std::string_view rest = detail::trim_white_space(text);
  bool negative = false;
  if (rest.starts_with('+') || rest.starts_with('-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  const auto point = rest.find('.');
  const std::string_view whole = rest.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view{} : rest.substr(point + 1);
  // `5.` and `.5` are accepted, but a lone point or sign has no digits and fails.
  if (whole.empty() && fraction.empty()) return failure();
  for (const char c : whole)
    if (!is_digit(c)) return failure();
  for (const char c : fraction)
    if (!is_digit(c)) return failure();

  std::string digits;
  digits.reserve(whole.size() + fraction.size());
  digits.append(whole).append(fraction);
  const int fraction_digits = static_cast<int>(fraction.size());
  if (fraction_digits > scale) {
    // Only zeros may be dropped: at scale 2, `1.500` gives 150 and `1.505` fails. A negative scale
    // also removes zeros from the whole part, so `1200` at scale -2 gives 12.
    for (int drop = fraction_digits - scale; drop > 0 && !digits.empty(); --drop) {
      if (digits.back() != '0') return failure();
      digits.pop_back();
    }
  } else {
    digits.append(static_cast<std::size_t>(scale - fraction_digits), '0');
  }

  constexpr __int128 max = static_cast<__int128>((~static_cast<unsigned __int128>(0)) >> 1);
  __int128 value = 0;
  for (const char c : digits) {
    const int digit = c - '0';
    // Tested before multiplying, because signed overflow is undefined. The sign is applied last,
    // so the magnitude can't exceed 2^127 - 1 for negative numbers either.
    if (value > (max - digit) / 10) return failure();
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

// A character of several bytes becomes several escapes: `é` in UTF-8 gives `%C3%A9`. `%` is
// escaped as well, so encoding twice changes the text again.
std::string percent_encode(std::string_view text, bool keep_slash) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const bool kept = is_letter(c) || is_digit(c) || c == '-' || c == '.' || c == '_' ||
                      c == '~' || (keep_slash && c == '/');
    if (kept) {
      out.push_back(c);
    } else {
      // Where char is signed, bytes above 0x7F are negative and would give a negative index into
      // hex without this cast.
      const auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 0x0F]);
    }
  }
  return out;
}

// A path ending in `/` gives an empty name.
std::string file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return utf8::lossy(last);
}

result::Result<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  if (in) {
    in.seekg(0, std::ios::end);
    const auto size = in.tellg();
    in.seekg(0);
    if (size > 0) {
      bytes.resize(static_cast<std::size_t>(size));
      in.read(bytes.data(), size);
    }
  }
  // One test covers a failed open, a failed seek and a read that came up short. An empty file
  // skips the read and returns an empty string.
  if (!in) return result::fail("can't read {}: {}", path, std::strerror(errno));
  return bytes;
}

// Joins each run of white space into one space and cuts after limit characters: `a  b c` with
// limit 3 gives `a b…`. The ellipsis isn't counted in the limit.
std::string summarize(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t chars = 0;
  bool pending_space = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    if (detail::is_white_space(utf8::next_char(text, pos))) {
      // A space is only noted here and written once another character follows, so leading and
      // trailing white space vanish and trailing space alone doesn't cause an ellipsis.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      if (chars == limit) return out + "…";
      out.push_back(' ');
      ++chars;
      pending_space = false;
    }
    if (chars == limit) return out + "…";
    out.append(text.substr(at, pos - at));
    ++chars;
  }
  return out;
}

// Any signal other than SIGINT is described as SIGTERM.
std::string interrupted_by(int signal) { return signal == SIGINT ? "interrupted by SIGINT" : "interrupted by SIGTERM"; }

}  // namespace qel_protocol::util
