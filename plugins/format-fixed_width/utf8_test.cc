#include "plugins/format-fixed_width/utf8.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace qel_format_fixed_width::utf8 {
namespace {

// Eight bytes at a time must count and spot line breaks as a byte loop
// does, wherever a character or a break falls against the 8-byte steps.
TEST(Utf8, CountsCharactersAndSpotsLineBreaksAtEveryOffset) {
  const std::string pieces[] = {"a", "\u00e9", "\u4e2d", "\U0001F600", "\r", "\n", " ", "\x7f", "\xff", "0"};
  std::mt19937 rnd(7);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (int k = static_cast<int>(rnd() % 30); k > 0; --k) text += pieces[rnd() % std::size(pieces)];
    std::size_t want = 0;
    bool want_break = false;
    for (char c : text) {
      want += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      want_break |= c == '\r' || c == '\n';
    }
    bool got_break = !want_break;
    ASSERT_EQ(count(text, &got_break), want) << text;
    ASSERT_EQ(got_break, want_break) << text;
    ASSERT_EQ(count(text), want);
  }
}

TEST(Utf8, PrefixBytesStopAtACharacterBoundary) {
  EXPECT_EQ(prefix_bytes("\u00e9t\u00e9", 2), 3u);
  EXPECT_EQ(prefix_bytes("ab", 5), 2u);
  EXPECT_EQ(prefix_bytes("", 1), 0u);
}

}  // namespace
}  // namespace qel_format_fixed_width::utf8
