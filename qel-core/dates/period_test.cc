/*
 * Checks the last day computed for each kind of period, the step to a neighbouring period, and the
 * presets with their error texts. Results are compared as one string of kind, first and last day,
 * so a Month and a Days period over the same dates count as different. The cases lean on month
 * ends, leap February, year changes and both ends of the range, where date arithmetic goes wrong
 * first.
 */
#include "qel-core/dates/period.h"

#include <gtest/gtest.h>

#include "qel-core/dates/strftime.h"
#include "qel-core/dates/test_support.h"

namespace qel_core::dates {
namespace {

using testing::calendar;
using testing::day;
using Unit = Kind::Unit;

// The kind is part of the text on purpose of comparison: `mtd` on 31 March must read Days(31), not
// Month, though the dates are the same.
std::string shown(const Period& p) {
  return fmt::format("{} {}/{}", debug_text(p.kind), format_day(p.first), format_day(p.last));
}

TEST(Period, OfComputesTheLastDay) {
  const Calendar cal = calendar();
  struct Case {
    Kind kind;
    Day first;
    std::string_view want;
  };
  // The Days(10) row adds nine days, because the first day counts: 25 February to 5 March crosses
  // 29 February 2024. The Week row crosses into 2025.
  const Case cases[] = {
      {Kind::of(Unit::Day), day(2024, 2, 29), "Day 2024-02-29/2024-02-29"},
      {Kind::of(Unit::Week), day(2024, 12, 30), "Week 2024-12-30/2025-01-05"},
      {Kind::of(Unit::Month), day(2024, 2, 1), "Month 2024-02-01/2024-02-29"},
      {Kind::of(Unit::Quarter), day(2024, 10, 1), "Quarter 2024-10-01/2024-12-31"},
      {Kind::of(Unit::Year), day(2023, 1, 1), "Year 2023-01-01/2023-12-31"},
      {Kind::n_days(10), day(2024, 2, 25), "Days(10) 2024-02-25/2024-03-05"},
      // The last month of the range still ends on its last day.
      {Kind::of(Unit::Month), day(9999, 12, 1), "Month 9999-12-01/9999-12-31"},
      {Kind::of(Unit::Year), day(9999, 1, 1), "Year 9999-01-01/9999-12-31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto p = Period::of(c.kind, c.first, cal);
    // Ends the test at the first missing period, since the next line dereferences it.
    ASSERT_TRUE(p);
    EXPECT_EQ(shown(*p), c.want);
  }
  // These periods begin inside the range but end outside it: the week would end on 10000-01-05 and
  // the three days on 10000-01-01. Nothing is cut short to fit.
  EXPECT_FALSE(Period::of(Kind::of(Unit::Week), day(9999, 12, 30), cal));
  EXPECT_FALSE(Period::of(Kind::n_days(3), day(9999, 12, 30), cal));
}

TEST(Period, ShiftsByItsKind) {
  const Calendar cal = calendar();
  struct Case {
    Period from;
    Direction direction;
    std::string_view want;
  };
  // The length is worked out anew after the move for months, quarters and years, so 29 days of
  // February become 31 of March. A Days period moves by its own length: ten days from 2024-03-05
  // step back to 2024-02-24 and end on 2024-03-04, right before the old start.
  const Case cases[] = {
      {*Period::of(Kind::of(Unit::Month), day(2024, 2, 1), cal), Direction::Forward, "Month 2024-03-01/2024-03-31"},
      {*Period::of(Kind::of(Unit::Month), day(2024, 3, 1), cal), Direction::Back, "Month 2024-02-01/2024-02-29"},
      {*Period::of(Kind::of(Unit::Quarter), day(2024, 10, 1), cal), Direction::Forward,
       "Quarter 2025-01-01/2025-03-31"},
      {*Period::of(Kind::n_days(10), day(2024, 3, 5), cal), Direction::Back, "Days(10) 2024-02-24/2024-03-04"},
      {*Period::of(Kind::of(Unit::Week), day(2024, 12, 30), cal), Direction::Back, "Week 2024-12-23/2024-12-29"},
      {*Period::of(Kind::of(Unit::Year), day(2024, 1, 1), cal), Direction::Back, "Year 2023-01-01/2023-12-31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto p = c.from.shift(c.direction);
    ASSERT_TRUE(p);
    EXPECT_EQ(shown(*p), c.want);
  }
  // The year 9999 and the day 0001-01-01 sit at the two ends of the range, so neither has a
  // neighbour on that side.
  EXPECT_FALSE(Period::of(Kind::of(Unit::Year), day(9999, 1, 1), cal)->shift(Direction::Forward));
  EXPECT_FALSE(Period::of(Kind::of(Unit::Day), day(1, 1, 1), cal)->shift(Direction::Back));
}

TEST(Preset, NamedPeriods) {
  struct Case {
    std::string_view name;
    Day base;
    std::optional<std::int64_t> n;
    WeekStart start;
    std::string_view want;
  };
  // 2024-03-06 is a Wednesday, so its week begins on the 4th or, with Sunday starts, on the 3rd.
  // The `last_week` row passes an `n` of 5 that must have no effect. Bases on the 31st show that
  // stepping back a month doesn't skip February. `ytd` on 1 March counts 31 + 29 + 1 = 61 days,
  // and `last_n_months` with 3 from May 2023 counts 28 + 31 + 30 = 89.
  const Case cases[] = {
      {"today", day(2024, 3, 1), {}, WeekStart::Monday, "Day 2024-03-01/2024-03-01"},
      {"yesterday", day(2024, 3, 1), {}, WeekStart::Monday, "Day 2024-02-29/2024-02-29"},
      {"yesterday", day(2024, 1, 1), {}, WeekStart::Monday, "Day 2023-12-31/2023-12-31"},
      {"this_week", day(2024, 3, 6), {}, WeekStart::Monday, "Week 2024-03-04/2024-03-10"},
      {"this_week", day(2024, 3, 6), {}, WeekStart::Sunday, "Week 2024-03-03/2024-03-09"},
      {"last_week", day(2024, 1, 3), 5, WeekStart::Monday, "Week 2023-12-25/2023-12-31"},
      {"this_month", day(2024, 2, 10), {}, WeekStart::Monday, "Month 2024-02-01/2024-02-29"},
      {"last_month", day(2024, 3, 1), {}, WeekStart::Monday, "Month 2024-02-01/2024-02-29"},
      {"last_month", day(2024, 3, 31), {}, WeekStart::Monday, "Month 2024-02-01/2024-02-29"},
      {"mtd", day(2024, 3, 1), {}, WeekStart::Monday, "Days(1) 2024-03-01/2024-03-01"},
      {"mtd", day(2024, 3, 31), {}, WeekStart::Monday, "Days(31) 2024-03-01/2024-03-31"},
      {"this_quarter", day(2024, 5, 31), {}, WeekStart::Monday, "Quarter 2024-04-01/2024-06-30"},
      {"last_quarter", day(2024, 1, 31), {}, WeekStart::Monday, "Quarter 2023-10-01/2023-12-31"},
      {"qtd", day(2024, 5, 15), {}, WeekStart::Monday, "Days(45) 2024-04-01/2024-05-15"},
      {"this_year", day(2024, 12, 31), {}, WeekStart::Monday, "Year 2024-01-01/2024-12-31"},
      {"last_year", day(2024, 1, 1), {}, WeekStart::Monday, "Year 2023-01-01/2023-12-31"},
      {"ytd", day(2024, 3, 1), {}, WeekStart::Monday, "Days(61) 2024-01-01/2024-03-01"},
      {"last_n_days", day(2024, 3, 10), 7, WeekStart::Monday, "Days(7) 2024-03-03/2024-03-09"},
      {"last_n_months", day(2023, 5, 15), 3, WeekStart::Monday, "Days(89) 2023-02-01/2023-04-30"},
      {"last_n_months", day(2024, 1, 1), 1, WeekStart::Monday, "Days(31) 2023-12-01/2023-12-31"},
      {"last_n_months", day(2024, 3, 31), 1, WeekStart::Monday, "Days(29) 2024-02-01/2024-02-29"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.name, format_day(c.base)));
    auto p = preset(c.name, c.base, c.n, calendar("UTC", c.start));
    // Prints the error text when a preset fails, as there is no period to show.
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(shown(*p), c.want);
  }
}

TEST(Preset, Errors) {
  // Spelled out here instead of joined from preset_names(), so a change in the order or the
  // separator makes the test fail.
  const std::string names =
      "today, yesterday, this_week, last_week, this_month, last_month, mtd, this_quarter, last_quarter, qtd, "
      "this_year, last_year, ytd, last_n_days, last_n_months";
  struct Case {
    std::string_view name;
    Day base;
    std::optional<std::int64_t> n;
    std::string want;
  };
  // The 9999 row is a success among the errors: the year's end is found by way of 10000-01-01, and
  // only the day before it has to be in range. The two huge counts are valid as `n`, so they pass
  // the first check and fail later as dates.
  const Case cases[] = {
      {"last_n_days", day(2024, 3, 1), 0, "period('last_n_days') needs a positive `n`, e.g. period('last_n_days', n=7)"},
      {"last_n_days", day(2024, 3, 1), {}, "period('last_n_days') needs a positive `n`, e.g. period('last_n_days', n=7)"},
      {"last_n_months", day(2024, 3, 1), -2,
       "period('last_n_months') needs a positive `n`, e.g. period('last_n_months', n=7)"},
      {"last_weak", day(2024, 3, 1), {}, "period('last_weak'): unknown period; use one of " + names},
      {"yesterday", day(1, 1, 1), {}, "date out of range"},
      {"this_year", day(9999, 6, 1), {}, "Year 9999-01-01/9999-12-31"},
      {"last_n_days", day(2024, 3, 1), std::numeric_limits<std::int64_t>::max(), "date out of range"},
      {"last_n_months", day(2024, 3, 1), 1'000'000, "date out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = preset(c.name, c.base, c.n, calendar());
    // Either outcome becomes a string, which lets the one successful row share the loop.
    EXPECT_EQ(p ? shown(*p) : p.error().message, c.want);
  }
}

}  // namespace
}  // namespace qel_core::dates
