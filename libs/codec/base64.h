#pragma once
// Base64 (RFC 4648) on OpenSSL's block coder, with the padding rules its
// callers need.
//
//   codec::base64::encode("hi")                  // "aGk="
//   codec::base64::encode_url("\xfb\xff")        // "-_8"
//   codec::base64::decode("aGk=")                // "hi"; none for "aGk" or "a*k="
//   codec::base64::append_lines(body, bytes);    // MIME: 76 characters, CRLF

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace codec::base64 {

/// The standard alphabet with "=" padding, on one line.
std::string encode(std::string_view bytes);

/// The URL-safe alphabet ("-" and "_") without padding, as JSON Web Tokens
/// carry it.
std::string encode_url(std::string_view bytes);

/// The bytes of standard, padded base64; none when the length isn't a
/// multiple of four or a character is outside the alphabet and "=".
std::optional<std::string> decode(std::string_view text);

/// `encode` of `bytes` appended to `out` in lines of 76 characters (RFC
/// 2045's limit), each ended by CRLF; nothing for no bytes.
void append_lines(std::string& out, std::string_view bytes);

/// How many characters `append_lines` adds for `size` bytes.
std::size_t lines_size(std::size_t size);

}  // namespace codec::base64
