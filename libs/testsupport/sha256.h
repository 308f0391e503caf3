#pragma once
// Test helper: the SHA-256 of some bytes in lowercase hexadecimal, for
// comparing what a peer received with what was sent. Needs OpenSSL's crypto
// library.
//
//   EXPECT_EQ(received["sha256"], testsupport::sha256_hex(sent));

#include <openssl/sha.h>

#include <string>
#include <string_view>

namespace testsupport {

inline std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : digest) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0xf];
  }
  return hex;
}

}  // namespace testsupport
