#pragma once
// Bytes as lower-case hexadecimal, two digits a byte: digests in request
// signatures and checksums, binary values shown as text.
//
//   codec::hex(codec::digest::sha256("abc"))   // "ba7816bf..."
//   codec::append_hex(out, "\x00\xab");         // out += "00ab"

#include <string>
#include <string_view>

namespace codec {

/// Two lower-case hexadecimal digits per byte.
std::string hex(std::string_view bytes);

/// `hex` of `bytes` appended to `out`, for callers that build one text.
void append_hex(std::string& out, std::string_view bytes);

}  // namespace codec
