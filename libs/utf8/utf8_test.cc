/*
 * Tests the UTF-8 functions against one another as well as against fixed results. The table of
 * cases runs each input through lossy, valid and append_lossy, which must agree; the later tests
 * walk strings with next_char, probe single positions with char_length, and send characters
 * through append_char and back. The last one covers trimming.
 */
#include "utf8/utf8.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace utf8 {
namespace {

// A std::string, so that the cases can join it to literals with +.
const std::string R(kReplacement);

TEST(Utf8, EachMaximalSubpartIsOneReplacement) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  // Some literals are split after a hex escape because the next letter is a hex digit too: "\xC2b"
  // would be read as one escape. In the second case F1 80 80, E1 80 and C2 are three subparts,
  // hence three replacements before "b".
  const Case cases[] = {
      {"well-formed", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"the standard's example", "a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d",
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {"overlong of two bytes", "\xC0\xAF", R + R},
      {"overlong of three bytes", "\xE0\x80\xAF", R + R + R},
      {"overlong of four bytes", "\xF0\x80\x80\xAF", R + R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"never a lead byte", "\xF5\xFF", R + R},
      {"cut short at the end", "x\xE2\x82", "x" + R},
      {"cut short by ASCII", "\xF0\x9F\x98" "A", R + "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lossy(c.bytes), c.text);
    // Well-formed input is exactly what lossy leaves unchanged.
    EXPECT_EQ(valid(c.bytes), c.bytes == c.text);
    EXPECT_TRUE(valid(lossy(c.bytes)));
    // The "<" shows that text already in the output is kept.
    std::string appended = "<";
    append_lossy(c.bytes, appended);
    EXPECT_EQ(appended, "<" + c.text);
  }
}

TEST(Utf8, NextCharDecodesAndStepsOverSubparts) {
  const std::string text = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE0\x80\xAF\xE2\x82" "z";
  std::vector<char32_t> chars;
  // No step in the loop header: next_char moves `pos` itself.
  for (std::size_t pos = 0; pos < text.size();) chars.push_back(next_char(text, pos));
  // E0, 80 and AF give one U+FFFD each, and the cut-short E2 82 gives the fourth.
  EXPECT_EQ(chars, (std::vector<char32_t>{U'A', U'\u00E9', U'\u20AC', U'\U0001F600', 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD,
                                          U'z'}));
}

TEST(Utf8, LongAsciiRunsAndABytePastThem) {
  // 64 bytes are eight full words, so valid ends in its fast loop; the byte added next lies alone
  // after them.
  std::string text(64, 'a');
  EXPECT_TRUE(valid(text));
  text += '\x80';
  EXPECT_FALSE(valid(text));
  EXPECT_EQ(lossy(text), std::string(64, 'a') + R);
}

TEST(Utf8, CharLengthIsZeroWhereNoWholeCharacterStarts) {
  // The characters start at bytes 0, 1, 3 and 9; the cut-short pair is at 7 and 8, the overlong
  // one at 10 and 11.
  const std::string text = "a\u00E9\U0001F600\xE2\x82z\xC0\xAF";
  EXPECT_EQ(char_length(text, 0), 1u);
  EXPECT_EQ(char_length(text, 1), 2u);
  EXPECT_EQ(char_length(text, 3), 4u);
  EXPECT_EQ(char_length(text, 7), 0u);   // cut short before "z"
  EXPECT_EQ(char_length(text, 8), 0u);   // a continuation byte
  EXPECT_EQ(char_length(text, 9), 1u);
  EXPECT_EQ(char_length(text, 10), 0u);  // overlong
}

TEST(Utf8, AppendCharWritesEachLengthAndReadsBack) {
  std::string out;
  for (char32_t c : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF'}) append_char(c, out);
  EXPECT_EQ(out, "A\u00E9\u20AC\U0001F600\U0010FFFF");
  std::vector<char32_t> back;
  for (std::size_t pos = 0; pos < out.size();) back.push_back(next_char(out, pos));
  EXPECT_EQ(back, (std::vector<char32_t>{U'A', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF'}));
}

// Only ASCII white space goes: a no-break space (U+00A0) is text here.
TEST(Utf8, TrimAsciiSpaceTakesOnlyAsciiWhiteSpaceOffTheEnds) {
  // All six white space characters stand at both ends, while the space inside must stay.
  EXPECT_EQ(trim_ascii_space(" \t\r\n\v\fa b\f\v\n\r\t "), "a b");
  EXPECT_EQ(trim_ascii_space(" \t\n"), "");
  EXPECT_EQ(trim_ascii_space(""), "");
  EXPECT_EQ(trim_ascii_space("\u00a0x\u00a0"), "\u00a0x\u00a0");
}

}  // namespace
}  // namespace utf8
