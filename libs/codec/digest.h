#pragma once
// The digests request signing and key checks need, on OpenSSL. Digests are
// raw bytes in a std::string, so that one chains into the next HMAC.
//
//   codec::hex(codec::digest::sha256("abc"))   // "ba7816bf..."
//   codec::digest::hmac_sha256(key, "text")    // 32 raw bytes

#include <string>
#include <string_view>

namespace codec::digest {

/// The 32-byte SHA-256 digest of `data`.
std::string sha256(std::string_view data);

/// The 32-byte HMAC-SHA-256 of `data` under `key`.
std::string hmac_sha256(std::string_view key, std::string_view data);

}  // namespace codec::digest
