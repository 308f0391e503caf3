/*
 * Checks pattern text in two layers: parsed patterns applied straight to date parts, then the same
 * kind of patterns handed to a column display through its style. The main sample moment is day
 * 19787 at 13:07:09.250, one hour ahead of UTC, and the date and timestamp columns encode it again
 * in their own units, so expected texts can be compared across tests. Failed formatting is checked
 * for two things: the failure itself and an output string left as it was.
 */
#include "display/date_pattern.h"

#include <gtest/gtest.h>

#include "columnar/builder.h"
#include "display/column_text.h"

namespace display {
namespace {

// 2024-03-05 13:07:09.250 at +01:00 (CET).
const DateParts kFull{.days = 19787, .second_of_day = 13 * 3600 + 7 * 60 + 9, .nanos = 250000000,
                      .offset = 3600, .zone_name = "CET"};

// The output starts with a five-character marker, so a success also proves that text is appended
// rather than overwritten, and substr(5) strips it. On failure an intact marker gives "<fails>",
// while leftover partial text gives "<garbled>", which no case expects.
std::string apply(std::string_view pattern, const DateParts& parts) {
  auto parsed = DatePattern::parse(pattern);
  EXPECT_TRUE(parsed) << pattern;
  std::string out = "kept:";
  return parsed->format(parts, out) ? out.substr(5) : (out == "kept:" ? "<fails>" : "<garbled>");
}

TEST(DatePattern, AppliesConversionsToThePartsAValueHas) {
  // Day 19787 is Tuesday 2024-03-05, day 65 of a leap year.
  const DateParts date_only{.days = 19787};
  const DateParts time_only{.second_of_day = 3600 * 23 + 59, .nanos = 5};
  const DateParts wall_clock{.days = kFull.days, .second_of_day = kFull.second_of_day, .nanos = kFull.nanos};
  struct Case {
    std::string_view pattern;
    const DateParts& parts;
    std::string_view want;
  };
  // "%s" subtracts the offset when there is one: 19787 * 86400 + 47229 = 1709644029 for the wall
  // clock, and 3600 less, 1709640429, for kFull. "%f" writes nine digits without a point, so 5
  // nanoseconds become "000000005".
  const Case cases[] = {
      {"%Y%m%d", date_only, "20240305"},
      {"%d.%m.%y %a %B %j %-d %_m %e", date_only, "05.03.24 Tue March 065 5  3  5"},
      {"%G-W%V-%u %U %W", date_only, "2024-W10-2 09 10"},
      {"%F %T%.3f %:z %Z", kFull, "2024-03-05 13:07:09.250 +01:00 CET"},
      {"%+ %s", kFull, "2024-03-05T13:07:09.250+01:00 1709640429"},
      {"%I:%M %p %l%P", kFull, "01:07 PM  1pm"},
      {"%H%M%S%f", time_only, "230059000000005"},
      {"%c", wall_clock, "Tue Mar  5 13:07:09 2024"},
      {"%s", wall_clock, "1709644029"},
      {"100%% %t|%n", date_only, "100% \t|\n"},
      // What the value lacks fails the whole text and leaves `out` alone.
      {"%Y-%m-%d %H", date_only, "<fails>"},
      {"%H:%M %Y", time_only, "<fails>"},
      {"%F %T %z", wall_clock, "<fails>"},
      {"%Z", wall_clock, "<fails>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(apply(c.pattern, c.parts), c.want);
  }
  // A fixed offset has no abbreviation: %Z shows the offset.
  EXPECT_EQ(apply("%Z", {.days = 0, .second_of_day = 0, .offset = -19800}), "-05:30");
}

// The ISO forms of whole seconds take a shortcut; it writes what the items
// would, at the edges of the four-digit years too.
TEST(DatePattern, ShortcutFormsMatchTheirItems) {
  // The spelled-out patterns and the "%F %T" ones mean the same text, so each pair compares two
  // routes to one result.
  const auto fast = *DatePattern::parse("%Y-%m-%d %H:%M:%S");
  const auto fast_zoned = *DatePattern::parse("%Y-%m-%d %H:%M:%S%:z");
  const auto slow = *DatePattern::parse("%F %T");
  const auto slow_zoned = *DatePattern::parse("%F %T%:z");
  // The days straddle both places where the year's form changes: -719528 is 0000-01-01 and 2932896
  // is 9999-12-31, so their outer neighbours need a signed year.
  for (int64_t days : {-719529LL, -719528LL, -1LL, 0LL, 19787LL, 2932896LL, 2932897LL, 90000000LL}) {
    for (int64_t second : {0LL, 59LL, 45296LL, 86399LL}) {
      // The nanoseconds are non-zero so that a fraction written by only one route would show up.
      // The offset is -03:30, which exercises the sign and the minutes.
      const DateParts parts{.days = days, .second_of_day = second, .nanos = 999, .offset = -12600};
      std::string a, b, c, d;
      ASSERT_TRUE(fast.format(parts, a) && slow.format(parts, b));
      ASSERT_TRUE(fast_zoned.format(parts, c) && slow_zoned.format(parts, d));
      EXPECT_EQ(a, b);
      EXPECT_EQ(c, d);
    }
  }
  // Date and time are present but the offset is not, so nothing may remain of the part that could
  // have been written.
  std::string out;
  EXPECT_FALSE(fast_zoned.format({.days = 0, .second_of_day = 0}, out));
  EXPECT_EQ(out, "");
}

TEST(DatePattern, RefusesUnknownAndIncompleteConversions) {
  // "%.2f" fails because only 3, 6 or 9 digits are accepted, and "%Y%" shows that a valid start
  // does not excuse a lone "%" at the end.
  for (std::string_view pattern : {"%Q", "%", "100%", "%-", "%.2f", "%::::z", "%#z", "%E", "%Y%"}) {
    SCOPED_TRACE(pattern);
    auto parsed = DatePattern::parse(pattern);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, "invalid date format string");
  }
  EXPECT_TRUE(DatePattern::parse(""));
  EXPECT_TRUE(DatePattern::parse("plain text"));
}

TEST(ColumnText, StylePatternsReplaceTheStandardDisplay) {
  const auto pattern = [](std::string_view text) { return std::make_shared<const DatePattern>(*DatePattern::parse(text)); };
  columnar::TimestampBuilder naive(columnar::timestamp(columnar::TimeUnit::Microsecond));
  // Microseconds of the wall-clock reading 13:07:09.250; the pattern has no fraction, so the .250
  // is dropped.
  naive.append(1709644029250000);
  columnar::TimestampBuilder zoned(columnar::timestamp(columnar::TimeUnit::Second, "Europe/Paris"));
  // This is 12:07:09 UTC, which Paris shows as 13:07 in winter.
  zoned.append(1709640429);
  columnar::Date32Builder day;
  day.append(19787);
  columnar::Time64Builder time(columnar::time64(columnar::TimeUnit::Nanosecond));
  time.append(5);
  const Style forms{.date = pattern("%d/%m/%Y"),
                        .time = pattern("%H%M%S"),
                        .timestamp = pattern("%Y-%m-%d %H:%M:%S"),
                        .zoned_timestamp = pattern("%H:%M %Z %z")};
  struct Case {
    columnar::ArrayPtr array;
    std::string_view want;
  };
  const Case cases[] = {{naive.finish(), "2024-03-05 13:07:09"},
                        {zoned.finish(), "13:07 CET +0100"},
                        {day.finish(), "05/03/2024"},
                        {time.finish(), "000000"}};
  for (const auto& c : cases) {
    auto text = ColumnText::make(c.array, forms);
    ASSERT_TRUE(text);
    std::string out;
    ASSERT_TRUE(text->append(0, out));
    EXPECT_EQ(out, c.want);
  }
  // A zone offset of a wall-clock timestamp is a failure, not a text.
  columnar::TimestampBuilder again(columnar::timestamp(columnar::TimeUnit::Second));
  again.append(0);
  // The pattern itself parses; the missing offset only matters once a value is appended, so the
  // error comes from append and quotes the raw value, the column type and the pattern.
  auto text = ColumnText::make(again.finish(), {.timestamp = pattern("%F %z")});
  std::string out;
  auto shown = text->append(0, out);
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().message, "can't format 0 of Timestamp(Second, None) with \"%F %z\"");
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace display
