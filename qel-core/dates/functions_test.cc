#include "qel-core/dates/functions.h"

#include <gtest/gtest.h>

#include "qel-core/dates/strftime.h"
#include "qel-core/dates/test_support.h"

namespace qel_core::dates {
namespace {

using testing::calendar;
using testing::day;

Arg text(std::string s) { return Arg{s, s}; }
Arg number(std::int64_t i) { return Arg{i, std::to_string(i)}; }
Arg none() { return Arg{NoneValue{}, "none"}; }
Arg other(std::string shown) { return Arg{OtherValue{}, std::move(shown)}; }
Arg value(const Value& v) {
  return std::visit([&](const auto& x) { return Arg{x, print(v)}; }, v);
}

// A call as the template would show its result: the printed value, or the
// error text prefixed with its kind.
std::string call(std::string_view fn, Args args, const Context& ctx) {
  auto got = call_function(fn, args, ctx);
  if (got) return print(*got);
  switch (got.error().kind) {
    case Failure::Kind::Invalid: return "error: " + got.error().message;
    case Failure::Kind::BadArguments: return "arguments: " + got.error().message;
    case Failure::Kind::UnknownMethod: return "method: " + got.error().message;
  }
  return {};
}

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
    EXPECT_EQ(got ? *format_instant(*got, "%Y-%m-%d %H:%M:%S%.f %:z") : got.error().message, c.want);
  }
  // Values: a DateTime keeps its own zone, a Date starts its day in the calendar's.
  const ZonedInstant utc{{date::sys_days(date::year(2024) / 3 / 5), 0}, *parse_tz("UTC")};
  EXPECT_EQ(to_datetime(Arg{DateTime{utc, cal}, ""}, cal)->zone->name(), "UTC");
  EXPECT_EQ(*format_instant(*to_datetime(Arg{Date{day(2024, 3, 5), cal}, ""}, cal), "%F %T %:z"),
            "2024-03-05 00:00:00 +01:00");
  EXPECT_EQ(to_datetime(none(), cal).error().message, "`none` " + bad);
}

TEST(DateFunctions, WorkedExamples) {
  struct Case {
    std::string_view fn;
    Args args;
    std::string want;
  };
  const Case cases[] = {
      {"date", {{text("2024-03-05")}}, "2024-03-05"},
      {"date", {{text(" 20240305 ")}}, "2024-03-05"},
      {"date", {{text("2024-03-05T23:59:59Z")}}, "2024-03-05"},
      {"date", {{number(2024), number(3), number(5)}}, "2024-03-05"},
      {"as_date", {{text("2024-03-05")}}, "2024-03-05"},
      {"date", {{number(2024), number(3)}}, "error: date() takes a `YYYY-MM-DD` string or (year, month, day)"},
      {"date", {{text("2024"), number(3), number(5)}}, "error: date(year, month, day) takes three numbers"},
      {"date", {{number(1LL << 40), number(3), number(5)}}, "error: date(year, month, day) takes three numbers"},
      {"date", {{number(2023), number(2), number(29)}}, "error: 2023-02-29 isn't a date"},
      {"date", {{number(0), number(1), number(1)}}, "error: 0-01-01 isn't a date"},
      {"date", {{text("05/03/2024")}}, "error: `05/03/2024` isn't a date; use `YYYY-MM-DD`"},
      {"date", {{none()}}, "error: `none` isn't a date; use `YYYY-MM-DD`"},
      {"date", {{other("[2024, 3, 5]")}}, "error: `[2024, 3, 5]` isn't a date; use `YYYY-MM-DD`"},
      {"date", {{number(2024), number(-3), number(5)}}, "arguments: `-3` can't be used as an integer here"},
      {"as_date", {{number(2024), number(3), number(5)}}, "arguments: too many arguments"},
      {"datetime", {{text("2024-03-05T10:00:00Z")}}, "2024-03-05 11:00:00"},
      {"as_datetime", {{text("2024-03-05 10:00")}}, "2024-03-05 10:00:00"},
      {"datetime", {{text("2024-03-05")}}, "2024-03-05 00:00:00"},
      {"datetime", {{text("2024-03-31 02:30")}},
       "error: `2024-03-31 02:30` isn't a date and time; use `YYYY-MM-DD HH:MM:SS`, optionally with an offset"},
      {"period", {{text("last_n_days")}, {{"n", number(7)}, {"as_of", text("2024-03-10")}}}, "2024-03-03/2024-03-09"},
      {"period", {{text("this_month")}}, "2024-03-01/2024-03-31"},
      {"period", {{text("this_month")}, {{"as_of", none()}, {"n", none()}}}, "2024-03-01/2024-03-31"},
      {"period", {{text("this_week")}, {{"as_of", text("nonsense")}}}, "error: `nonsense` isn't a date; use `YYYY-MM-DD`"},
      {"period", {{text("today")}, {{"foo", number(1)}}}, "arguments: unknown keyword argument `foo`"},
      {"period", {{text("last_n_days")}}, "error: period('last_n_days') needs a positive `n`, e.g. period('last_n_days', n=7)"},
      {"period", {{number(3)}}, "arguments: `3` isn't a string"},
      {"period", {{}}, "arguments: missing argument"},
      {"date_range", {{text("2024-03-01"), text("2024-03-01")}}, "2024-03-01/2024-03-01"},
      {"date_range", {{text("2024-03-02"), text("2024-03-01")}},
       "error: date_range(2024-03-02, 2024-03-01): the end is before the start"},
      {"date_range", {{text("x"), text("y")}}, "error: `x` isn't a date; use `YYYY-MM-DD`"},
      {"quarter_of", {{number(2024), number(0)}}, "error: quarter_of(2024, 0): the quarter must be 1 to 4"},
      {"quarter_of", {{number(2024), number(4)}}, "2024-10-01/2024-12-31"},
      {"month_of", {{number(2024), number(13)}}, "error: 2024-13-01 isn't a date"},
      {"month_of", {{number(2023), number(2)}}, "2023-02-01/2023-02-28"},
      {"month_of", {{number(9999), number(12)}}, "9999-12-01/9999-12-31"},
      {"year_of", {{number(2024)}}, "2024-01-01/2024-12-31"},
      {"year_of", {{number(10000)}}, "error: 10000-01-01 isn't a date"},
      {"year_of", {{number(1LL << 33)}}, "arguments: `8589934592` can't be used as an integer here"},
      {"week_of", {{number(2024), number(60)}}, "error: week_of(2024, 60): there's no week 60 in 2024"},
      {"week_of", {{number(2024), number(0)}}, "error: week_of(2024, 0): there's no week 0 in 2024"},
      {"week_of", {{number(2020), number(53)}}, "2020-12-28/2021-01-03"},
      {"week_of", {{number(2021), number(53)}}, "error: week_of(2021, 53): there's no week 53 in 2021"},
      {"week_of", {{number(9999), number(52)}}, "error: date out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(call(c.fn, c.args, kBerlin), c.want);
  }
}

TEST(DateFunctions, ResultsCarryTheRunCalendar) {
  const auto got = call_function("date", Args{{text("2024-03-05")}}, kBerlin);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<Date>(*got).cal, kBerlin.cal);
  const auto dt = call_function("datetime", Args{{text("2024-03-05 10:00")}}, kBerlin);
  EXPECT_EQ(print(*attribute(std::get<DateTime>(*dt), "offset")), "+01:00");
  EXPECT_EQ(std::get<Period>(*call_function("date_range", Args{{text("2024-03-01"), text("2024-03-01")}}, kBerlin))
                .day_count(),
            1);
  EXPECT_EQ(std::get<Period>(*call_function("year_of", Args{{number(2024)}}, kBerlin)).day_count(), 366);
}

