/*
 * Checks the encoders and the decoder against fixed vectors, malformed input and line lengths.
 */
#include "codec/base64.h"

#include <string>

#include <gtest/gtest.h>

namespace codec::base64 {
namespace {

// RFC 4648's vectors, and bytes that use the two alphabets' last characters.
TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  struct Case {
    // Owns its bytes with an explicit length, so a vector can contain a NUL.
    std::string bytes;
    std::string_view text;
    std::string_view url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xfb\xff\x00", 3), "+/8A", "-_8A"},
      {std::string("\xfb\xff", 2), "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(encode(c.bytes), c.text);
    EXPECT_EQ(encode_url(c.bytes), c.url);
    EXPECT_EQ(decode(c.text), c.bytes);
  }
}

TEST(Base64, DecodingRefusesWhatIsntPaddedBase64) {
  // "Zm9*" and "-_8A" have a valid length and fail on their characters; the others aren't a
  // multiple of four long.
  for (std::string_view text : {"Zg", "Zg=", "Zm9vY", "Zm9*", " Zm9v", "Zm9v\n", "-_8A"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decode(text), std::nullopt);
  }
}

TEST(Base64, MimeLinesHoldSeventySixCharacters) {
  std::string out = "head\r\n";
  // 115 bytes fill two lines of 57 and leave one "a", which encodes to "YQ==".
  append_lines(out, std::string(57 * 2 + 1, 'a'));
  const std::string line = encode(std::string(57, 'a')) + "\r\n";  // 76 characters
  EXPECT_EQ(out, "head\r\n" + line + line + "YQ==\r\n");
  // The sizes sit on and around the line boundary, where a wrong rounding in lines_size would
  // show.
  for (std::size_t size : {0, 1, 56, 57, 58, 114, 1000}) {
    SCOPED_TRACE(size);
    std::string lines;
    append_lines(lines, std::string(size, 'x'));
    EXPECT_EQ(lines.size(), lines_size(size));
  }
}

}  // namespace
}  // namespace codec::base64
