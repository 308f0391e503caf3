/*
 * Holds the text rules that discovery and reading share: what counts as an identifier, how
 * configuration words map to enum members and back, and which extension a path has. The word
 * tables are indexed by enum value, so `word` and the parsers undo each other only while tables
 * and enums keep the same order.
 */
#include "qel-core/lookups/lookup.h"

#include <array>

#include "utf8/utf8.h"

namespace qel_core::lookups {

namespace {

// Must list the words in the order of `ColType`, as must the next table for `LoadMode`. A member
// without a word would make `word` read past the end.
constexpr std::array<std::string_view, 5> kColTypeWords = {"string", "integer", "number",
                                                           "boolean", "date"};
constexpr std::array<std::string_view, 3> kLoadModeWords = {"auto", "inline", "temp_table"};

bool ident_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

}  // namespace

// Spells out `IDENT` by hand, so a change to one needs the same change here. It works on bytes,
// which refuses letters outside ASCII.
bool is_ident(std::string_view text) {
  if (text.empty() || !ident_start(text.front())) return false;
  for (char c : text)
    if (!ident_start(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

std::string_view word(ColType type) { return kColTypeWords[static_cast<std::size_t>(type)]; }
std::string_view word(LoadMode mode) { return kLoadModeWords[static_cast<std::size_t>(mode)]; }

std::optional<ColType> parse_col_type(std::string_view w) {
  for (std::size_t i = 0; i < kColTypeWords.size(); ++i)
    if (kColTypeWords[i] == w) return static_cast<ColType>(i);
  return std::nullopt;
}

std::optional<LoadMode> parse_load_mode(std::string_view w) {
  for (std::size_t i = 0; i < kLoadModeWords.size(); ++i)
    if (kLoadModeWords[i] == w) return static_cast<LoadMode>(i);
  return std::nullopt;
}

std::string lower_extension(std::string_view path) {
  // Without a slash `rfind` gives `npos`, and adding 1 wraps it to 0, which keeps the whole path.
  const std::string_view name = path.substr(path.rfind('/') + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return utf8::ascii_lower(name.substr(dot + 1));
}

}  // namespace qel_core::lookups
