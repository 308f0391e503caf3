/*
 * Tests the calendar with tables of known dates, zones and clock changes, and compares zone
 * offsets with those of Python's zoneinfo. Instants are mostly checked as formatted local text
 * with the offset, so a wrong offset shows up even when the wall-clock time is right. Day
 * arithmetic is tested at month ends, at both ends of the day range and with extreme 64-bit
 * counts. The Python comparison runs an external process and has its own path for when that isn't
 * available.
 */
#include "qel-core/dates/calendar.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "testsupport/missing_peer.h"
#include "qel-core/dates/strftime.h"
#include "qel-core/dates/test_support.h"

namespace qel_core::dates {
namespace {

using testing::calendar;
using testing::day;
using enum WeekStart;
using enum WeekNumbering;

// The same day can fall in different years and weeks by rule. Sunday 2021-01-03 has its ISO
// Thursday on 2020-12-31, hence week 53 of 2020. By `Us` with Sunday weeks it lies 7 days after
// 2020-12-27, so week 2; with Monday weeks it lies 6 days after 2020-12-28, so week 1.
TEST(Calendar, WeekNumbersAroundNewYear) {
  struct Case {
    Day d;
    WeekStart start;
    WeekNumbering numbering;
    int year, week;
  };
  const Case cases[] = {
      {day(2000, 12, 31), Sunday, Us, 2000, 54},    // leap year starting on Saturday
      {day(2000, 12, 31), Monday, Us, 2000, 53},
      {day(2000, 12, 31), Monday, Iso, 2000, 52},
      {day(2000, 12, 31), Sunday, Iso, 2000, 52},   // week start plays no part in ISO numbering
      {day(2021, 1, 3), Monday, Iso, 2020, 53},
      {day(2021, 1, 3), Sunday, Us, 2021, 2},
      {day(2021, 1, 3), Monday, Us, 2021, 1},
      {day(2024, 12, 30), Monday, Iso, 2025, 1},
      {day(2024, 12, 30), Monday, Us, 2024, 53},
      {day(2024, 12, 31), Sunday, Us, 2024, 53},
      {day(2023, 1, 1), Monday, Iso, 2022, 52},
      {day(2023, 1, 1), Sunday, Us, 2023, 1},
      {day(2012, 12, 31), Monday, Us, 2012, 54},   // leap year starting on Sunday
      {day(2012, 1, 1), Monday, Us, 2012, 1},
      {day(2026, 1, 1), Monday, Iso, 2026, 1},
      {day(2027, 1, 1), Monday, Iso, 2026, 53},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(format_day(c.d));
    const auto got = calendar("UTC", c.start, c.numbering).week_number(c.d);
    // An assertion rather than an expectation, because the lines below dereference the result.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, c.year);
    EXPECT_EQ(got->second, c.week);
  }
}

TEST(Calendar, WeekStart) {
  EXPECT_EQ(calendar("UTC", Sunday).week_start_of(day(2023, 1, 1)), day(2023, 1, 1));
  EXPECT_EQ(calendar("UTC", Monday).week_start_of(day(2023, 1, 1)), day(2022, 12, 26));
  EXPECT_EQ(calendar("UTC", Sunday).week_start_of(day(2024, 3, 6)), day(2024, 3, 3));
  EXPECT_EQ(calendar("UTC", Monday).week_start_of(day(2024, 3, 4)), day(2024, 3, 4));
  // 0001-01-01 is a Monday: its Sunday-based week starts before the range.
  EXPECT_FALSE(calendar("UTC", Sunday).week_start_of(day(1, 1, 1)));
  // `Us` numbering counts from the start of the week holding 1 January. For year 1 with Sunday
  // weeks that start is out of range, so no day of that year gets a number.
  EXPECT_FALSE(calendar("UTC", Sunday, Us).week_number(day(1, 1, 5)));
}

// Start and end of a day as local wall-clock text with the offset.
std::string local(const std::optional<ZonedInstant>& t) {
  // An empty result turns into text as well, so refused days can be compared in the same way as
  // real ones.
  return t ? *format_instant(*t, "%Y-%m-%d %H:%M:%S%.f %:z") : "nothing";
}

// The start and end of one day may carry different offsets: Berlin's 2024-03-31 begins at +01:00
// and ends at +02:00.
TEST(Calendar, StartAndEndOfDayAcrossClockChanges) {
  struct Case {
    std::string_view zone;
    Day d;
    std::string_view start, end;
  };
  const Case cases[] = {
      {"UTC", day(2024, 1, 15), "2024-01-15 00:00:00 +00:00", "2024-01-15 23:59:59.999999 +00:00"},
      // Gap and repeat in the small hours leave midnight alone.
      {"Europe/Berlin", day(2024, 3, 31), "2024-03-31 00:00:00 +01:00", "2024-03-31 23:59:59.999999 +02:00"},
      {"America/New_York", day(2024, 11, 3), "2024-11-03 00:00:00 -04:00", "2024-11-03 23:59:59.999999 -05:00"},
      // Clocks jumped from 00:00 to 01:00.
      {"America/Sao_Paulo", day(2018, 11, 4), "2018-11-04 01:00:00 -02:00", "2018-11-04 23:59:59.999999 -02:00"},
      {"America/Sao_Paulo", day(2018, 11, 3), "2018-11-03 00:00:00 -03:00", "2018-11-03 23:59:59.999999 -03:00"},
      // Clocks fell back from 01:00 to 00:00: the first midnight.
      {"America/Havana", day(2023, 11, 5), "2023-11-05 00:00:00 -04:00", "2023-11-05 23:59:59.999999 -05:00"},
      // A date the zone skipped entirely starts with the next one, and
      // ends where the day before it ended.
      {"Pacific/Apia", day(2011, 12, 30), "2011-12-31 00:00:00 +14:00", "2011-12-29 23:59:59.999999 -10:00"},
      {"Pacific/Apia", day(2011, 12, 29), "2011-12-29 00:00:00 -10:00", "2011-12-29 23:59:59.999999 -10:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.zone, format_day(c.d)));
    const Calendar cal = calendar(c.zone);
    EXPECT_EQ(local(cal.start_of(c.d)), c.start);
    // For the date Apia skipped, the end lies one microsecond before the start, since both derive
    // from midnight of 2011-12-31. Code that treats the pair as a range has to expect this.
    EXPECT_EQ(local(cal.end_of(c.d)), c.end);
  }
  // The last day has a start but no end, because the end is computed from a following day that is
  // out of range.
  EXPECT_EQ(local(calendar().end_of(kLastDay)), "nothing");
  EXPECT_EQ(local(calendar().start_of(kLastDay)), "9999-12-31 00:00:00 +00:00");
}

// Zone files list transitions up to 2037; later ones follow the rule in
// their footer.
TEST(Calendar, ClockChangesAfter2037) {
  struct Case {
    std::string_view zone;
    int y, m, d, h, min;
    std::string_view want;  // the wall-clock time read back, or "skipped"
  };
  const Case cases[] = {
      {"America/New_York", 2040, 7, 1, 12, 0, "2040-07-01 12:00:00 -04:00 EDT"},
      {"America/New_York", 2040, 12, 1, 12, 0, "2040-12-01 12:00:00 -05:00 EST"},
      {"America/New_York", 2040, 3, 11, 2, 30, "skipped"},
      {"America/New_York", 2040, 11, 4, 1, 30, "2040-11-04 01:30:00 -04:00 EDT"},  // repeated: the earlier
      {"Europe/Berlin", 2040, 3, 25, 2, 30, "skipped"},
      {"Europe/Berlin", 2100, 8, 1, 0, 0, "2100-08-01 00:00:00 +02:00 CEST"},
      {"Asia/Tokyo", 2040, 7, 1, 12, 0, "2040-07-01 12:00:00 +09:00 JST"},
      {"America/Sao_Paulo", 2040, 1, 1, 12, 0, "2040-01-01 12:00:00 -03:00 -03"},
      {"Australia/Sydney", 2040, 1, 1, 12, 0, "2040-01-01 12:00:00 +11:00 AEDT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}-{}-{} {}:{}", c.zone, c.y, c.m, c.d, c.h, c.min));
    // Builds a zone-free wall-clock time, so `from_local` alone picks the offset: 2:30 becomes 150
    // minutes after local midnight.
    const LocalTime wall{date::local_days(date::year(c.y) / c.m / c.d) + std::chrono::minutes(c.h * 60 + c.min), 0};
    const auto t = from_local(wall, *parse_tz(c.zone));
    // Formatting the instant back checks the round trip, and the offset with the abbreviation
    // shows which side of a change was chosen. For the repeated 01:30 in New York that is -04:00
    // EDT, the first pass.
    EXPECT_EQ(t ? *format_instant(*t, "%Y-%m-%d %H:%M:%S %:z %Z") : "skipped", c.want);
  }
  EXPECT_EQ(local(calendar("America/New_York").end_of(day(2040, 3, 11))), "2040-03-11 23:59:59.999999 -04:00");
}

// Python's zoneinfo reads the same zone files, footer rules included: the
// offsets of both must agree every few days from 1900 to 2100.
TEST(Calendar, OffsetsAgreeWithPythonZoneinfo) {
  const char* zones[] = {"America/New_York", "Europe/Berlin", "Australia/Sydney", "America/Sao_Paulo",
                         "Pacific/Apia", "America/Havana", "Asia/Tehran", "Pacific/Chatham"};
  // The step is three days plus 3'607 seconds, so successive samples drift by about an hour
  // through the day instead of testing one fixed time.
  constexpr std::int64_t kFrom = -2'208'988'800, kTo = 4'102'444'800, kStep = 3 * 86'400 + 3'607;
  for (const char* zone : zones) {
    SCOPED_TRACE(zone);
    const std::string script = fmt::format(
        "import datetime, zoneinfo\n"
        "z = zoneinfo.ZoneInfo('{}')\n"
        "for t in range({}, {}, {}):\n"
        "  print(int(datetime.datetime.fromtimestamp(t, z).utcoffset().total_seconds()))\n",
        zone, kFrom, kTo, kStep);
    // The script sits inside double quotes on the shell command line, so it may contain single
    // quotes but no double ones.
    FILE* pipe = ::popen(fmt::format("/usr/bin/python3 -c \"{}\" 2>/dev/null", script).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    const auto tz = *parse_tz(zone);
    std::int64_t t = kFrom;
    long long want = 0;
    int compared = 0;
    // Python prints one offset per sample, so `t` has to advance by the same step as its `range`
    // for the two sides to stay paired.
    while (std::fscanf(pipe, "%lld", &want) == 1) {
      const ZonedInstant at{{date::sys_seconds(std::chrono::seconds(t)), 0}, tz};
      ASSERT_EQ(at.offset().count(), want) << *format_instant(at, "%F %T %:z");
      t += kStep;
      ++compared;
    }
    const int status = ::pclose(pipe);
    // No output together with a failing exit status means the peer couldn't run, which is reported
    // apart from a mismatch. If some lines were read, an early stop is left to the check below.
    if (compared == 0 && status != 0) QEL_PEER_MISSING("no /usr/bin/python3 with zoneinfo");
    // The division rounds up to the number of samples in Python's half-open range, here 24'016. A
    // script that stopped early would leave `t` short of this value.
    EXPECT_EQ(t, kFrom + (kTo - kFrom + kStep - 1) / kStep * kStep);
  }
}

// Clamping makes shifts irreversible: 2024-01-31 plus one month is 2024-02-29, and one month back
// from there is 2024-01-29. The extreme counts must be refused before any sum is formed, since
// adding them to a month index could overflow.
TEST(DayArithmetic, MonthShiftsClampAndStopAtTheRange) {
  struct Case {
    Day from;
    std::int64_t months;
    std::optional<Day> want;
  };
  const Case cases[] = {
      {day(2024, 1, 31), 1, day(2024, 2, 29)},
      {day(2024, 3, 31), -1, day(2024, 2, 29)},
      {day(2023, 1, 31), 1, day(2023, 2, 28)},
      {day(2024, 2, 29), -12, day(2023, 2, 28)},
      {day(2024, 5, 15), -17, day(2022, 12, 15)},
      {day(2024, 5, 15), 0, day(2024, 5, 15)},
      {day(9999, 12, 1), 1, std::nullopt},
      {day(1, 1, 31), -1, std::nullopt},
      {day(2024, 1, 1), std::numeric_limits<std::int64_t>::max(), std::nullopt},
      {day(2024, 1, 1), std::numeric_limits<std::int64_t>::min(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {:+}", format_day(c.from), c.months));
    EXPECT_EQ(add_months(c.from, c.months), c.want);
  }
  // Passes over the leap day: two days after 28 February 2024 is 1 March, where a common year
  // would give 2 March.
  EXPECT_EQ(add_days(day(2024, 2, 28), 2), day(2024, 3, 1));
  EXPECT_EQ(add_days(kLastDay, 1), std::nullopt);
  EXPECT_EQ(add_days(kFirstDay, -1), std::nullopt);
  EXPECT_EQ(add_days(kFirstDay, std::numeric_limits<std::int64_t>::min()), std::nullopt);
  EXPECT_EQ(quarter_start(day(2024, 8, 31)), day(2024, 7, 1));
  EXPECT_EQ(month_start(day(2024, 8, 31)), day(2024, 8, 1));
  EXPECT_EQ(year_start(day(2024, 8, 31)), day(2024, 1, 1));
}

TEST(ParseTz, AcceptsDatabaseNamesOnly) {
  for (std::string_view name : {"UTC", "Europe/Berlin", "Australia/Sydney", "US/Eastern", "Etc/GMT+5"}) {
    SCOPED_TRACE(name);
    auto zone = parse_tz(name);
    ASSERT_TRUE(zone);
    // An alias such as `US/Eastern` must keep the name it was asked for, not that of the zone it
    // stands for.
    EXPECT_EQ((*zone)->name(), name);
  }
  // Names are matched exactly, including case, and neither paths nor bare offsets count as zones.
  for (std::string_view name : {"Europe/Berln", "", "utc", "localtime", "../etc/passwd", "+02:00"}) {
    SCOPED_TRACE(name);
    auto zone = parse_tz(name);
    ASSERT_FALSE(zone);
    // The message must quote the name as given, even when it is empty.
    EXPECT_EQ(zone.error().message,
              fmt::format("`{}` isn't a timezone; use an IANA name such as `UTC` or `Australia/Sydney`", name));
  }
}

TEST(Calendar, DebugText) {
  EXPECT_EQ(debug_text(calendar("Europe/Berlin", Sunday, Us)),
            "Calendar { tz: Europe/Berlin, week_start: Sunday, numbering: Us }");
}

}  // namespace
}  // namespace qel_core::dates
