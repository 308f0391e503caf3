#include "qel-core/slash.h"

#include <string_view>

namespace qel_core {
namespace {

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::string slash(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char b = at(i);
    if (b < 0x80) {
      out += b == '\\' ? '/' : static_cast<char>(b);
      ++i;
      continue;
    }
    // A malformed sequence is replaced as a whole up to the first byte that
    // can't continue it (the "maximal subpart"), which then starts afresh.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    std::size_t j = i + 1;
    if (len > 0 && j < bytes.size() && at(j) >= lo && at(j) <= hi) {
      ++j;
      while (j < i + len && j < bytes.size() && is_continuation(at(j))) ++j;
    }
    if (len > 0 && j == i + len)
      out.append(bytes, i, len);
    else
      out += kReplacementChar;
    i = j;
  }
  return out;
}

}  // namespace qel_core
