/*
 * Checks the text of single values read through ColumnText, from column builder to output string.
 * The cases are tables of a one-row column, a style and the wanted text, and they cover the
 * timestamp separator and the limits of PostgreSQL's date and time ranges. Both the result of
 * append and the contents of the output are checked.
 */
#include "display/column_text.h"

#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "columnar/builder.h"

namespace display {
namespace {

TEST(ColumnText, DateTimeSeparatorIsASetting) {
  columnar::TimestampBuilder at(columnar::timestamp(columnar::TimeUnit::Microsecond));
  // 1700000000 seconds and 5 microseconds, so the fraction must keep its leading zeros: .000005.
  at.append(1700000000000005);
  const auto column = at.finish();
  struct Case {
    Style style;
    std::string_view want;
  };
  // {'T'} sets the first member of Style, the separator, and leaves the patterns empty. Reordering
  // the members would break this.
  const Case cases[] = {{{}, "2023-11-14 22:13:20.000005"}, {{'T'}, "2023-11-14T22:13:20.000005"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto text = ColumnText::make(column, c.style);
    ASSERT_TRUE(text);
    std::string out;
    ASSERT_TRUE(text->append(0, out));
    EXPECT_EQ(out, c.want);
  }
}

// What the PostgreSQL source sends at the edges of its types: each is shown,
// with and without a pattern; only a time past the end of the day isn't.
TEST(ColumnText, ShowsEveryValueAtTheEdgesOfPostgresTypes) {
  using columnar::TimeUnit;
  // Parsed once and shared by the cases, as Style holds its patterns through pointers to const.
  const auto day = std::make_shared<const DatePattern>(*DatePattern::parse("%Y%m%d"));
  const auto clock = std::make_shared<const DatePattern>(*DatePattern::parse("%H%M%S"));
  const auto stamp = std::make_shared<const DatePattern>(*DatePattern::parse("%Y-%m-%d %H:%M:%S"));
  struct Case {
    std::string_view name;
    columnar::ArrayPtr column;
    Style style;
    std::string_view want;  // empty: fails
  };
  auto dates = [](int32_t days) {
    columnar::Date32Builder b;
    b.append(days);
    return b.finish();
  };
  auto times = [](int64_t micros) {
    columnar::Time64Builder b(columnar::time64(TimeUnit::Microsecond));
    b.append(micros);
    return b.finish();
  };
  // Without a zone the column takes the plain timestamp type, which sends append down a different
  // branch from a named zone.
  auto stamps = [](int64_t micros, std::optional<std::string> zone) {
    columnar::TimestampBuilder b(zone ? columnar::timestamp(TimeUnit::Microsecond, *zone)
                                      : columnar::timestamp(TimeUnit::Microsecond));
    b.append(micros);
    return b.finish();
  };
  const int64_t last_micro = std::numeric_limits<int64_t>::max();
  // The standard display puts a plus sign before years beyond four digits, while %Y writes the
  // digits alone. The Paris case starts at UTC midnight: its local time is 00:09:21, but the
  // offset shows only hours and minutes, +00:09. The stamp pattern has a fast path for four-digit
  // years, so year 294247 goes through the general formatter.
  const Case cases[] = {
      {"last date", dates(2145042905), {}, "+5874897-12-31"},
      {"last date, pattern", dates(2145042905), {.date = day}, "58748971231"},
      {"first date", dates(-2440588), {}, "-4713-11-24"},
      {"end of day", times(86400000000), {}, "24:00:00"},
      {"end of day, pattern", times(86400000000), {.time = clock}, "240000"},
      {"past the end of day", times(86400000001), {}, ""},
      {"last timestamp", stamps(last_micro, std::nullopt), {}, "+294247-01-10 04:00:54.775807"},
      {"last timestamp, pattern", stamps(last_micro, std::nullopt), {.timestamp = stamp}, "294247-01-10 04:00:54"},
      {"last instant", stamps(last_micro, "UTC"), {}, "+294247-01-10 04:00:54.775807+00:00"},
      {"first instant, zoned", stamps(-210866803200000000, "Europe/Paris"), {}, "-4713-11-24 00:09:21+00:09"},
      {"far instant, pattern", stamps(last_micro, "UTC"), {.zoned_timestamp = stamp}, "294247-01-10 04:00:54"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = ColumnText::make(c.column, c.style);
    ASSERT_TRUE(text);
    std::string out;
    auto shown = text->append(0, out);
    // An empty want stands for failure, and the next check then also proves that a failed append
    // left the string untouched.
    EXPECT_EQ(static_cast<bool>(shown), !c.want.empty());
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace display
