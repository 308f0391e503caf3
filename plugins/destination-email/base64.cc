/*
 * Encodes bytes three at a time into four digits, either as one run or in CRLF-ended lines. Both
 * forms share one appending routine, and the output size is computed up front so that the string
 * is reserved once.
 */
#include "plugins/destination-email/base64.h"

namespace destination_email::base64 {
namespace {

constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kLineChars = 76;                 // RFC 2045's limit
// 76 / 4 * 3 is 57, a multiple of 3, so padding can occur in the last line only.
constexpr std::size_t kLineBytes = kLineChars / 4 * 3;  // input bytes per line

void append(std::string& out, std::string_view bytes) {
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], kDigits[v & 63]};
  }
  // One byte left gives two digits and "==", two give three digits and "=": "M" becomes "TQ==".
  if (const auto left = bytes.size() - i) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (left == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], left == 2 ? kDigits[(v >> 6) & 63] : '=', '='};
  }
}

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  append(out, bytes);
  return out;
}

void append_lines(std::string& out, std::string_view bytes) {
  out.reserve(out.size() + lines_size(bytes.size()));
  for (std::size_t start = 0; start < bytes.size(); start += kLineBytes) {
    append(out, bytes.substr(start, kLineBytes));
    out += "\r\n";
  }
}

std::size_t lines_size(std::size_t size) {
  // Rounds up: 58 bytes make 2 lines, so 80 digits plus 4 line-end bytes, 84 in all.
  const std::size_t lines = (size + kLineBytes - 1) / kLineBytes;
  return (size + 2) / 3 * 4 + lines * 2;
}

}  // namespace destination_email::base64
