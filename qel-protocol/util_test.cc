/*
 * Checks the text and file helpers against literal inputs and exact expected results. Each test
 * covers one helper and keeps its data local, so the tests may run in any order. Tables of cases
 * put the input in a SCOPED_TRACE, which names the failing one. Only the file reading test touches
 * the disk, in a temporary directory of its own.
 */
#include "qel-protocol/util.h"

#include <gtest/gtest.h>

#include "testsupport/temp_dir.h"

namespace qel_protocol::util {
namespace {

using Cell = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

TEST(ParseCell, ReadsReferencesInsideTheSheet) {
  EXPECT_EQ(parse_cell("A1"), (Cell{{0, 0}}));
  EXPECT_EQ(parse_cell(" $b$3 "), (Cell{{2, 1}}));
  // The last cell of a sheet: XFD is 24*676 + 6*26 + 4 = 16384, column 16383 from 0.
  EXPECT_EQ(parse_cell("XFD1048576"), (Cell{{1048575, 16383}}));
  EXPECT_EQ(parse_cell("A01"), (Cell{{0, 0}}));
  // The literal is split because a hex escape swallows the hex digits after it, here the two As.
  // The bytes c2 a0 are a no-break space, trimmed like the tab. AA is 1*26 + 1 = 27, column 26
  // from 0.
  EXPECT_EQ(parse_cell("\xc2\xa0" "AA10\t"), (Cell{{9, 26}}));
  for (const char* bad : {"A0", "XFE1", "AAAA1", "1A", "A", "A1B", "A 1", "A+1", "", "A4294967296",
                          "A1048577", "$$A1", "A$$1", "99999999999999999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_cell(bad), std::nullopt);
  }
}

TEST(ScaledDecimal, ScalesExactlyOrFails) {
  struct Case {
    const char* text;
    int scale;
    __int128 want;
  };
  // A negative scale divides: 1200 at -2 gives 12, while 1250 below would leave 12.5 and is
  // refused.
  const Case good[] = {{"1.5", 2, 150}, {"-0.07", 2, -7},  {"12", 2, 1200},  {".5", 2, 50},
                       {"5.", 2, 500},  {"1.230", 2, 123}, {"007", 0, 7},    {"1200", -2, 12},
                       {" +3 ", 0, 3},  {"0.000", 0, 0},   {"-0", 3, 0},     {"0.000", -2, 0}};
  for (const auto& c : good) {
    SCOPED_TRACE(c.text);
    auto got = scaled_decimal(c.text, static_cast<std::int8_t>(c.scale));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_TRUE(*got == c.want);
  }
  const std::pair<const char*, int> bad[] = {{"1.234", 2}, {"1e3", 2}, {"1,5", 2}, {"", 2},
                                             {".", 2},     {"-", 2},   {"1250", -2}, {"1.2.3", 2},
                                             {"1 2", 0},   {"+-1", 0}};
  for (const auto& [text, scale] : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(scaled_decimal(text, static_cast<std::int8_t>(scale)));
  }
  EXPECT_EQ(scaled_decimal(" 1.234 ", 2).error().message,
            "` 1.234 ` isn't a decimal that fits scale 2");
}

TEST(ScaledDecimal, StopsAtTheLargest128BitValue) {
  const char* max = "170141183460469231731687303715884105727";
  auto got = scaled_decimal(max, 0);
  ASSERT_TRUE(got);
  // All 128 bits set, shifted right once as unsigned, is 2^127 - 1.
  EXPECT_TRUE(*got == static_cast<__int128>(~static_cast<unsigned __int128>(0) >> 1));
  EXPECT_FALSE(scaled_decimal("170141183460469231731687303715884105728", 0));
  EXPECT_FALSE(scaled_decimal("1", 127));
}

TEST(PercentEncode, EscapesEverythingButUnreservedBytes) {
  EXPECT_EQ(percent_encode("a b", false), "a%20b");
  EXPECT_EQ(percent_encode("dir/f~-._", false), "dir%2Ff~-._");
  EXPECT_EQ(percent_encode("dir/f", true), "dir/f");
  EXPECT_EQ(percent_encode("\xc3\xa9", true), "%C3%A9");
}

TEST(FileName, LastComponentAsText) {
  EXPECT_EQ(file_name("target/run/r/b/q1.csv"), "q1.csv");
  EXPECT_EQ(file_name("plain.txt"), "plain.txt");
  EXPECT_EQ(file_name("dir/"), "");
  EXPECT_EQ(file_name(""), "");
  EXPECT_EQ(file_name("d/M\xc3\xa4rz \xff.csv"), "M\xc3\xa4rz \xef\xbf\xbd.csv");
}

TEST(ReadFile, WholeContentOrWhyNot) {
  testsupport::TempDir dir;
  // The length is given because the text holds a NUL, where the constructor would otherwise stop.
  const std::string binary("a\0b\r\n\xff", 6);
  EXPECT_EQ(read_file(dir.write("bytes.bin", binary)), binary);
  EXPECT_EQ(read_file(dir.write("empty.csv", "")), "");
  const auto missing = read_file(dir.file("gone.csv"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "can't read " + dir.file("gone.csv") + ": No such file or directory");
}

TEST(Summarize, JoinsWordsAndCutsByCharacters) {
  EXPECT_EQ(summarize("  select *\n\tfrom   t \r\n", 60), "select * from t");
  const std::string sixty(60, 'x');
  EXPECT_EQ(summarize(sixty, 60), sixty);
  EXPECT_EQ(summarize(sixty + "y", 60), sixty + "…");
  // The joining space counts as a character, so a limit of 3 keeps it.
  EXPECT_EQ(summarize("ab cd", 3), "ab …");
  EXPECT_EQ(summarize("abc", 0), "…");
  EXPECT_EQ(summarize("", 5), "");
  EXPECT_EQ(summarize(" \n\xe3\x80\x80 ", 0), "");
  std::string wide;
  for (int i = 0; i < 61; ++i) wide += "\xc3\xa9";
  // Sixty characters of two bytes each make 120 bytes.
  EXPECT_EQ(summarize(wide, 60), wide.substr(0, 120) + "…");
}

}  // namespace
}  // namespace qel_protocol::util
