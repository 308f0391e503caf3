/*
 * Checks, repairs, decodes and encodes UTF-8, with two helpers for ASCII text. sequence_at decides
 * what is well-formed and how far to step; valid, append_lossy, next_char and char_length build on
 * it, so they agree on where a character or an ill-formed subpart ends. Its length is at least 1,
 * which keeps the loops moving forward.
 */
#include "utf8/utf8.h"

#include <cstdint>
#include <cstring>

namespace utf8 {
namespace {

// The sequence at `pos`: its length when well-formed, else (`valid` false)
// the length of its maximal subpart, at least 1, which one U+FFFD replaces.
struct Sequence {
  std::size_t length;
  bool valid;
};

// Reads text[pos] unchecked, so `pos` must be inside `text`. E2 82 before a "z" gives {2, false}.
// ED A0 80 gives {1, false}, as A0 is above the limit of 9F; A0 and 80 then fail one by one.
Sequence sequence_at(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return {1, true};
  std::size_t need;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return {1, false};  // a continuation byte, C0, C1 or F5 to FF: never a start
  }
  std::size_t got = 1;
  // Stops at the first byte that can't belong and leaves it to start the next sequence.
  while (got < need && pos + got < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos + got]);
    if (got == 1 ? (b < low || b > high) : (b & 0xC0) != 0x80) break;
    ++got;
  }
  return {got, got == need};
}

}  // namespace

bool valid(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Mostly ASCII: skip eight bytes at a time while no high bit is set.
    while (pos + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + pos, 8);
      // The mask holds the top bit of each byte, so the machine's byte order doesn't matter.
      if (word & 0x8080808080808080ull) break;
      pos += 8;
    }
    // The skipping may stop exactly at the end, where sequence_at must not read.
    if (pos >= text.size()) break;
    const Sequence seq = sequence_at(text, pos);
    if (!seq.valid) return false;
    pos += seq.length;
  }
  return true;
}

void append_lossy(std::string_view text, std::string& out) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Sequence seq = sequence_at(text, pos);
    if (seq.valid) out.append(text.substr(pos, seq.length));
    else out += kReplacement;
    pos += seq.length;
  }
}

std::string lossy(std::string_view text) {
  std::string out;
  // Only a first guess: a lone bad byte grows to the three bytes of U+FFFD.
  out.reserve(text.size());
  append_lossy(text, out);
  return out;
}

char32_t next_char(std::string_view text, std::size_t& pos) {
  const Sequence seq = sequence_at(text, pos);
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  char32_t c = 0xFFFD;
  if (seq.valid) {
    switch (seq.length) {
      case 1: c = byte(0); break;
      case 2: c = (char32_t{byte(0)} & 0x1F) << 6 | (byte(1) & 0x3F); break;
      // E2 82 AC: 2 << 12, 2 << 6 and 2C join to U+20AC.
      case 3: c = (char32_t{byte(0)} & 0x0F) << 12 | (char32_t{byte(1)} & 0x3F) << 6 | (byte(2) & 0x3F); break;
      default:
        c = (char32_t{byte(0)} & 0x07) << 18 | (char32_t{byte(1)} & 0x3F) << 12 | (char32_t{byte(2)} & 0x3F) << 6 |
            (byte(3) & 0x3F);
    }
  }
  // Moved last, because byte() reads through the `pos` reference.
  pos += seq.length;
  return c;
}

std::size_t char_length(std::string_view text, std::size_t pos) {
  const Sequence seq = sequence_at(text, pos);
  return seq.valid ? seq.length : 0;
}

// `c` isn't checked: a surrogate would come out as three ill-formed bytes.
void append_char(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  // Nothing but white space: the search from the back would find no position either.
  if (first == std::string_view::npos) return {};
  // A view into the caller's bytes, valid no longer than they are.
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace utf8
