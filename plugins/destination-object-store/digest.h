#pragma once
// The hashes request signing needs, on OpenSSL.
//
//   hex(sha256("abc"))                 // "ba7816bf..."
//   hmac_sha256(key, "text")           // 32 raw bytes
//   base64("hi")                       // "aGk="

#include <optional>
#include <string>
#include <string_view>

namespace qel_destination_object_store {

/// Raw 32-byte digests, as std::string so they chain into the next HMAC.
std::string sha256(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);

/// Lower-case hexadecimal.
std::string hex(std::string_view bytes);

/// Standard base64 with padding; `base64_decode` gives none for text that
/// isn't base64.
std::string base64(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace qel_destination_object_store
