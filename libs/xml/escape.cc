/*
 * Rewrites text byte by byte so that XML can carry it. The entity pass copies unchanged runs in
 * bulk and swaps single markup characters, while the spreadsheet pass picks a branch at each
 * index: control byte, literal escape, noncharacter or plain byte. The yes/no check and the
 * rewriting pass test the same three conditions through shared helpers, so a condition changed in
 * one has to change in the other.
 */
#include "xml/escape.h"

#include <cstdint>

namespace xml {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// `_xHHHH_` starting at `at`: the sequence a reader decodes.
bool escape_sequence_at(std::string_view text, std::size_t at) {
  // Callers pass an index inside the text, so the subtraction can't wrap. The length test comes
  // first because it makes the reads up to `at + 6` valid.
  if (text.size() - at < 7 || text[at] != '_' || text[at + 1] != 'x' || text[at + 6] != '_') return false;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    if (!is_hex(text[i])) return false;
  }
  return true;
}

// U+FFFE and U+FFFF are EF BF BE and EF BF BF in UTF-8.
bool noncharacter_at(std::string_view text, std::size_t at) {
  return text.size() - at >= 3 && static_cast<uint8_t>(text[at]) == 0xEF &&
         static_cast<uint8_t>(text[at + 1]) == 0xBF && (static_cast<uint8_t>(text[at + 2]) & 0xFE) == 0xBE;
}

// Without the cast, bytes from 0x80 up are negative where `char` is signed and would count as
// control characters.
bool is_control(char c) { return static_cast<uint8_t>(c) < 0x20 && c != '\t' && c != '\n'; }

void append_escape(unsigned code, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.append("_x");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 0xF]);
  out.push_back('_');
}

}  // namespace

// `text` must not be a view into `out`: an append may reallocate and leave it dangling.
void escape(std::string_view text, std::string& out, bool attribute) {
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char* entity = nullptr;
    switch (text[i]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"':
        if (attribute) entity = "&quot;";
        break;
      default: break;
    }
    if (!entity) continue;
    out.append(text.substr(plain, i - plain)).append(entity);
    plain = i + 1;
  }
  out.append(text.substr(plain));
}

bool needs_ooxml_escape(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_control(c) || (c == '_' && escape_sequence_at(text, i)) || (c == '\xEF' && noncharacter_at(text, i))) {
      return true;
    }
  }
  return false;
}

std::string ooxml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_control(c)) {
      append_escape(static_cast<uint8_t>(c), out);
    } else if (c == '_' && escape_sequence_at(text, i)) {
      // Consuming one byte lets sequences share an underscore: `_x0041_x0042_` becomes
      // `_x005F_x0041_x005F_x0042_`.
      append_escape('_', out);  // the rest, "xHHHH_", follows as it is
    } else if (c == '\xEF' && noncharacter_at(text, i)) {
      append_escape(static_cast<uint8_t>(text[i + 2]) == 0xBE ? 0xFFFE : 0xFFFF, out);
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace xml
