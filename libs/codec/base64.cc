/*
 * Encodes and decodes base64 through OpenSSL's block functions. The encoders share append, which
 * writes at the end of a string, so MIME lines build up in the caller's buffer without
 * temporaries. Decoding checks the text itself first, because OpenSSL is more lenient, and then
 * takes the padding off the length.
 */
#include "codec/base64.h"

#include <openssl/evp.h>

namespace codec::base64 {
namespace {

constexpr std::size_t kLineChars = 76;
// 57 bytes, a multiple of three, so a full line never carries padding.
constexpr std::size_t kLineBytes = kLineChars / 4 * 3;  // input bytes per line

// Rounds up to whole groups: 1 to 3 bytes give 4 characters, 4 bytes give 8.
std::size_t encoded_size(std::size_t size) { return (size + 2) / 3 * 4; }

// Appends the padded encoding of `bytes` to `out`.
void append(std::string& out, std::string_view bytes) {
  const std::size_t start = out.size();
  // EVP_EncodeBlock writes a terminating NUL after the text.
  out.resize(start + encoded_size(bytes.size()) + 1);
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // Drops the NUL again.
  out.resize(start + static_cast<std::size_t>(n));
}

bool in_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  append(out, bytes);
  return out;
}

std::string encode_url(std::string_view bytes) {
  std::string text = encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (auto& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

std::optional<std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock would skip white space at either end; base64 here has none.
  for (char c : text)
    if (!in_alphabet(c) && c != '=') return std::nullopt;
  std::string out(text.size() / 4 * 3 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t size = static_cast<std::size_t>(n);
  // "Zg==" decodes to 3 bytes, and its two "=" bring that down to 1.
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '=' && size > 0; --i) --size;
  out.resize(size);
  return out;
}

void append_lines(std::string& out, std::string_view bytes) {
  // Each line's passing NUL fits in the room counted for its CRLF.
  out.reserve(out.size() + lines_size(bytes.size()));
  for (std::size_t start = 0; start < bytes.size(); start += kLineBytes) {
    append(out, bytes.substr(start, kLineBytes));
    out += "\r\n";
  }
}

// Must agree with append_lines: 115 bytes make 3 lines, 156 characters plus 6 for the line ends.
std::size_t lines_size(std::size_t size) {
  const std::size_t lines = (size + kLineBytes - 1) / kLineBytes;
  return encoded_size(size) + lines * 2;
}

}  // namespace codec::base64
