/*
 * Compares both digests, written as hex, with published vectors, and checks hex on its own.
 */
#include "codec/digest.h"
#include "codec/hex.h"

#include <string>

#include <gtest/gtest.h>

namespace codec::digest {
namespace {

TEST(Digest, Sha256AndHmacSha256MatchTheirStandardsVectors) {
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // RFC 4231, test case 2.
  EXPECT_EQ(hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The explicit length keeps the leading NUL, and 0x00 and 0x0f show that leading zeros are kept.
  EXPECT_EQ(hex(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
}

}  // namespace
}  // namespace codec::digest
