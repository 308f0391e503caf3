/*
 * Pins down the text helpers with small tables of input and expected output, most of them edge
 * cases. The `locate_error` table shares one statement with two leading comment lines and varies
 * the note at the end of the message.
 */
#include "qel-core/run/texts.h"

#include <gtest/gtest.h>

namespace qel_core::run {
namespace {

TEST(Texts, Thousands) {
  // Covers zero, both sides of the first comma, and the largest 64-bit value, whose 20 digits
  // start with a group of two.
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}, {18446744073709551615u, "18,446,744,073,709,551,615"}};
  for (const auto& [n, want] : cases) EXPECT_EQ(thousands(n), want) << n;
}

TEST(Texts, RelativePaths) {
  EXPECT_EQ(rel("/p", "/p/target/run/a/default"), "target/run/a/default");
  // A trailing slash on the base must make no difference.
  EXPECT_EQ(rel("/p/", "/p/target"), "target");
  EXPECT_EQ(rel("/p", "/q/x"), "/q/x");
  // "/p" is a prefix of the text "/pp/x" but not a parent directory of it.
  EXPECT_EQ(rel("/p", "/pp/x"), "/pp/x");
  // The backslash is turned round even though the path lies outside the base.
  EXPECT_EQ(rel("/p", "/q\\x"), "/q/x");
}

TEST(Texts, LocateError) {
  // The tests pass 10 as the line of "select", the first text after the comments. The line below
  // it is then 11 and the one with "frm" 12.
  const std::string sql = "-- note\n-- more\nselect a,\n  Ã©,\n  b frm t";
  struct Case {
    std::string message;
    std::uint64_t line;
    std::string rest;
  };
  // The position past the end counts the line ends up to the end, so it gives 12. The last two
  // notes don't hold a valid position, so they must stay in the message.
  const Case cases[] = {
      // "frm" is character 36: the comments' lines don't count, "é" is one character.
      {"ERROR: syntax error at or near \"frm\" (at character 36 of the statement)", 12,
       "ERROR: syntax error at or near \"frm\""},
      {"ERROR: x (at character 17 of the statement)", 10, "ERROR: x"},  // the "s" of select
      {"ERROR: x (at character 1 of the statement)", 10, "ERROR: x"},   // inside the comments
      {"ERROR: x (at character 999 of the statement)", 12, "ERROR: x"},
      {"ERROR: division by zero", 10, "ERROR: division by zero"},
      {"ERROR: x (at character 0 of the statement)", 10, "ERROR: x (at character 0 of the statement)"},
      {"ERROR: x (at character 3x of the statement)", 10, "ERROR: x (at character 3x of the statement)"},
  };
  for (const auto& c : cases) {
    // Names the message of the failing case, which the loop would otherwise hide.
    SCOPED_TRACE(c.message);
    const auto at = locate_error(10, sql, c.message);
    EXPECT_EQ(at.line, c.line);
    EXPECT_EQ(at.message, c.rest);
  }
}

TEST(Texts, SplitExtension) {
  // Only the last dot splits, so "archive.tar" keeps its own.
  EXPECT_EQ(split_ext("archive.tar.gz"), (std::pair<std::string, std::string>{"archive.tar", ".gz"}));
  EXPECT_EQ(split_ext("README"), (std::pair<std::string, std::string>{"README", ""}));
  EXPECT_EQ(split_ext(".env"), (std::pair<std::string, std::string>{".env", ""}));
}

}  // namespace
}  // namespace qel_core::run
