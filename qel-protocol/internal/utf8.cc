/*
 * Trims text in one forward walk over its characters, noting where the first and last non-white
 * ones lie.
 */
#include "qel-protocol/internal/utf8.h"

#include "utf8/utf8.h"

namespace qel_protocol::detail {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  // These starting values mean none found yet, so empty or all-white text yields an empty view.
  std::size_t start = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    if (!is_white_space(utf8::next_char(text, pos))) {
      if (start == text.size()) start = at;
      end = pos;
    }
  }
  return start < end ? text.substr(start, end - start) : std::string_view{};
}

}  // namespace qel_protocol::detail