TEST(DateFunctions, DatetimeOfValues) {
  // `datetime` of `run.now.utc` keeps UTC; of `run.date`, the start of that day.
  const ZonedInstant now{{date::sys_days(date::year(2024) / 3 / 5) + std::chrono::hours(9), 0}, *parse_tz("UTC")};
  const auto kept = call_function("datetime", Args{{value(DateTime{now, kBerlin.cal})}}, kBerlin);
  EXPECT_EQ(print(*attribute(std::get<DateTime>(*kept), "timezone")), "UTC");
  const auto start = call_function("datetime", Args{{value(Date{day(2024, 3, 31), kBerlin.cal})}}, kBerlin);
  EXPECT_EQ(print(*attribute(std::get<DateTime>(*start), "iso")), "2024-03-31T00:00:00+01:00");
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
    auto got = week_of(c.year, c.week, Context{calendar("UTC", c.start, c.numbering), day(2024, 1, 1)});
    EXPECT_EQ(got ? print(*got) : got.error().message, c.want);
  }
}

TEST(Methods, DispatchAndArgumentChecks) {
  const Date d{day(2024, 1, 31), kBerlin.cal};
  const DateTime t{*kBerlin.cal.start_of(day(2024, 3, 30)), kBerlin.cal};
  const Period p = as_period(d);
  auto show = [](const Outcome<Value>& got) {
    if (got) return print(*got);
    return fmt::format("{}: {}", static_cast<int>(got.error().kind), got.error().message);
  };
  EXPECT_EQ(show(call_method(d, "add", Args{{}, {{"months", number(1)}}})), "2024-02-29");
  EXPECT_EQ(show(call_method(d, "add", Args{{}, {{"hours", number(1)}}})), "1: unknown keyword argument `hours`");
  EXPECT_EQ(show(call_method(d, "add", Args{{number(1)}})), "1: too many arguments");
  EXPECT_EQ(show(call_method(d, "add", Args{{}, {{"days", text("1")}}})), "1: `days` must be an integer");
  EXPECT_EQ(show(call_method(d, "format", Args{{text("%d.%m.%Y")}})), "31.01.2024");
  EXPECT_EQ(show(call_method(d, "format", Args{})), "1: missing argument");
  EXPECT_EQ(show(call_method(d, "format", Args{{number(1)}})), "1: `1` isn't a string");
  EXPECT_EQ(show(call_method(d, "format", Args{{text("%H")}})), "0: invalid date format string");
  EXPECT_EQ(show(call_method(d, "as_period", Args{})), "2024-01-31/2024-01-31");
  EXPECT_EQ(show(call_method(d, "shift", Args{})), "2: Date has no method named shift");
  EXPECT_EQ(show(call_method(t, "add", Args{{}, {{"days", number(1)}, {"hours", number(2)}}})),
            "2024-03-31 03:00:00");
  EXPECT_EQ(show(call_method(t, "tz", Args{{text("UTC")}})), "2024-03-29 23:00:00");
  EXPECT_EQ(show(call_method(t, "tz", Args{{text("Nowhere")}})),
            "0: `Nowhere` isn't a timezone; use an IANA name such as `UTC` or `Australia/Sydney`");
  EXPECT_EQ(show(call_method(t, "format", Args{{text("%H:%M %Z")}})), "00:00 CET");
  EXPECT_EQ(show(call_method(t, "tz", Args{{text("UTC"), text("UTC")}})), "1: too many arguments");
  EXPECT_EQ(show(call_method(p, "add", Args{})), "2: Period has no method named add");
}

}  // namespace
}  // namespace qel_core::dates
