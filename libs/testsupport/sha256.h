#pragma once
// Test helper: the SHA-256 of some bytes in lowercase hexadecimal, for
// comparing what a peer received with what was sent. Needs libs::codec.
//
//   EXPECT_EQ(received["sha256"], testsupport::sha256_hex(sent));

#include <string>
#include <string_view>

#include "codec/digest.h"
#include "codec/hex.h"

namespace testsupport {

inline std::string sha256_hex(std::string_view bytes) { return codec::hex(codec::digest::sha256(bytes)); }

}  // namespace testsupport
