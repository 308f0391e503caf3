#pragma once
// Base64 (RFC 4648) for encoded words and MIME attachment bodies.

#include <cstddef>
#include <string>
#include <string_view>

namespace destination_email::base64 {

/// The encoding of `bytes` on one line.
std::string encode(std::string_view bytes);

/// The encoding of `bytes` appended to `out` in lines of 76 characters, each
/// ended by CRLF.
void append_lines(std::string& out, std::string_view bytes);

/// How many bytes `append_lines` adds for `size` input bytes.
std::size_t lines_size(std::size_t size);

}  // namespace destination_email::base64
