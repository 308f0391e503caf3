/*
 * Builds closed day intervals from a kind and a first day, and turns preset names into them.
 * Period::of() works out the last day and is where a Period gets assembled: between(), shift() and
 * preset() all end in it, so its range check covers them too. An out-of-range date travels as an
 * empty optional until preset() turns it into an error text.
 */
#include "qel-core/dates/period.h"

#include <array>

#include <fmt/format.h>

#include "qel-core/dates/strftime.h"

namespace qel_core::dates {

namespace {

using Unit = Kind::Unit;

// preset() compares against its own literals, so a new name has to go in both places, and the
// array size must follow.
constexpr std::array<std::string_view, 15> kPresetNames = {
    "today",        "yesterday",    "this_week", "last_week", "this_month",
    "last_month",   "mtd",          "this_quarter", "last_quarter", "qtd",
    "this_year",    "last_year",    "ytd",       "last_n_days", "last_n_months"};

// (first + months) - 1 day, where the day in between may lie just past the
// range: the period of December 9999 still ends on its last day.
std::optional<Day> months_later_minus_day(Day first, int months) {
  const date::year_month_day ymd(first);
  const date::year_month ym = ymd.year() / ymd.month() + date::months(months);
  // A day the target month lacks falls back to its last one: 2024-01-31 plus one month is
  // 2024-02-29, so the period ends on 2024-02-28.
  const date::day day = std::min(ymd.day(), (ym / date::last).day());
  const Day last = Day(ym / day) - std::chrono::days(1);
  if (!in_range(last)) return std::nullopt;
  return last;
}

}  // namespace

std::string debug_text(const Kind& kind) {
  switch (kind.unit) {
    case Unit::Day: return "Day";
    case Unit::Week: return "Week";
    case Unit::Month: return "Month";
    case Unit::Quarter: return "Quarter";
    case Unit::Year: return "Year";
    case Unit::Days: return fmt::format("Days({})", kind.days);
  }
  return {};
}

// `first` is taken as it is, not moved to the start of its month or week: a Month from 2024-02-15
// ends on 2024-03-14. Callers that want a calendar month pass the 1st.
std::optional<Period> Period::of(Kind kind, Day first, const Calendar& cal) {
  std::optional<Day> last;
  switch (kind.unit) {
    case Unit::Day: last = first; break;
    case Unit::Week: last = add_days(first, 6); break;
    case Unit::Days: last = add_days(first, kind.days - 1); break;
    case Unit::Month: last = months_later_minus_day(first, 1); break;
    case Unit::Quarter: last = months_later_minus_day(first, 3); break;
    case Unit::Year: last = months_later_minus_day(first, 12); break;
  }
  if (!last || !in_range(first)) return std::nullopt;
  return Period{kind, first, *last, cal};
}

// The result is of kind Days even when it spans a whole month: 2024-03-01 to 2024-03-31 gives
// Days(31), and a shift then moves it by 31 days.
std::optional<Period> Period::between(Day first, Day last, const Calendar& cal) {
  return of(Kind::n_days((last - first).count() + 1), first, cal);
}

// Moves the first day and lets of() find the last one again, so lengths follow the calendar:
// February 2024 with 29 days shifts forward to March with 31.
std::optional<Period> Period::shift(Direction direction) const {
  const int sign = direction == Direction::Forward ? 1 : -1;
  std::optional<Day> start;
  switch (kind.unit) {
    case Unit::Day: start = add_days(first, sign); break;
    case Unit::Week: start = add_days(first, sign * 7); break;
    case Unit::Days: start = add_days(first, sign * kind.days); break;
    case Unit::Month: start = add_months(first, sign); break;
    case Unit::Quarter: start = add_months(first, sign * 3); break;
    case Unit::Year: start = add_months(first, sign * 12); break;
  }
  if (!start) return std::nullopt;
  return of(kind, *start, cal);
}

std::string debug_text(const Period& p) {
  return fmt::format("Period {{ kind: {}, first: {}, last: {}, cal: {} }}", debug_text(p.kind),
                     format_day(p.first), format_day(p.last), debug_text(p.cal));
}

std::span<const std::string_view> preset_names() { return kPresetNames; }

result::Result<Period> preset(std::string_view name, Day base, std::optional<std::int64_t> n,
                              const Calendar& cal) {
  const bool counted = name == "last_n_days" || name == "last_n_months";
  // The last two presets dereference and negate `n`; this check makes sure it's there and
  // positive, so the negation can't overflow.
  if (counted && (!n || *n <= 0)) {
    return result::fail("period('{0}') needs a positive `n`, e.g. period('{0}', n=7)", name);
  }
  std::optional<Period> out;
  auto make = [&](Kind kind, std::optional<Day> first) {
    if (first) out = Period::of(kind, *first, cal);
  };
  auto span = [&](std::optional<Day> first, std::optional<Day> last) {
    if (first && last) out = Period::between(*first, *last, cal);
  };
  // May be empty; only the two week presets look at it, so the others still work then.
  const auto week = cal.week_start_of(base);
  // Steps back by months start from the first of the month, quarter or year, so a long month can't
  // skew them: 2024-03-31 becomes 2024-03-01, then 2024-02-01. `last_n_months` with 3 from
  // 2023-05-15 runs from 2023-02-01 to 2023-04-30 and leaves out the current month.
  if (name == "today") make(Kind::of(Unit::Day), base);
  else if (name == "yesterday") make(Kind::of(Unit::Day), add_days(base, -1));
  else if (name == "this_week") make(Kind::of(Unit::Week), week);
  else if (name == "last_week") make(Kind::of(Unit::Week), week ? add_days(*week, -7) : week);
  else if (name == "this_month") make(Kind::of(Unit::Month), month_start(base));
  else if (name == "last_month") make(Kind::of(Unit::Month), add_months(month_start(base), -1));
  else if (name == "mtd") span(month_start(base), base);
  else if (name == "this_quarter") make(Kind::of(Unit::Quarter), quarter_start(base));
  else if (name == "last_quarter") make(Kind::of(Unit::Quarter), add_months(quarter_start(base), -3));
  else if (name == "qtd") span(quarter_start(base), base);
  else if (name == "this_year") make(Kind::of(Unit::Year), year_start(base));
  else if (name == "last_year") make(Kind::of(Unit::Year), add_months(year_start(base), -12));
  else if (name == "ytd") span(year_start(base), base);
  else if (name == "last_n_days") span(add_days(base, -*n), add_days(base, -1));
  else if (name == "last_n_months") span(add_months(month_start(base), -*n), add_days(month_start(base), -1));
  else {
    return result::fail("period('{}'): unknown period; use one of {}", name, fmt::join(kPresetNames, ", "));
  }
  // Both helpers leave `out` empty when a day they need is missing or the period doesn't fit the
  // range.
  if (!out) return result::fail("date out of range");
  return *out;
}

}  // namespace qel_core::dates
