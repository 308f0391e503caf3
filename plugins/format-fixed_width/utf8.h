#pragma once
// Widths count characters (Unicode scalar values), not bytes. Texts here are
// UTF-8 from the value display; a stray byte that isn't UTF-8 counts as one
// character, as the encoders read it.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace qel_format_fixed_width::utf8 {

/// The number of characters of `text`; with `line_break`, also whether it
/// holds a CR or LF. Eight bytes at a time: a continuation byte is 10xxxxxx.
inline std::size_t count(std::string_view text, bool* line_break = nullptr) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  const auto has_byte = [](uint64_t w, unsigned char b) {
    const uint64_t x = w ^ (kOnes * b);
    return ((x - kOnes) & ~x & kHigh) != 0;
  };
  std::size_t n = text.size();
  bool breaks = false;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    n -= static_cast<std::size_t>(std::popcount(w & ~(w << 1) & kHigh));
    breaks |= has_byte(w, '\r') || has_byte(w, '\n');
  }
  for (; i < text.size(); ++i) {
    const char c = text[i];
    n -= (static_cast<unsigned char>(c) & 0xC0) == 0x80;
    breaks |= c == '\r' || c == '\n';
  }
  if (line_break) *line_break = breaks;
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
