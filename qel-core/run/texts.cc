/*
 * Formats numbers, paths and file names for messages, and works out which line of a .sql file a
 * source's error points at. The functions keep no state and don't call one another. Input that
 * doesn't fit comes back as it is: a path outside the base, a message without a readable note, a
 * name without an extension.
 */
#include "qel-core/run/texts.h"

#include <algorithm>
#include <charconv>

#include "qel-core/slash.h"
#include "qel-core/sqlsplit.h"

namespace qel_core::run {

std::string thousands(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where the digits left are a multiple of three: 1234567 gets one with 6 left and
    // one with 3 left. The test on `i` keeps 999 from starting with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string rel(const std::filesystem::path& base, const std::filesystem::path& path) {
  auto b = base.begin();
  auto p = path.begin();
  // Compares whole components, so "/p" is not taken for a parent of "/pp/x".
  for (; b != base.end() && p != path.end() && *b == *p; ++b, ++p) {}
  // An empty last component stands for a trailing slash of the base.
  if (b != base.end() && !(std::next(b) == base.end() && b->empty())) return slash(path);
  std::filesystem::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return slash(rest);
}

ErrorAt locate_error(std::uint64_t first_line, std::string_view sql, std::string message) {
  constexpr std::string_view kOpen = " (at character ", kClose = " of the statement)";
  // Takes the last opening, since the message itself could contain the same words earlier.
  const auto open = message.rfind(kOpen);
  if (open == std::string::npos || !std::string_view(message).ends_with(kClose)) {
    return {first_line, std::move(message)};
  }
  const auto digits = std::string_view(message).substr(open + kOpen.size(),
                                                       message.size() - kClose.size() - open - kOpen.size());
  std::uint64_t position = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), position);
  // The whole text between the marks must be a number from 1 up; "3x", 0 or an overflow leaves the
  // message untouched.
  if (error != std::errc() || end != digits.data() + digits.size() || position == 0) {
    return {first_line, std::move(message)};
  }
  // Characters, not bytes: skip every UTF-8 continuation byte.
  std::size_t at = 0;
  // Stops on the first byte of the wanted character, or at the end of `sql` when the position lies
  // beyond it.
  for (std::uint64_t chars = 0; at < sql.size(); ++at)
    if ((static_cast<unsigned char>(sql[at]) & 0xC0) != 0x80 && ++chars == position) break;
  const auto comments = sql.size() - sqlsplit::strip_leading_comments(sql).size();
  // A position inside the leading comments would put the start after the end; the minimum makes
  // that an empty stretch with no lines to add.
  const auto from = std::min(comments, at);
  const auto lines = static_cast<std::uint64_t>(std::count(sql.begin() + static_cast<std::ptrdiff_t>(from),
                                                           sql.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
  message.erase(open);
  return {first_line + lines, std::move(message)};
}

std::pair<std::string, std::string> split_ext(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

}  // namespace qel_core::run
