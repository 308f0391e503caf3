// Prints every Unicode scalar value from U+0080 up that an encoding can
// write, one "<code point hex> <bytes hex>" line each, for the round-trip
// check in roundtrip_check.js.
#include <cstdio>
#include <string>

#include "encoding/encoding.h"

int main(int argc, char** argv) {
  if (argc != 2) return std::fprintf(stderr, "usage: encode_all <label>\n"), 2;
  const auto enc = encoding::for_label(argv[1]);
  if (!enc) return std::fprintf(stderr, "unknown label %s\n", argv[1]), 2;
  std::string utf8;
  std::string out;
  for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    utf8.clear();
    if (cp < 0x800) {
      utf8 += static_cast<char>(0xC0 | (cp >> 6));
    } else if (cp < 0x10000) {
      utf8 += static_cast<char>(0xE0 | (cp >> 12));
      utf8 += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    } else {
      utf8 += static_cast<char>(0xF0 | (cp >> 18));
      utf8 += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      utf8 += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    }
    utf8 += static_cast<char>(0x80 | (cp & 0x3F));
    out.clear();
    if (!encoding::encode(*enc, utf8, out)) continue;
    std::printf("%x ", static_cast<unsigned>(cp));
    for (unsigned char b : out) std::printf("%02x", b);
    std::putchar('\n');
  }
  return 0;
}
