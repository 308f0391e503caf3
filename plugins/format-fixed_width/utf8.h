#pragma once
// Widths count characters (Unicode scalar values), not bytes. Texts here are
// UTF-8 from the value display; a stray byte that isn't UTF-8 counts as one
// character, as the encoders read it.

#include <cstddef>
#include <string_view>

namespace qel_format_fixed_width::utf8 {

/// The number of characters of `text`.
inline std::size_t count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

/// The number of bytes of the first `chars` characters of `text` (all of
/// it when it has fewer).
inline std::size_t prefix_bytes(std::string_view text, std::size_t chars) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == chars) break;
  }
  return i;
}

}  // namespace qel_format_fixed_width::utf8
