/*
 * Compares the pattern formatting with the C library over many days, then checks by fixed strings
 * what that comparison leaves out: fractions, colon offsets, composites and rejected patterns. For
 * the comparison an instant is taken apart into a std::tm by hand, so both sides start from the
 * same local time and offset.
 */
#include "qel-core/dates/strftime.h"

#include <ctime>

#include <gtest/gtest.h>

#include "qel-core/dates/test_support.h"

namespace qel_core::dates {
namespace {

using testing::day;

// The C library's strftime is the oracle for the specifiers both know.
std::string c_strftime(const ZonedInstant& t, const char* pattern) {
  const LocalTime local = t.local();
  const auto midnight = date::floor<std::chrono::days>(local.seconds);
  const date::year_month_day ymd{date::sys_days(midnight.time_since_epoch())};
  const std::int64_t sod = (local.seconds - midnight).count();
  const Day d(midnight.time_since_epoch());
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so March 2024 is year 124, month 2.
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(sod / 3600);
  tm.tm_min = static_cast<int>(sod / 60 % 60);
  tm.tm_sec = static_cast<int>(sod % 60);
  tm.tm_wday = static_cast<int>(date::weekday(d).c_encoding());
  // Days of the year count from 0 here: 1 January is 0.
  tm.tm_yday = static_cast<int>((d - year_start(d)).count());
  tm.tm_gmtoff = t.offset().count();
  const std::string abbrev = t.abbreviation();
  // tm_zone only points at the characters, so `abbrev` has to live until strftime() has run.
  tm.tm_zone = abbrev.c_str();
  char buffer[256];
  // strftime() returns 0 when the result doesn't fit the buffer, which would show up as an empty
  // string in the comparison.
  const std::size_t n = std::strftime(buffer, sizeof buffer, pattern, &tm);
  return std::string(buffer, n);
}

TEST(Strftime, AgreesWithTheCLibrary) {
  const char* patterns[] = {"%Y %C %y %m %b %h %B %d %e %a %A %w %u", "%U %W %G %g %V %j %D %x %F",
                            "%H %k %I %l %P %p %M %S %R %T %X %r",    "%c|%z|%Z|%t|%n|%%",
                            "%-d %_d %0e %-m %-H %_M %-j %-I",        "literal text, 100%% sure"};
  const Calendar berlin = testing::calendar("Europe/Berlin");
  // Every 89th day over the four-digit years, plus the turn of a few years.
  std::vector<Day> days;
  // 89 isn't a multiple of 7, so the steps run through all weekdays as well as different parts of
  // the year.
  for (Day d = day(1000, 1, 1); d < kLastDay; d += std::chrono::days(89)) days.push_back(d);
  for (int y : {2020, 2021, 2024, 2027}) {
    // A week either side of New Year, where the ISO year of %G and the calendar year of %Y can
    // differ.
    for (int k = -7; k <= 7; ++k) days.push_back(day(y, 1, 1) + std::chrono::days(k));
  }
  for (Day d : days) {
    auto t = berlin.start_of(d);
    ASSERT_TRUE(t);
    // Uses the day number as a time of day, so the clock fields vary too. The second modulo brings
    // days before 1970 into 0 to 86399: day -1 gives 86399.
    t->at.seconds += std::chrono::seconds(((d.time_since_epoch().count() % 86400) + 86400) % 86400);
    for (const char* pattern : patterns) {
      SCOPED_TRACE(fmt::format("{} {}", *format_instant(*t, "%F %T"), pattern));
      EXPECT_EQ(*format_instant(*t, pattern), c_strftime(*t, pattern));
    }
  }
}

TEST(Strftime, FractionsOffsetsAndComposites) {
  const auto zone = *parse_tz("America/St_Johns");  // -03:30 in winter
  // 13:00 UTC is 09:30 on this zone's clock, the time that `%+` shows below.
  const ZonedInstant base{{date::sys_days(date::year(2024) / 1 / 31) + std::chrono::hours(13), 0}, zone};
  struct Case {
    std::int32_t nanos;
    std::string_view pattern, want;
  };
  // `%.f` takes as many groups of three digits as the value needs, while a given width is fixed
  // and cuts without rounding: 123456789 ns under `%.6f` gives .123456, not .123457.
  const Case cases[] = {
      {0, "%S%.f|%.3f|%.6f|%.9f", "00|.000|.000000|.000000000"},
      {250'000'000, "%.f|%.3f|%.6f|%3f|%6f|%9f|%f", ".250|.250|.250000|250|250000|250000000|250000000"},
      {123'456'000, "%.f", ".123456"},
      {123'456'789, "%.f|%.3f|%.6f", ".123456789|.123|.123456"},
      {0, "%z|%:z|%::z|%:::z|%Z", "-0330|-03:30|-03:30:00|-03|NST"},
      {0, "%s", "1706706000"},
      {7'000'000, "%+", "2024-01-31T09:30:00.007-03:30"},
      {0, "%v|%e", "31-Jan-2024|31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    ZonedInstant t = base;
    t.at.nanos = c.nanos;
    EXPECT_EQ(*format_instant(t, c.pattern), c.want);
  }
}

TEST(Strftime, RejectsWhatItCannotApply) {
  const Day d = day(2024, 3, 5);
  EXPECT_EQ(*format_day(d, "%Y/%m/%d"), "2024/03/05");
  EXPECT_EQ(*format_day(d, "%A %-d %B %Y, week %V"), "Tuesday 5 March 2024, week 10");
  // The last three are composites that contain a time, so a bare day can't fill them either.
  for (std::string_view pattern : {"%H", "%M", "%S", "%.f", "%3f", "%z", "%:z", "%Z", "%s", "%c", "%+", "%T"}) {
    SCOPED_TRACE(pattern);
    auto got = format_day(d, pattern);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "invalid date format string");
  }
  const ZonedInstant t{{date::sys_days(d), 0}, *parse_tz("UTC")};
  // These are refused even with a full instant, so the cause is the pattern and not a missing
  // part: a lone or trailing percent sign, an unknown letter or flag, a width of 2, or one colon
  // too many.
  for (std::string_view pattern : {"%Q", "%", "100%", "%-", "%.2f", "%::::z", "%#z", "%E"}) {
    SCOPED_TRACE(pattern);
    EXPECT_FALSE(format_instant(t, pattern));
    EXPECT_FALSE(format_day(d, pattern));
  }
}

TEST(Strftime, EarlyYearsPadToFourDigits) {
  EXPECT_EQ(format_day(day(1, 1, 1)), "0001-01-01");
  // %C and %y split the padded year: 0999 gives 09 and 99.
  EXPECT_EQ(*format_day(day(999, 12, 31), "%Y %C %y"), "0999 09 99");
}

}  // namespace
}  // namespace qel_core::dates
