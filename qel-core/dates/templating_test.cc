/*
 * Renders small templates and compares the complete output, which tests argument conversion, date
 * logic and error wording in one go. Each test hands a table to `check`, or calls `render`
 * directly when it needs another calendar. `render` builds a new environment for each call, so
 * cases can't influence one another, and it turns errors into text so that successes and failures
 * fit the same table.
 */
#include "qel-core/dates/templating.h"

#include <gtest/gtest.h>

#include "qel-core/dates/test_support.h"

namespace qel_core::dates {
namespace {

using testing::calendar;
using testing::day;

// Renders `source` in an environment with the date functions of a run in
// Berlin on 2024-03-15, with `today` (a Date) and `now` (a DateTime at
// 2024-03-05 10:30:00.250 Berlin time) as globals. Errors read "kind: detail".
std::string render(std::string_view source, const Calendar& cal = calendar("Europe/Berlin")) {
  jinja::Environment env;
  register_functions(env, cal, day(2024, 3, 15));
  // `today` is deliberately not the run date passed above, so a case shows which of the two was
  // used: `period('last_month', as_of=today)` gives December 2023, while counting from the run
  // date would give February 2024.
  env.add_global("today", to_template(Value(Date{day(2024, 1, 31), cal})));
  // 630 minutes after midnight is 10:30, and 250'000'000 nanoseconds are the .250. The time is a
  // wall time in `cal.tz`, so another calendar gives another instant. The result is dereferenced
  // below, so the chosen time must exist in the zone of every calendar passed in.
  auto now = from_local({date::local_days(date::year(2024) / 3 / 5) + std::chrono::minutes(630), 250'000'000}, cal.tz);
  env.add_global("now", to_template(Value(DateTime{*now, cal})));
  auto out = env.render_str(source);
  if (out) return *out;
  const jinja::Error& e = out.error();
  // Some engine errors have no detail, for example "missing argument"; they read as the bare kind
  // without a colon.
  if (e.detail().empty()) return jinja::kind_text(e.kind());
  return fmt::format("{}: {}", jinja::kind_text(e.kind()), e.detail());
}

// Holds views only, so the texts must outlive the table; string literals do.
struct Case {
  std::string_view source, want;
};

void check(std::span<const Case> cases) {
  for (const auto& c : cases) {
    // Names the template in a failure message, since all cases share one EXPECT_EQ line. EXPECT
    // lets the remaining cases run after a mismatch.
    SCOPED_TRACE(c.source);
    EXPECT_EQ(render(c.source), c.want);
  }
}

// Covers each registered function and filter, with good input and with input refused by the engine
// or by the date library. The expected error texts are exact, so rewording a message in the
// library means changing it here too.
TEST(Templates, DateFunctions) {
  // Zone cases rest on Berlin time. `date` keeps the day as written, so 23:59:59Z stays on 5 March
  // although Berlin already has 6 March, while `datetime` converts 10:00Z to 11:00. On 2024-03-31
  // the clocks skip 02:30, which is an error; on 2024-10-27 02:30 occurs twice and the earlier
  // one, +02:00, is taken. `last_n_days` ends the day before `as_of`: seven days as of 10 March
  // are 3 to 9 March, whereas `mtd` includes the run date, giving 15 days.
  const Case cases[] = {
      {"{{ date('2024-03-05') }} {{ date(' 20240305 ') }} {{ date('2024-03-05T23:59:59Z') }}",
       "2024-03-05 2024-03-05 2024-03-05"},
      {"{{ date(2024, 3, 5) }} {{ '2024-03-05'|as_date }} {{ date(2024.0, 3, 5) }}", "2024-03-05 2024-03-05 2024-03-05"},
      {"{{ date(2024, 3) }}", "invalid operation: date() takes a `YYYY-MM-DD` string or (year, month, day)"},
      {"{{ date('2024', 3, 5) }}", "invalid operation: date(year, month, day) takes three numbers"},
      {"{{ date(2023, 2, 29) }}", "invalid operation: 2023-02-29 isn't a date"},
      {"{{ date('05/03/2024') }}", "invalid operation: `05/03/2024` isn't a date; use `YYYY-MM-DD`"},
      {"{{ date(none) }}", "invalid operation: `none` isn't a date; use `YYYY-MM-DD`"},
      {"{{ date([1, 2]) }}", "invalid operation: `[1, 2]` isn't a date; use `YYYY-MM-DD`"},
      {"{{ date(2024, -3, 5) }}", "invalid operation: cannot convert number to u32"},
      {"{{ date() }}", "missing argument"},
      {"{{ date(1, 2, 3, 4) }}", "too many arguments"},
      {"{{ date(nothing) }}", "undefined value: `nothing` is undefined"},
      {"{{ '2024-03-05'|as_date(1) }}", "too many arguments"},
      {"{{ date(today) }} {{ date(now) }} {{ now|as_date }}", "2024-01-31 2024-03-05 2024-03-05"},
      {"{{ datetime('2024-03-05T10:00:00Z') }}", "2024-03-05 11:00:00"},
      {"{{ datetime('2024-03-05 10:00') }} {{ datetime('2024-03-05 10:00').offset }}", "2024-03-05 10:00:00 +01:00"},
      {"{{ datetime('2024-03-31 02:30') }}",
       "invalid operation: `2024-03-31 02:30` isn't a date and time; use `YYYY-MM-DD HH:MM:SS`, optionally with an "
       "offset"},
      {"{{ datetime('2024-10-27 02:30').offset }}", "+02:00"},
      {"{{ datetime('2024-03-05') }} {{ '2024-03-05 10:00'|as_datetime }}", "2024-03-05 00:00:00 2024-03-05 10:00:00"},
      {"{{ datetime(now.utc).timezone }} {{ datetime(today).iso }}", "UTC 2024-01-31T00:00:00+01:00"},
      {"{{ period('last_n_days', n=7, as_of='2024-03-10') }}", "2024-03-03/2024-03-09"},
      {"{{ period('this_month') }} {{ period('mtd').days }} {{ period('today', as_of=none) }}",
       "2024-03-01/2024-03-31 15 2024-03-15/2024-03-15"},
      {"{{ period('last_month', as_of=today) }}", "2023-12-01/2023-12-31"},
      {"{{ period('this_week', as_of='nonsense') }}", "invalid operation: `nonsense` isn't a date; use `YYYY-MM-DD`"},
      {"{{ period('today', foo=1) }}", "too many arguments: unknown keyword argument `foo`"},
      {"{{ period('last_n_days') }}",
       "invalid operation: period('last_n_days') needs a positive `n`, e.g. period('last_n_days', n=7)"},
      {"{{ period('last_n_days', n='x') }}", "invalid operation: cannot convert string to i64"},
      {"{{ date_range('2024-03-01', '2024-03-01').days }}", "1"},
      {"{{ date_range('2024-03-02', '2024-03-01') }}",
       "invalid operation: date_range(2024-03-02, 2024-03-01): the end is before the start"},
      {"{{ quarter_of(2024, 0) }}", "invalid operation: quarter_of(2024, 0): the quarter must be 1 to 4"},
      {"{{ quarter_of(2024, 4) }} {{ month_of(2023, 2).last_day }} {{ year_of(2024).days }}",
       "2024-10-01/2024-12-31 2023-02-28 366"},
      {"{{ month_of(2024, 13) }}", "invalid operation: 2024-13-01 isn't a date"},
      {"{{ year_of(3000000000) }}", "invalid operation: cannot convert number to i32"},
      {"{{ week_of(2024, 1) }} {{ week_of(2020, 53) }}", "2024-01-01/2024-01-07 2020-12-28/2021-01-03"},
      {"{{ week_of(2024, 60) }}", "invalid operation: week_of(2024, 60): there's no week 60 in 2024"},
  };
  check(cases);
}

// Covers attributes, methods and printing of the value objects, including the lookups that must
// come out undefined and the calls that must fail.
TEST(Templates, DateValues) {
  // Adding a month to 31 January stops at 29 February, the last day. Months are applied before
  // days: with `days=-1` the result is 28 February, whereas taking the day off first would give 29
  // February. `year` is a number, so `+ 1` works, while `mm` and `dd` are padded texts. `unix_ms`
  // belongs to 09:30:00.250 UTC, one hour behind Berlin.
  const Case cases[] = {
      {"{{ today }} {{ today.this_month }} {{ now }}", "2024-01-31 2024-01-01/2024-01-31 2024-03-05 10:30:00.250000"},
      {"{{ today.year + 1 }} {{ today.mm }}{{ today.dd }} {{ today['quarter'] }}", "2025 0131 1"},
      {"{{ today.prev_month.days }} {{ today.this_week.next.start }}", "31 2024-02-05 00:00:00"},
      {"{{ today.add(months=1) }} {{ today.add(months=1, days=-1) }} {{ today.add(weeks=none) }}",
       "2024-02-29 2024-02-28 2024-01-31"},
      {"{{ today.add(hours=1) }}", "too many arguments: unknown keyword argument `hours`"},
      {"{{ today.add(1) }}", "too many arguments"},
      {"{{ today.add(days='x') }}", "invalid operation: cannot convert string to i64"},
      {"{{ today.add(years=9000) }}", "invalid operation: date out of range"},
      {"{{ today.format('%d.%m.%Y') }} {{ today.as_period() }}", "31.01.2024 2024-01-31/2024-01-31"},
      {"{{ today.format() }}", "missing argument"},
      {"{{ today.format('%H') }}", "invalid operation: invalid date format string"},
      {"{{ today.shift() }}", "unknown method: Date has no method named shift"},
      {"{{ today.this_month.shift() }}", "unknown method: Period has no method named shift"},
      {"{{ now.iso }} {{ now.time }} {{ now.unix_ms }}",
       "2024-03-05T10:30:00.250000+01:00 10:30:00.250000 1709631000250"},
      {"{{ now.add(days=1, hours=2) }}", "2024-03-06 12:30:00.250000"},
      {"{{ now.tz('Asia/Tokyo').timezone }} {{ now.tz('Asia/Tokyo').date.week }}", "Asia/Tokyo 10"},
      {"{{ now.tz('Nowhere') }}",
       "invalid operation: `Nowhere` isn't a timezone; use an IANA name such as `UTC` or `Australia/Sydney`"},
      {"{{ now.format('%H:%M %Z') }}", "10:30 CET"},
      {"{{ now.tz('UTC', 'UTC') }}", "too many arguments"},
      {"{{ today.nonsense is defined }} {{ today[0] is defined }}", "false false"},
      {"{{ today.nonsense }}", "undefined value: `today.nonsense` is undefined"},
      {"{% for d in today %}{% endfor %}", "invalid operation: object is not iterable"},
  };
  check(cases);
}

// Uses a calendar that differs from the default in zone, week start and week numbering, so a value
// that lost its calendar would print something else.
TEST(Templates, CalendarTravelsWithTheValues) {
  const Calendar us = calendar("America/New_York", WeekStart::Sunday, WeekNumbering::Us);
  // 1 January 2024 is a Monday, so with Sunday weeks week 1 begins on 31 December 2023. Counting
  // on from there, the week of 28 January, which holds `today`, is the fifth.
  EXPECT_EQ(render("{{ week_of(2024, 1) }} {{ today.week_start }} {{ today.week }}", us),
            "2023-12-31/2024-01-06 2024-01-28 5");
  // These dates are parsed inside the template and so get their calendar from the registered
  // functions, not from a global. Midnight of 2 January 1970 in New York is 86400 seconds plus
  // five hours, 18000, which makes 104400.
  EXPECT_EQ(render("{{ date('2024-03-06').this_week }} {{ date('1970-01-02').unix }}", us),
            "2024-03-03/2024-03-09 104400");
}

}  // namespace
}  // namespace qel_core::dates
