#include "qel-cli/output/layout.h"

#include <gtest/gtest.h>

namespace qel_cli::output {
namespace {

using namespace std::chrono_literals;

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
  const Case cases[] = {
      {"clear\x1b[2Jtitle\x1b]0;pwned\x07 end", false, "clear\\u{1b}[2Jtitle\\u{1b}]0;pwned\\u{7} end"},
      {"\x1b[1mbold\x1b[0m \x1b[2J", true, "\x1b[1mbold\x1b[0m \\u{1b}[2J"},
      {"lines\nand\ttabs stay, \r and DEL\x7f and C1 \xc2\x9b go", false,
       "lines\nand\ttabs stay, \\u{d} and DEL\\u{7f} and C1 \\u{9b} go"},
      {"caf\xc3\xa9 \xc2\xa0", false, "caf\xc3\xa9 \xc2\xa0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(escape_controls(c.text, c.keep_colours), c.want);
  }
}

}  // namespace qel_cli::output
