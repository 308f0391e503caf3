/*
 * Checks the text layouts and the locale test against literal expected strings, without a terminal
 * or any files. Most of the tests run a table of cases through one function and attach the input
 * to a failure, so a broken row can be told from its neighbours. The expected strings spell out
 * exact spacing, so changing a column width or an indent means changing them too.
 */
#include "qel-cli/output/layout.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qel-cli/output/console.h"

namespace qel_cli::output {
namespace {

using namespace std::chrono_literals;

// The cases cover both kinds of line end, a final line end that adds no line, and a line of blanks
// that must come out without the indent.
TEST(LayoutMessage, IndentsLaterLinesAndEmptiesBlankOnes) {
  const struct {
    std::string_view message, shown;
  } cases[] = {
      {"one line  ", "one line"},
      {"first\n\n  detail", "first\n\n              detail"},
      {"first\r\nsecond\r\n", "first\n            second"},
      {"a\n   \nb", "a\n\n            b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(layout_message(c.message), c.shown) << c.message;
}

TEST(Timing, TimeTextAndItsBracketedLabel) {
  EXPECT_EQ(time_text(0.0), "0.00s");
  EXPECT_EQ(time_text(75.5), "1m 15s");
  EXPECT_EQ(timing(420ms), "[ 0.42s]");
  // "12.05s" and "2m 05s" are exactly 6 characters, so the brackets close up without padding; the
  // seconds after minutes keep two digits.
  EXPECT_EQ(timing(12050ms), "[12.05s]");
  EXPECT_EQ(timing(125s), "[2m 05s]");
  EXPECT_EQ(timing(std::chrono::hours(20)), "[1200m 00s]");  // longer texts are written whole
}

TEST(SqlEntry, EachLineIndentedAndTrailingBlankLinesGone) {
  EXPECT_EQ(sql_entry("reports/a.sql:3", "select 1\nfrom t\n\n"),
            "SQL reports/a.sql:3:\n    select 1\n    from t");
  EXPECT_EQ(sql_entry("run_query()", "select 1"), "SQL run_query():\n    select 1");
}

TEST(Table, ColumnsAsWideAsTheirWidestCellAndNoTrailingBlanks) {
  const auto lines = table_lines({{"KIND", "NAME", "VERSION", "PROTOCOL", "PATH"},
                                  {"source", "pgsql", "1.0.0", "1", "/p/qel-source-pgsql"},
                                  {"format", "csv", "0.0.1-alpha-6", "1", "/p/qel-format-csv"}});
  ASSERT_EQ(lines.size(), 3u);
  // The widest VERSION cell, "0.0.1-alpha-6", has 13 characters, so the 7 of the heading are
  // followed by 6 of padding and the 2 between columns.
  EXPECT_EQ(lines[0], "KIND    NAME   VERSION        PROTOCOL  PATH");
  EXPECT_EQ(lines[1], "source  pgsql  1.0.0          1         /p/qel-source-pgsql");
  EXPECT_EQ(lines[2], "format  csv    0.0.1-alpha-6  1         /p/qel-format-csv");
}

}  // namespace
TEST(Layout, ControlCharactersAreShownEscaped) {
  struct Case {
    std::string text;
    bool keep_colours;
    std::string want;
  };
  // The rows pair sequences that pass with close neighbours that don't. One bad parameter spoils a
  // sequence, as in 1;8, and 0001 is refused for its four digits although its value is 1. The
  // bytes C2 A0 stay because U+00A0 lies just past the C1 range.
  const Case cases[] = {
      {"clear\x1b[2Jtitle\x1b]0;pwned\x07 end", false, "clear\\u{1b}[2Jtitle\\u{1b}]0;pwned\\u{7} end"},
      {"\x1b[1mbold\x1b[0m \x1b[2J", true, "\x1b[1mbold\x1b[0m \\u{1b}[2J"},
      {"\x1b[8mconceal \x1b[7mreverse \x1b[m", true, "\\u{1b}[8mconceal \\u{1b}[7mreverse \x1b[m"},
      {"\x1b[1;8m \x1b[38;2;1;2;3m \x1b[0001m", true, "\\u{1b}[1;8m \\u{1b}[38;2;1;2;3m \\u{1b}[0001m"},
      {"\x1b[1;31m \x1b[22;39;49m \x1b[97;104m", true, "\x1b[1;31m \x1b[22;39;49m \x1b[97;104m"},
      {"lines\nand\ttabs stay, \r and DEL\x7f and C1 \xc2\x9b go", false,
       "lines\nand\ttabs stay, \\u{d} and DEL\\u{7f} and C1 \\u{9b} go"},
      {"caf\xc3\xa9 \xc2\xa0", false, "caf\xc3\xa9 \xc2\xa0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(escape_controls(c.text, c.keep_colours), c.want);
  }
}

TEST(Layout, WrapText) {
  EXPECT_EQ(wrap_text("one two three four", 9), "one two\nthree\nfour");
  // A word over the width is neither split nor allowed to share its line: both "a" and "b" are
  // pushed onto lines of their own.
  EXPECT_EQ(wrap_text("a verylongword b", 5), "a\nverylongword\nb");
  EXPECT_EQ(wrap_text("kept\nline ends", 40), "kept\nline ends");
  EXPECT_EQ(wrap_text("épée épée", 4), "épée\népée");  // characters, not bytes
}

TEST(Layout, Utf8Locale) {
  // The first variable that is set decides, even against UTF-8 in a later one: LC_ALL "C" wins
  // over LANG "en_US.UTF-8". The spelling "utf8" and a modifier such as "@euro" are accepted.
  const struct {
    const char *all, *ctype, *lang;
    bool utf8;
  } cases[] = {
      {nullptr, nullptr, "en_US.UTF-8", true},  {nullptr, nullptr, "C.utf8", true},
      {nullptr, nullptr, "de_DE.UTF-8@euro", true}, {nullptr, nullptr, "C", false},
      {nullptr, nullptr, nullptr, false},         {"C", nullptr, "en_US.UTF-8", false},
      {"", "POSIX", "en_US.UTF-8", false},        {nullptr, "en_GB.ISO-8859-1", "C.UTF-8", false},
      {"", "", "C.UTF-8", true},
  };
  for (const auto& c : cases) {
    // Null pointers are shown as "-", since fmt can't format a null C string.
    SCOPED_TRACE(fmt::format("{} {} {}", c.all ? c.all : "-", c.ctype ? c.ctype : "-", c.lang ? c.lang : "-"));
    EXPECT_EQ(utf8_locale(c.all, c.ctype, c.lang), c.utf8);
  }
}

}  // namespace qel_cli::output
