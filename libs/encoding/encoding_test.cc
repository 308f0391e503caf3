/*
 * Checks label lookup, canonical names and the encoders against literal byte strings. Successful
 * conversions go through `encoded`, which reports the offending code point if encoding fails after
 * all. Failures have their own table, which compares the code point and byte offset but not the
 * partial output, since callers are to discard it.
 */
#include "encoding/encoding.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace encoding {
namespace {

TEST(ForLabel, MatchesLabelsLikeTheStandard) {
  struct Case {
    std::string_view label;
    std::optional<Encoding> want;
  };
  const Case cases[] = {
      {"utf-8", Encoding::Utf8},
      {"  UTF8\t\n", Encoding::Utf8},
      {"unicode-1-1-utf-8", Encoding::Utf8},
      {"latin1", Encoding::Windows1252},
      {"ISO-8859-1", Encoding::Windows1252},
      {"ascii", Encoding::Windows1252},
      {"us-ascii", Encoding::Windows1252},
      {"windows-1252", Encoding::Windows1252},
      {"iso-8859-15", Encoding::Iso8859_15},
      {"l9", Encoding::Iso8859_15},
      {"sjis", Encoding::ShiftJis},
      {"gb2312", Encoding::Gbk},
      {"GB18030", Encoding::Gb18030},
      {"big5-hkscs", Encoding::Big5},
      {"ks_c_5601-1987", Encoding::EucKr},
      {"csiso2022jp", Encoding::Iso2022Jp},
      {"iso-2022-kr", Encoding::Replacement},
      {"utf-16", Encoding::Utf16Le},
      {"unicodefffe", Encoding::Utf16Be},
      {"x-user-defined", Encoding::XUserDefined},
      {"latin-1", std::nullopt},
      {"utf-7", std::nullopt},
      {"", std::nullopt},
      {"utf\u00a08", std::nullopt},
      {"\vutf-8", std::nullopt},  // vertical tab is not ASCII whitespace here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(for_label(c.label), c.want);
  }
}

TEST(Name, IsTheCanonicalName) {
  EXPECT_EQ(name(Encoding::Utf8), "UTF-8");
  EXPECT_EQ(name(Encoding::Windows1252), "windows-1252");
  EXPECT_EQ(name(Encoding::ShiftJis), "Shift_JIS");
  EXPECT_EQ(name(Encoding::Iso8859_8I), "ISO-8859-8-I");
  EXPECT_EQ(name(Encoding::XUserDefined), "x-user-defined");
}

std::string encoded(Encoding enc, std::string_view text) {
  std::string out;
  auto done = encode(enc, text, out);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
  // function that returns a string. The conditional reads error() only after a failure.
  EXPECT_TRUE(done) << "U+" << std::hex << static_cast<unsigned>(done ? 0 : done.error().code_point);
  return out;
}

TEST(Encode, WritesTheStandardsChoices) {
  struct Case {
    std::string_view what;
    Encoding enc;
    std::string_view text;
    // Built from a plain literal, so the expected bytes end at the first zero; a row whose output
    // holds a zero byte would need an explicit length.
    std::string_view want;
  };
  // The rows pick the branches where encodings part ways. U+65E5 has the same pointer, 3569, in
  // three encodings and comes out as C6 FC, 93 FA and 46 7C. In Big5, U+2550 resolves to pointer
  // 18991, giving F9 F9, and U+5341 to 5512, giving A4 51. In the first ISO-2022-JP row the "b"
  // after the yen sign needs no escape, as it is written in the Roman set.
  const Case cases[] = {
      {"utf-8 as it stands", Encoding::Utf8, "a\u00e9\U0001F600", "a\u00e9\U0001F600"},
      {"windows-1252 euro", Encoding::Windows1252, "\u20ac", "\x80"},
      // The code points glibc's CP1252 has no bytes for.
      {"windows-1252 C1 controls", Encoding::Windows1252, "\u0081\u008d\u008f\u0090\u009d",
       "\x81\x8d\x8f\x90\x9d"},
      {"windows-1252 latin", Encoding::Windows1252, "caf\u00e9", "caf\xe9"},
      {"iso-8859-15 euro", Encoding::Iso8859_15, "\u20ac", "\xa4"},
      {"koi8-u", Encoding::Koi8U, "\u045e", "\xae"},
      {"GBK euro is one byte", Encoding::Gbk, "\u20ac", "\x80"},
      {"gb18030 euro", Encoding::Gb18030, "\u20ac", "\xa2\xe3"},
      {"gb18030 two bytes", Encoding::Gb18030, "\u4e2d", "\xd6\xd0"},
      {"gb18030 four bytes", Encoding::Gb18030, "\u00a5", "\x81\x30\x84\x36"},
      {"gb18030 U+E7C7", Encoding::Gb18030, "\ue7c7", "\x81\x35\xf4\x37"},
      {"gb18030 supplementary", Encoding::Gb18030, "\U00010000", "\x90\x30\x81\x30"},
      {"gb18030 2024 vertical form", Encoding::Gb18030, "\ufe10", "\xa6\xd9"},
      {"big5", Encoding::Big5, "\u4e2d", "\xa4\xa4"},
      {"big5 takes the last pointer", Encoding::Big5, "\u2550\u5341", "\xf9\xf9\xa4\x51"},
      {"euc-jp", Encoding::EucJp, "\u65e5\uff71\u00a5", "\xc6\xfc\x8e\xb1\x5c"},
      {"shift_jis", Encoding::ShiftJis, "\u65e5\uff71\u0080", "\x93\xfa\xb1\x80"},
      {"shift_jis prefers the IBM rows", Encoding::ShiftJis, "\u2170", "\xfa\x40"},
      {"euc-kr", Encoding::EucKr, "\ud55c\uac02", "\xc7\xd1\x81\x41"},
      {"iso-2022-jp sets", Encoding::Iso2022Jp, "a\u00a5b\u65e5\n",
       "a\x1b(J\\b\x1b$B\x46\x7c\x1b(B\n"},
      {"iso-2022-jp ends in ascii", Encoding::Iso2022Jp, "\u65e5", "\x1b$B\x46\x7c\x1b(B"},
      {"x-user-defined", Encoding::XUserDefined, "a\uf780\uf7ff", "a\x80\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(encoded(c.enc, c.text), std::string(c.want));
  }
}

TEST(Encode, NamesTheFirstCharacterItCantWrite) {
  struct Case {
    std::string_view what;
    Encoding enc;
    std::string_view text;
    char32_t code_point;
    std::size_t offset;
  };
  // U+E78D shows the range check in the gb18030 encoder: it has no two-byte form, and its
  // arithmetic pointer runs into the next range. The shift-out row fails at offset 1, after the
  // "a" has been written. The last two rows reach U+FFFD by different routes, a byte that can't
  // lead a sequence and a lead byte with nothing after it.
  const Case cases[] = {
      {"windows-1252", Encoding::Windows1252, "ab\u0101c\u4e2d", 0x101, 2},
      {"latin1 has no cjk", Encoding::Windows1252, "\u00e9\u4e2d", 0x4e2d, 2},
      {"emoji in shift_jis", Encoding::ShiftJis, "x\U0001F600", 0x1F600, 1},
      {"GBK has no four-byte forms", Encoding::Gbk, "\u00a5", 0xa5, 0},
      {"gb18030 refuses U+E5E5", Encoding::Gb18030, "\ue5e5", 0xe5e5, 0},
      {"gb18030 private use given away in 2024", Encoding::Gb18030, "\ue78d", 0xe78d, 0},
      {"big5 hong kong additions are read only", Encoding::Big5, "\u43f0", 0x43f0, 0},
      {"iso-2022-jp shift out", Encoding::Iso2022Jp, "a\x0e", 0x0e, 1},
      {"invalid utf-8 reads as U+FFFD", Encoding::Windows1252, "ok\xff", 0xfffd, 2},
      {"truncated utf-8", Encoding::Iso8859_2, "\xc3", 0xfffd, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    auto done = encode(c.enc, c.text, out);
    // Ends the test here if encoding succeeds, since there would be no error to read below.
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code_point, c.code_point);
    EXPECT_EQ(done.error().offset, c.offset);
  }
}

}  // namespace
}  // namespace encoding
