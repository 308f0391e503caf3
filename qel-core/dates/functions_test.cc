/*
 * Checks how arguments become days and instants, and what the date functions build from them. Each
 * table pairs an input with one expected string, either the printed result or the error text, so
 * good and bad input run through the same loop. The Berlin context fixes the run date and zone;
 * the week test builds a calendar per case because week start and numbering decide the answer.
 */
#include "qel-core/dates/functions.h"

#include <gtest/gtest.h>

#include "qel-core/dates/strftime.h"
#include "qel-core/dates/test_support.h"

namespace qel_core::dates {
namespace {

using testing::calendar;
using testing::day;

// An Arg pairs the value with the text that error messages quote; for a string the two are the
// same.
Arg text(std::string s) { return Arg{s, s}; }
Arg number(std::int64_t i) { return Arg{i, std::to_string(i)}; }
Arg none() { return Arg{NoneValue{}, "none"}; }
Arg other(std::string shown) { return Arg{OtherValue{}, std::move(shown)}; }
// With this run date, `last_n_days` with 7 covers 2024-03-08 to 2024-03-14: the run date itself is
// left out.
const Context kBerlin{calendar("Europe/Berlin"), day(2024, 3, 15)};

TEST(ToDate, AcceptsValuesAndTexts) {
  const Calendar cal = calendar("Europe/Berlin");
  const DateTime late{*from_local({date::local_days(date::year(2024) / 3 / 5) + std::chrono::hours(23), 0},
                                  *parse_tz("Asia/Tokyo")),
                      cal};
  struct Case {
    Arg arg;
    std::string want;
  };
  // Spaces around a text are accepted, the no-break space included, yet an error quotes the text
  // with its spaces. `20240305` is a day only as text; the integer of the same digits is refused.
  // The nine characters of `2024-03-0` fail while `2024-3-5` passes.
  const Case cases[] = {
      {text("2024-03-05"), "2024-03-05"},
      {text(" 20240305 "), "2024-03-05"},
      {text("\t2024-03-05\u00a0"), "2024-03-05"},
      {text("2024-03-05T23:59:59Z"), "2024-03-05"},
      {text("2024-03-05 10:00"), "2024-03-05"},
      {text("2024-3-5"), "2024-03-05"},
      {Arg{Date{day(2024, 3, 5), cal}, "2024-03-05"}, "2024-03-05"},
      {Arg{late, "x"}, "2024-03-05"},  // its own zone's wall-clock date
      {text("05/03/2024"), "`05/03/2024` isn't a date; use `YYYY-MM-DD`"},
      {text(" 2024-02-30 "), "` 2024-02-30 ` isn't a date; use `YYYY-MM-DD`"},
      {text("2024-03-05x"), "2024-03-05"},  // longer texts are read by their first ten characters
      {text("2024-03-0"), "`2024-03-0` isn't a date; use `YYYY-MM-DD`"},
      {text(""), "`` isn't a date; use `YYYY-MM-DD`"},
      {none(), "`none` isn't a date; use `YYYY-MM-DD`"},
      {number(20240305), "`20240305` isn't a date; use `YYYY-MM-DD`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg.shown);
    auto got = to_date(c.arg);
    // An error message takes the place of the date, so an unexpected failure shows up in the
    // comparison and nothing empty is dereferenced.
    EXPECT_EQ(got ? format_day(*got) : got.error().message, c.want);
  }
}

TEST(ToDatetime, ReadsOffsetsWallClockAndDays) {
  const Calendar cal = calendar("Europe/Berlin");
  struct Case {
    std::string_view text;
    std::string want;  // wall clock in the resulting zone, offset
  };
  const std::string bad = "isn't a date and time; use `YYYY-MM-DD HH:MM:SS`, optionally with an offset";
  // A text with an offset is converted to the calendar's zone: 10:00 at -05:00 is 15:00 UTC and so
  // 16:00 in Berlin. Without an offset the text is read as Berlin wall clock and keeps its hour.
  const Case cases[] = {
      {"2024-03-05T10:00:00Z", "2024-03-05 11:00:00 +01:00"},
      {"2024-03-05t10:00:00.5+02:00", "2024-03-05 09:00:00.500 +01:00"},
      {"2024-03-05 10:00:00-05:00", "2024-03-05 16:00:00 +01:00"},
      {"2024-03-05 10:00:00.123456789+00:00", "2024-03-05 11:00:00.123456789 +01:00"},
      {"2024-03-05 10:00+0100", "2024-03-05 10:00:00 +01:00"},
      {"2024-03-05 10:00", "2024-03-05 10:00:00 +01:00"},
      {"2024-03-05T10:00", "2024-03-05 10:00:00 +01:00"},
      {"2024-03-05 10:00:07", "2024-03-05 10:00:07 +01:00"},
      {"2024-03-05T10:00:07.25", "2024-03-05 10:00:07.250 +01:00"},
      {"  2024-03-05  ", "2024-03-05 00:00:00 +01:00"},
      {"2024-10-27 02:30", "2024-10-27 02:30:00 +02:00"},  // repeated: the earlier
      {"2024-03-31 02:30", "`2024-03-31 02:30` " + bad},     // skipped by the clocks
      {"2024-03-05 25:00", "`2024-03-05 25:00` " + bad},
      {"2024-03-05 10", "`2024-03-05 10` " + bad},
      {"yesterday", "`yesterday` " + bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = to_datetime(text(std::string(c.text)), cal);
    // `%.f` prints nothing for whole seconds and otherwise 3, 6 or 9 digits, so half a second
    // comes out as .500.
    EXPECT_EQ(got ? *format_instant(*got, "%Y-%m-%d %H:%M:%S%.f %:z") : got.error().message, c.want);
  }
  // Values: a DateTime keeps its own zone, a Date starts its day in the calendar's.
  const ZonedInstant utc{{date::sys_days(date::year(2024) / 3 / 5), 0}, *parse_tz("UTC")};
  EXPECT_EQ(to_datetime(Arg{DateTime{utc, cal}, ""}, cal)->zone->name(), "UTC");
  EXPECT_EQ(*format_instant(*to_datetime(Arg{Date{day(2024, 3, 5), cal}, ""}, cal), "%F %T %:z"),
            "2024-03-05 00:00:00 +01:00");
  EXPECT_EQ(to_datetime(none(), cal).error().message, "`none` " + bad);
}

TEST(DateFunctions, TypedForms) {
  struct Case {
    std::string_view name;
    result::Result<Period> got;
    std::string want;
  };
  // The functions run while this table is built; the loop only compares what they returned. The
  // rows pin the edges: quarter 0, month 13 and the years 0 and 10000 fail, while December 9999
  // works although the month after it is out of range.
  const Case cases[] = {
      {"period", period_fn("last_n_days", 7, nullptr, kBerlin), "2024-03-08/2024-03-14"},
      {"date_range", date_range(text("2024-03-01"), text("2024-03-01"), kBerlin), "2024-03-01/2024-03-01"},
      {"date_range reversed", date_range(text("2024-03-02"), text("2024-03-01"), kBerlin),
       "date_range(2024-03-02, 2024-03-01): the end is before the start"},
      {"date_range bad start", date_range(text("x"), text("y"), kBerlin), "`x` isn't a date; use `YYYY-MM-DD`"},
      {"quarter 0", quarter_of(2024, 0, kBerlin), "quarter_of(2024, 0): the quarter must be 1 to 4"},
      {"quarter 4", quarter_of(2024, 4, kBerlin), "2024-10-01/2024-12-31"},
      {"month 13", month_of(2024, 13, kBerlin), "2024-13-01 isn't a date"},
      {"month 2", month_of(2023, 2, kBerlin), "2023-02-01/2023-02-28"},
      {"last month", month_of(9999, 12, kBerlin), "9999-12-01/9999-12-31"},
      {"year", year_of(2024, kBerlin), "2024-01-01/2024-12-31"},
      {"year 10000", year_of(10000, kBerlin), "10000-01-01 isn't a date"},
      {"year 0", year_of(0, kBerlin), "0-01-01 isn't a date"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got ? print(*c.got) : c.got.error().message, c.want);
  }
  auto shown = [](const result::Result<Date>& d) { return d ? print(*d) : d.error().message; };
  EXPECT_EQ(shown(date_fn(number(2024), 3, 5, kBerlin)), "2024-03-05");
  EXPECT_EQ(shown(date_fn(text("2024"), 3, 5, kBerlin)), "date(year, month, day) takes three numbers");
  // 1 << 40 is 1099511627776, an integer but beyond 32 bits, so it gets the same message as the
  // text above.
  EXPECT_EQ(shown(date_fn(number(1LL << 40), 3, 5, kBerlin)), "date(year, month, day) takes three numbers");
  EXPECT_EQ(shown(date_fn(number(2023), 2, 29, kBerlin)), "2023-02-29 isn't a date");
  // A month without a day matches neither form of date().
  EXPECT_EQ(shown(date_fn(number(2024), 3, std::nullopt, kBerlin)),
            "date() takes a `YYYY-MM-DD` string or (year, month, day)");
  EXPECT_EQ(shown(date_fn(other("[2024, 3, 5]"), std::nullopt, std::nullopt, kBerlin)),
            "`[2024, 3, 5]` isn't a date; use `YYYY-MM-DD`");
  EXPECT_EQ(shown(as_date_fn(text("2024-03-05"), kBerlin)), "2024-03-05");
  EXPECT_EQ(date_fn(text("2024-03-05"), std::nullopt, std::nullopt, kBerlin)->cal, kBerlin.cal);
  EXPECT_EQ(print(*datetime_fn(text("2024-03-05T10:00:00Z"), kBerlin)), "2024-03-05 11:00:00");
}

TEST(WeekOf, FollowsTheCalendar) {
  struct Case {
    WeekStart start;
    WeekNumbering numbering;
    std::int64_t year, week;
    std::string want;
  };
  using enum WeekStart;
  using enum WeekNumbering;
  // 2024-01-01 is a Monday, so a Sunday start moves week 1 back to 2023-12-31. The leap year 2000
  // began on a Saturday, which leaves room for a week 54 with Sunday starts but not with Monday
  // ones. 2021-01-01 still belongs to ISO week 53 of 2020, so week 1 of 2021 starts on 4 January.
  // With Sunday starts, week 1 of year 1 would begin before the range, and week 52 of 9999 exists
  // but ends after it.
  const Case cases[] = {
      {Monday, Iso, 2024, 1, "2024-01-01/2024-01-07"},
      {Sunday, Iso, 2024, 1, "2023-12-31/2024-01-06"},
      {Sunday, Us, 2024, 1, "2023-12-31/2024-01-06"},
      {Monday, Us, 2024, 1, "2024-01-01/2024-01-07"},
      {Sunday, Us, 2000, 54, "2000-12-31/2001-01-06"},
      {Monday, Us, 2000, 54, "week_of(2000, 54): there's no week 54 in 2000"},
      {Monday, Us, 2000, 53, "2000-12-25/2000-12-31"},
      {Sunday, Us, 2024, 0, "week_of(2024, 0): there's no week 0 in 2024"},
      {Monday, Iso, 2024, 0, "week_of(2024, 0): there's no week 0 in 2024"},
      {Monday, Iso, 2020, 53, "2020-12-28/2021-01-03"},
      {Monday, Iso, 2021, 53, "week_of(2021, 53): there's no week 53 in 2021"},
      {Monday, Iso, 2021, 1, "2021-01-04/2021-01-10"},
      {Monday, Iso, 2024, 4294967295, "week_of(2024, 4294967295): there's no week 4294967295 in 2024"},
      {Sunday, Us, 1, 1, "week_of(1, 1): there's no week 1 in 1"},
      {Monday, Iso, -5, 1, "week_of(-5, 1): there's no week 1 in -5"},
      {Monday, Iso, 9999, 52, "date out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // week_of() reads only the calendar; the run date just fills the Context.
    auto got = week_of(c.year, c.week, Context{calendar("UTC", c.start, c.numbering), day(2024, 1, 1)});
    EXPECT_EQ(got ? print(*got) : got.error().message, c.want);
  }
}

}  // namespace
}  // namespace qel_core::dates
