/*
 * Pins down what templates see from day, instant and period values: attribute texts, shifts, zone
 * changes and debug output. Most tests run a table of cases and compare printed text, so an
 * undefined attribute or an error message can stand in the same column as a value. The cases
 * gather around the places where results change character: ends of the day range, leap years,
 * clock changes and times before 1970.
 */
#include "qel-core/dates/date_values.h"

#include <gtest/gtest.h>

#include "qel-core/dates/strftime.h"
#include "qel-core/dates/test_support.h"

namespace qel_core::dates {
namespace {

using testing::calendar;
using testing::day;

// An attribute as the template would print it, or "undefined".
template <class T>
std::string attr(const T& v, std::string_view name) {
  // `attribute` is overloaded, so one helper serves days, instants and periods.
  auto got = attribute(v, name);
  return got ? print(*got) : "undefined";
}

// Builds an instant from wall-clock fields, with a calendar in the same zone. The result is
// dereferenced unchecked, so the time must be representable. Starting times used below avoid
// skipped and repeated hours, which leaves their offset in no doubt.
DateTime at(std::string_view zone, Day d, int h, int m, int s = 0, std::int32_t nanos = 0) {
  const Calendar cal = calendar(zone);
  auto t = *from_local({date::local_seconds(d.time_since_epoch()) + std::chrono::seconds(h * 3600 + m * 60 + s), nanos},
                       cal.tz);
  return DateTime{t, cal};
}

// 2024-03-06 is a Wednesday, so its week starts on the 3rd or the 4th depending on the calendar,
// while `weekday` stays 3 under both settings.
TEST(DateValue, Attributes) {
  struct Case {
    Day d;
    WeekStart start;
    std::string_view name, want;
  };
  // The quarter ends cover different lengths of the first two months: 62 days after 1 January 2024
  // is 3 March, after 1 July it is 1 September, after 1 October it is 2 December. Day 41 of the
  // year is the 31 days of January plus 10.
  const Case cases[] = {
      {day(2024, 3, 6), WeekStart::Sunday, "week_start", "2024-03-03"},
      {day(2024, 3, 6), WeekStart::Sunday, "week_end", "2024-03-09"},
      {day(2024, 3, 6), WeekStart::Monday, "week_start", "2024-03-04"},
      {day(2024, 3, 6), WeekStart::Monday, "week_end", "2024-03-10"},
      {day(2024, 3, 6), WeekStart::Sunday, "weekday", "3"},
      {day(2024, 3, 6), WeekStart::Monday, "weekday", "3"},
      {day(2024, 2, 10), WeekStart::Monday, "days_in_month", "29"},
      {day(2024, 2, 10), WeekStart::Monday, "month_end", "2024-02-29"},
      {day(2024, 2, 10), WeekStart::Monday, "quarter", "1"},
      {day(2024, 2, 10), WeekStart::Monday, "quarter_end", "2024-03-31"},
      {day(2024, 11, 10), WeekStart::Monday, "quarter_end", "2024-12-31"},
      {day(2024, 8, 10), WeekStart::Monday, "quarter_end", "2024-09-30"},
      {day(2024, 2, 10), WeekStart::Monday, "day_of_year", "41"},
      {day(2024, 2, 10), WeekStart::Monday, "this_month", "2024-02-01/2024-02-29"},
      {day(2024, 1, 1), WeekStart::Monday, "prev_day", "2023-12-31"},
      {day(2024, 1, 1), WeekStart::Monday, "prev_month", "2023-12-01/2023-12-31"},
      {day(2024, 1, 31), WeekStart::Monday, "next_month", "2024-02-01/2024-02-29"},
      {day(2024, 1, 1), WeekStart::Monday, "prev_week", "2023-12-25/2023-12-31"},
      {day(2024, 1, 1), WeekStart::Monday, "next_week", "2024-01-08/2024-01-14"},
      {day(2024, 5, 1), WeekStart::Monday, "prev_quarter", "2024-01-01/2024-03-31"},
      {day(2024, 11, 1), WeekStart::Monday, "next_quarter", "2025-01-01/2025-03-31"},
      {day(2024, 11, 1), WeekStart::Monday, "this_year", "2024-01-01/2024-12-31"},
      {day(2024, 11, 1), WeekStart::Monday, "year_start", "2024-01-01"},
      {day(2024, 11, 1), WeekStart::Monday, "year_end", "2024-12-31"},
      {day(2024, 12, 30), WeekStart::Monday, "week", "1"},
      {day(2024, 12, 30), WeekStart::Monday, "week_year", "2025"},
      {day(2024, 3, 5), WeekStart::Monday, "mm", "03"},
      {day(2024, 3, 5), WeekStart::Monday, "dd", "05"},
      {day(2024, 3, 5), WeekStart::Monday, "yyyymmdd", "20240305"},
      {day(2024, 3, 5), WeekStart::Monday, "ddmmyyyy", "05032024"},
      {day(2024, 3, 5), WeekStart::Monday, "yyyy", "2024"},
      {day(2024, 3, 5), WeekStart::Monday, "iso", "2024-03-05"},
      {day(2024, 3, 5), WeekStart::Monday, "date", "2024-03-05"},
      {day(2024, 3, 5), WeekStart::Monday, "start", "2024-03-05 00:00:00"},
      {day(2024, 3, 5), WeekStart::Monday, "end", "2024-03-05 23:59:59.999999"},
      {day(2024, 3, 5), WeekStart::Monday, "nonsense", "undefined"},
      // Values past the ends of the day range are undefined, not errors.
      {day(9999, 12, 31), WeekStart::Monday, "next_day", "undefined"},
      {day(9999, 12, 31), WeekStart::Monday, "end", "undefined"},
      {day(9999, 12, 31), WeekStart::Monday, "next_year", "undefined"},
      {day(9999, 12, 31), WeekStart::Monday, "this_year", "9999-01-01/9999-12-31"},
      {day(1, 1, 1), WeekStart::Sunday, "week_start", "undefined"},
      {day(1, 1, 1), WeekStart::Monday, "prev_month", "undefined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", format_day(c.d), c.name));
    // The calendar is built per case because the week start varies.
    EXPECT_EQ(attr(Date{c.d, calendar("UTC", c.start)}, c.name), c.want);
  }
  // The year before 2024 is not a leap year, so a length of 366 would mean the wrong year was
  // measured.
  const Date prev_year{day(2024, 1, 1), calendar()};
  EXPECT_EQ(std::get<Period>(*attribute(prev_year, "prev_year")).day_count(), 365);
}

TEST(DateValue, UnixFollowsTheCalendarZone) {
  EXPECT_EQ(attr(Date{day(1970, 1, 2), calendar("UTC")}, "unix"), "86400");
  EXPECT_EQ(attr(Date{day(1970, 1, 2), calendar("UTC")}, "unix_ms"), "86400000");
  // New York is five hours behind UTC in January, so the day starts 18000 seconds later: 86400 +
  // 18000 = 104400.
  EXPECT_EQ(attr(Date{day(1970, 1, 2), calendar("America/New_York")}, "unix"), "104400");
}

TEST(DateValue, NamesListAttributesThenMethods) {
  const auto names = date_names();
  // There are 42 attributes and 3 methods. A new entry in the table changes this count, the index
  // of the last attribute and the loop bound below. The assertion stops the test before a short
  // list could be indexed past its end.
  ASSERT_EQ(names.size(), 45u);
  EXPECT_EQ(names.front(), "year");
  EXPECT_EQ(names[41], "dd");
  EXPECT_EQ(names.back(), "as_period");
  // Every listed attribute must have a value on an ordinary day. The loop stops before the
  // methods, which `attribute` doesn't look up.
  for (std::size_t i = 0; i < 42; ++i) EXPECT_TRUE(attribute(Date{day(2024, 3, 5), calendar()}, names[i])) << names[i];
}

// The order shows in months=1, days=-1 from 31 January: months first gives 29 and then 28
// February, while days first would go through 30 January and end on 29 February.
TEST(DateValue, AddShiftsMonthsBeforeDays) {
  struct Case {
    Day from;
    Shift shift;
    std::string_view want;
  };
  // The errors arise in different places: one day after 9999-12-31 leaves the day range, while the
  // extreme years and weeks already overflow when turned into months and days.
  const Case cases[] = {
      {day(2024, 1, 31), {.months = 1}, "2024-02-29"},
      {day(2024, 2, 29), {.years = 1}, "2025-02-28"},
      {day(2024, 3, 10), {.weeks = -1, .days = 1}, "2024-03-04"},
      {day(2024, 1, 31), {.months = 1, .days = -1}, "2024-02-28"},
      {day(9999, 12, 31), {.days = 1}, "date out of range"},
      {day(2024, 1, 1), {.years = std::numeric_limits<std::int64_t>::max()}, "date out of range"},
      {day(2024, 1, 1), {.weeks = std::numeric_limits<std::int64_t>::min()}, "date out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = add(Date{c.from, calendar()}, c.shift);
    // Puts the date or the error message into one string, so both kinds of case share the `want`
    // column.
    EXPECT_EQ(got ? print(*got) : got.error().message, c.want);
  }
}

TEST(DateValue, FormatAndAsPeriod) {
  const Date d{day(2024, 3, 5), calendar()};
  EXPECT_EQ(*format(d, "%Y/%m/%d"), "2024/03/05");
  // A day has no hour, so a time field in the pattern is an error rather than zeros.
  EXPECT_EQ(format(d, "%H").error().message, "invalid date format string");
  const Period p = as_period(d);
  EXPECT_EQ(print(p), "2024-03-05/2024-03-05");
  EXPECT_EQ(debug_text(p.kind), "Day");
}

TEST(DateTimeValue, PrintsAndAttributes) {
  const DateTime t = at("Europe/Berlin", day(2024, 3, 5), 10, 30);
  const DateTime later = at("Europe/Berlin", day(2024, 3, 5), 10, 30, 0, 250'000'000);
  struct Case {
    // Holds a reference, so `t` and `later` must outlive the table.
    const DateTime& v;
    std::string_view name, want;
  };
  // `later` differs from `t` only by a quarter of a second. It changes `iso`, `time` and
  // `unix_ms`, but `unix` drops the fraction. `week` belongs to days only, so an instant has to go
  // through `date` to reach it.
  const Case cases[] = {
      {t, "iso", "2024-03-05T10:30:00+01:00"},
      {later, "iso", "2024-03-05T10:30:00.250000+01:00"},
      {t, "time", "10:30:00"},
      {later, "time", "10:30:00.250000"},
      {t, "utc", "2024-03-05 09:30:00"},
      {t, "offset", "+01:00"},
      {t, "timezone", "Europe/Berlin"},
      {t, "date", "2024-03-05"},
      {t, "year", "2024"},
      {t, "month", "3"},
      {t, "day", "5"},
      {t, "hour", "10"},
      {t, "minute", "30"},
      {t, "second", "0"},
      {later, "unix", "1709631000"},
      {later, "unix_ms", "1709631000250"},
      {t, "week", "undefined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(attr(c.v, c.name), c.want);
  }
  EXPECT_EQ(print(t), "2024-03-05 10:30:00");
  EXPECT_EQ(print(later), "2024-03-05 10:30:00.250000");
  EXPECT_EQ(std::get<DateTime>(*attribute(t, "utc")).t.zone->name(), "UTC");
  // Before 1970 `unix` rounds down.
  const DateTime early = at("UTC", day(1969, 12, 31), 23, 59, 59, 500'000'000);
  // The instant is stored as second -1 plus 500 ms, so `unix` is -1 and `unix_ms` is -1000 + 500 =
  // -500.
  EXPECT_EQ(attr(early, "unix"), "-1");
  EXPECT_EQ(attr(early, "unix_ms"), "-500");
  EXPECT_EQ(attr(at("America/New_York", day(2024, 7, 1), 0, 0), "offset"), "-04:00");
  EXPECT_EQ(attr(at("UTC", day(2024, 7, 1), 0, 0), "offset"), "+00:00");
  // Local mean time before standard zones has seconds in its offset.
  EXPECT_EQ(attr(at("Europe/Amsterdam", day(1900, 1, 1), 12, 0), "offset"), "+00:19:32");
}

TEST(DateTimeValue, AddAcrossClockChanges) {
  struct Case {
    DateTime from;
    Shift shift;
    std::string_view want;  // wall clock and offset
  };
  // These are the days before Berlin's clock changes, so a shift of one day lands on the skipped
  // or repeated 02:30.
  const Day gap = day(2024, 3, 30), repeat = day(2024, 10, 26);
  // From 02:30 +02:00 on 26 October, 24 hours reach the first 02:30 of the next day and 25 hours
  // the second. With days=-1, hours=-1 from the 28th, the day step picks the second 02:30 and the
  // hour step then goes back to the first. The last case moves to 29 February at 10:00, then adds
  // 5400 seconds and takes one off.
  const Case cases[] = {
      {at("Europe/Berlin", gap, 2, 30), {.days = 1}, "2024-03-31 03:30:00 +02:00"},
      {at("Europe/Berlin", gap, 2, 30), {.hours = 24}, "2024-03-31 03:30:00 +02:00"},
      {at("Europe/Berlin", repeat, 2, 30), {.days = 1}, "2024-10-27 02:30:00 +02:00"},
      {at("Europe/Berlin", repeat, 2, 30), {.hours = 24}, "2024-10-27 02:30:00 +02:00"},
      {at("Europe/Berlin", repeat, 2, 30), {.hours = 25}, "2024-10-27 02:30:00 +01:00"},
      // Starting in winter time the repeated hour takes the winter offset.
      {at("Europe/Berlin", day(2024, 10, 28), 2, 30), {.days = -1}, "2024-10-27 02:30:00 +01:00"},
      {at("Europe/Berlin", day(2024, 10, 28), 2, 30), {.days = -1, .hours = -1}, "2024-10-27 02:30:00 +02:00"},
      {at("America/New_York", day(2024, 3, 9), 2, 30), {.days = 1}, "2024-03-10 03:30:00 -04:00"},
      {at("America/New_York", day(2024, 11, 2), 1, 30), {.days = 1}, "2024-11-03 01:30:00 -04:00"},
      {at("America/New_York", day(2024, 11, 2), 12, 0), {.hours = 24}, "2024-11-03 11:00:00 -05:00"},
      {at("UTC", day(2024, 1, 31), 10, 0), {.months = 1, .minutes = 90, .seconds = -1}, "2024-02-29 11:29:59 +00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = add(c.from, c.shift);
    ASSERT_TRUE(got) << got.error().message;
    // The offset is part of the text because the wall clock alone can't tell the two 02:30s apart.
    EXPECT_EQ(*format(*got, "%Y-%m-%d %H:%M:%S %:z"), c.want);
    EXPECT_EQ(got->cal, c.from.cal);
  }
  // Each entry fails at its own step: the hours overflow when multiplied by 3600; the seconds
  // survive multiplication by 1 and fail when added to the instant; year 10024 is past the day
  // range; and the last is 70272000 hours, which fits the integer but not the range.
  const Shift huge[] = {{.hours = std::numeric_limits<std::int64_t>::max()},
                        {.seconds = std::numeric_limits<std::int64_t>::min()},
                        {.years = 8000},
                        {.hours = 24 * 366 * 8000}};
  for (const auto& s : huge) {
    auto got = add(at("UTC", day(2024, 1, 1), 0, 0), s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "date out of range");
  }
}

// 20:00 in Berlin is 19:00 UTC and 04:00 the next day in Tokyo, so the printed date and year
// change while the instant stays equal.
TEST(DateTimeValue, TzKeepsTheInstantAndTheCalendar) {
  const DateTime t = at("Europe/Berlin", day(2024, 12, 31), 20, 0);
  auto tokyo = tz(t, "Asia/Tokyo");
  ASSERT_TRUE(tokyo);
  EXPECT_EQ(attr(*tokyo, "timezone"), "Asia/Tokyo");
  EXPECT_EQ(print(*tokyo), "2025-01-01 04:00:00");
  EXPECT_EQ(tokyo->t.at, t.t.at);
  // The date still numbers its week by the run's calendar.
  const auto date = std::get<Date>(*attribute(*tokyo, "date"));
  EXPECT_EQ(date.cal, t.cal);
  EXPECT_EQ(*format(*tokyo, "%H:%M %Z"), "04:00 JST");
  // The message comes from the zone parser and must arrive unchanged.
  EXPECT_EQ(tz(t, "Mars/Olympus").error().message,
            "`Mars/Olympus` isn't a timezone; use an IANA name such as `UTC` or `Australia/Sydney`");
}

TEST(PeriodValue, Attributes) {
  const Calendar cal = calendar("Europe/Berlin");
  // The last quarter is used so that `next` has to cross into a new year. Its length is 31 + 30 +
  // 31 = 92 days.
  const Period q = *Period::of(Kind::of(Kind::Unit::Quarter), day(2024, 10, 1), cal);
  EXPECT_EQ(attr(q, "next"), "2025-01-01/2025-03-31");
  EXPECT_EQ(attr(q, "prev"), "2024-07-01/2024-09-30");
  EXPECT_EQ(attr(q, "days"), "92");
  EXPECT_EQ(attr(q, "start"), "2024-10-01 00:00:00");
  EXPECT_EQ(attr(q, "end"), "2024-12-31 23:59:59.999999");
  EXPECT_EQ(attr(q, "first_day"), "2024-10-01");
  EXPECT_EQ(attr(q, "last_day"), "2024-12-31");
  // The field is called `first`, but templates only know `first_day`.
  EXPECT_EQ(attr(q, "first"), "undefined");
  EXPECT_EQ(attr(*Period::of(Kind::n_days(12), day(2024, 1, 1), cal), "days"), "12");
  // The year after 9999 can't be represented, so the neighbour is undefined rather than an error.
  EXPECT_EQ(attr(*Period::of(Kind::of(Kind::Unit::Year), day(9999, 1, 1), cal), "next"), "undefined");
}

TEST(DebugText, NamesTheFields) {
  const Calendar cal = calendar("UTC");
  EXPECT_EQ(debug_text(Date{day(2024, 3, 5), cal}),
            "Date { d: 2024-03-05, cal: Calendar { tz: UTC, week_start: Monday, numbering: Iso } }");
  // 4000 nanoseconds are 4 microseconds, which checks that the fraction keeps its leading zeros.
  EXPECT_EQ(debug_text(at("UTC", day(2024, 3, 5), 1, 2, 3, 4000)),
            "DateTime { t: 2024-03-05T01:02:03.000004+00:00 UTC, cal: Calendar { tz: UTC, week_start: Monday, "
            "numbering: Iso } }");
  // Both ends are included, so two days from the 5th end on the 6th.
  EXPECT_EQ(debug_text(*Period::of(Kind::n_days(2), day(2024, 3, 5), cal)),
            "Period { kind: Days(2), first: 2024-03-05, last: 2024-03-06, cal: Calendar { tz: UTC, week_start: "
            "Monday, numbering: Iso } }");
}

}  // namespace
}  // namespace qel_core::dates
