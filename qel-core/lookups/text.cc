/*
 * Reads whole files into memory, checks text for valid UTF-8 and trims Unicode white space by
 * looking at the raw bytes. trim takes one encoded space at a time off the front and then off the
 * back until neither end has one. It returns a view into its argument, so those bytes must outlive
 * the result.
 */
#include "qel-core/lookups/text.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "utf8/utf8.h"

namespace qel_core::lookups {

namespace {

// Length of the White_Space character that starts `s`, or 0.
std::size_t space_at_start(std::string_view s) {
  if (s.empty()) return 0;
  // A byte past the end reads as 0, so a sequence that is cut short counts as no space.
  auto b = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  unsigned c = b(0);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  // The lower bound 0x80 keeps the 0 of a missing third byte from passing as <= 0x8A.
  if (c == 0xE2 && b(1) == 0x80 &&
      (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF) && b(2) >= 0x80)
    return 3;                                                 // U+2000..200A, 2028, 2029, 202F
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the White_Space character that ends `s`, or 0.
std::size_t space_at_end(std::string_view s) {
  // The space must fill the whole tail: for U+3000, E3 80 80, tails of one and two bytes give 0
  // and three bytes match.
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (space_at_start(s.substr(s.size() - n)) == n) return n;
  return 0;
}

}  // namespace

result::Result<std::string> read_file(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return result::fail(std::generic_category().message(errno));
  std::string out;
  char buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) out.append(buf, n);
  // fread returns 0 both at the end and on an error; ferror tells them apart.
  if (std::ferror(f.get())) return result::fail(std::generic_category().message(errno));
  return out;
}

result::Result<std::string> read_utf8(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (text && !valid_utf8(*text)) return result::fail("the file isn't valid UTF-8");
  return text;
}

bool valid_utf8(std::string_view s) { return utf8::valid(s); }

std::string_view trim(std::string_view text) {
  while (std::size_t n = space_at_start(text)) text.remove_prefix(n);
  while (std::size_t n = space_at_end(text)) text.remove_suffix(n);
  return text;
}

}  // namespace qel_core::lookups
