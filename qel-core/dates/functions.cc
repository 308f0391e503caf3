/*
 * Computes the dates and periods that template functions ask for, or an error text when the input
 * doesn't work out. Arguments are first turned into days with to_date() or make_day(); the day
 * then goes into Period::of(), Period::between() or preset(), which find the last day. The
 * calendar travels from the Context into the result, and a failure is returned as soon as a step
 * meets it.
 */
#include "qel-core/dates/functions.h"

#include <limits>

#include <fmt/format.h>

#include "qel-core/dates/strftime.h"

namespace qel_core::dates {

namespace {

using Unit = Kind::Unit;

constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();

std::string not_a_date(std::int64_t year, std::int64_t month, std::int64_t day) {
  return fmt::format("{}-{:02}-{:02} isn't a date", year, month, day);
}

// An empty `first` means make_day() refused the day; year and month serve only the error text, so
// month 13 of 2024 reads `2024-13-01 isn't a date`.
result::Result<Period> period_from(Unit unit, std::optional<Day> first, std::int64_t year, std::int64_t month,
                                   const Context& ctx) {
  if (!first) return result::fail(not_a_date(year, month, 1));
  auto p = Period::of(Kind::of(unit), *first, ctx.cal);
  if (!p) return result::fail("date out of range");
  return *p;
}

}  // namespace

result::Result<Period> period_fn(std::string_view name, std::optional<std::int64_t> n, const Arg* as_of,
                                 const Context& ctx) {
  Day base = ctx.run_date;
  if (as_of) {
    auto d = to_date(*as_of);
    if (!d) return tl::unexpected(d.error());
    base = *d;
  }
  return preset(name, base, n, ctx.cal);
}

result::Result<Date> date_fn(const Arg& value, std::optional<std::int64_t> month, std::optional<std::int64_t> day,
                             const Context& ctx) {
  if (month && day) {
    const auto* year = std::get_if<std::int64_t>(&value.value);
    // A text such as "2024" doesn't hold an integer and is refused; the 32-bit check comes before
    // make_day() sees the year.
    if (!year || *year < kI32Min || *year > kI32Max) return result::fail("date(year, month, day) takes three numbers");
    auto d = make_day(*year, *month, *day);
    if (!d) return result::fail(not_a_date(*year, *month, *day));
    return Date{*d, ctx.cal};
  }
  if (month || day) return result::fail("date() takes a `YYYY-MM-DD` string or (year, month, day)");
  return as_date_fn(value, ctx);
}

result::Result<DateTime> datetime_fn(const Arg& value, const Context& ctx) {
  auto t = to_datetime(value, ctx.cal);
  if (!t) return tl::unexpected(t.error());
  return DateTime{*t, ctx.cal};
}

result::Result<Date> as_date_fn(const Arg& value, const Context& ctx) {
  auto d = to_date(value);
  if (!d) return tl::unexpected(d.error());
  return Date{*d, ctx.cal};
}

result::Result<Period> date_range(const Arg& start, const Arg& end, const Context& ctx) {
  auto first = to_date(start);
  if (!first) return tl::unexpected(first.error());
  auto last = to_date(end);
  if (!last) return tl::unexpected(last.error());
  // Without this check a reversed pair would reach between() as a length of zero or less. Equal
  // days pass and give a period of one day.
  if (*last < *first) {
    return result::fail("date_range({}, {}): the end is before the start", format_day(*first), format_day(*last));
  }
  return *Period::between(*first, *last, ctx.cal);
}

result::Result<Period> month_of(std::int64_t year, std::int64_t month, const Context& ctx) {
  return period_from(Unit::Month, make_day(year, month, 1), year, month, ctx);
}

result::Result<Period> quarter_of(std::int64_t year, std::int64_t quarter, const Context& ctx) {
  if (quarter < 1 || quarter > 4) return result::fail("quarter_of({}, {}): the quarter must be 1 to 4", year, quarter);
  // First month of the quarter: 1 gives 1, 2 gives 4, 4 gives 10.
  const std::int64_t month = 3 * quarter - 2;
  return period_from(Unit::Quarter, make_day(year, month, 1), year, month, ctx);
}

result::Result<Period> year_of(std::int64_t year, const Context& ctx) {
  return period_from(Unit::Year, make_day(year, 1, 1), year, 1, ctx);
}

result::Result<Period> week_of(std::int64_t year, std::int64_t week, const Context& ctx) {
  const auto no_week = [&] { return result::fail("week_of({0}, {1}): there's no week {1} in {0}", year, week); };
  const auto jan1 = make_day(year, 1, 1);
  if (!jan1 || week < 1) return no_week();
  std::optional<Day> first;
  if (ctx.cal.numbering == WeekNumbering::Us) {
    // Week 1 holds 1 January, so it may begin in the year before.
    const auto start = ctx.cal.week_start_of(*jan1);
    first = start ? add_days(*start, (week - 1) * 7) : start;
    // A week that begins after the year isn't one of its weeks. With Monday starts, week 54 of
    // 2000 would begin on 2001-01-01 and is dropped; with Sunday starts it begins on 2000-12-31
    // and stays.
    if (first && date::year_month_day(*first).year() > date::year(static_cast<int>(year))) first.reset();
  } else {
    // Week 1 is the one holding 4 January; the asked week must still carry
    // the asked ISO year.
    const Day jan4 = *jan1 + std::chrono::days(3);
    const auto monday = add_days(jan4 - std::chrono::days(iso_weekday(jan4) - 1), (week - 1) * 7);
    const auto number = monday ? Calendar{}.week_number(*monday) : std::nullopt;
    // Week 53 counted from 2021-01-04 lands on 2022-01-03, whose ISO year is 2022, so it's
    // refused. An accepted Monday then moves to the calendar's own week start, which for Sunday is
    // the day before.
    if (number && number->first == year) first = ctx.cal.week_start_of(*monday);
  }
  if (!first) return no_week();
  // The week may exist and still end past the range, as week 52 of 9999 does.
  auto p = Period::of(Kind::of(Unit::Week), *first, ctx.cal);
  if (!p) return result::fail("date out of range");
  return *p;
}

}  // namespace qel_core::dates
