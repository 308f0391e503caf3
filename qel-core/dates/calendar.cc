/*
 * Does calendar arithmetic on days and converts between wall-clock times and instants, with the
 * zone's offset looked up for the moment in question. Inputs are bounded before they are narrowed
 * or added, and results outside the day range come back empty. The start of a day is found by
 * trying wall-clock times through `from_local`, and the end of a day is derived from the start of
 * the next one. Week numbers rest on the weekday arithmetic here, not on any zone.
 */
#include "qel-core/dates/calendar.h"

#include <fmt/format.h>

#include "qel-core/dates/zone_rules.h"

namespace qel_core::dates {

using std::chrono::days;
using std::chrono::seconds;

bool in_range(Day d) { return d >= kFirstDay && d <= kLastDay; }

std::optional<Day> make_day(std::int64_t year, std::int64_t month, std::int64_t day) {
  // The bounds come before the casts: a huge 64-bit year could otherwise be narrowed to a
  // plausible one. A date such as 2023-02-29 passes here and is refused by `ok()` below.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  date::year_month_day ymd{date::year(static_cast<int>(year)), date::month(static_cast<unsigned>(month)),
                           date::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;
  return Day(ymd);
}

int iso_weekday(Day d) { return static_cast<int>(date::weekday(d).iso_encoding()); }

std::optional<Day> add_days(Day d, std::int64_t count) {
  // Bounded first so the sum below can't overflow the day counter.
  const std::int64_t span = (kLastDay - kFirstDay).count();
  // The span is negated rather than `count`, because negating the smallest 64-bit value would
  // overflow.
  if (count > span || count < -span) return std::nullopt;
  Day out = d + days(count);
  if (!in_range(out)) return std::nullopt;
  return out;
}

// Months are counted in one running index. 2024-05-15 minus 17 months: 2024 * 12 + 4 = 24292, less
// 17 is 24275, which is year 2022 and month 12, so 2022-12-15.
std::optional<Day> add_months(Day d, std::int64_t count) {
  const date::year_month_day ymd(d);
  const std::int64_t index = static_cast<int>(ymd.year()) * std::int64_t{12} +
                             static_cast<unsigned>(ymd.month()) - 1;
  // Refuses more months than the whole day range holds, which also keeps the addition below from
  // overflowing.
  if (count > 12 * 10000 || count < -12 * 10000) return std::nullopt;
  const std::int64_t target = index + count;
  // Rounds down for negative targets too, so the month stays within 1 to 12: -1 gives year -1,
  // month 12, which the year check then refuses.
  const std::int64_t year = target >= 0 ? target / 12 : (target - 11) / 12;
  const std::int64_t month = target - year * 12 + 1;
  if (year < 1 || year > 9999) return std::nullopt;
  const date::year_month_day_last last{date::year(static_cast<int>(year)) /
                                       date::month(static_cast<unsigned>(month)) / date::last};
  const date::day day = std::min(ymd.day(), last.day());
  return Day(date::year_month_day(last.year(), last.month(), day));
}

Day year_start(Day d) { return Day(date::year_month_day(d).year() / 1 / 1); }

Day month_start(Day d) {
  const date::year_month_day ymd(d);
  return Day(ymd.year() / ymd.month() / 1);
}

Day quarter_start(Day d) {
  const date::year_month_day ymd(d);
  // Integer division drops the month to the first of its group of three: August gives (8 - 1) / 3
  // * 3 + 1 = 7.
  const unsigned month = (static_cast<unsigned>(ymd.month()) - 1) / 3 * 3 + 1;
  return Day(ymd.year() / date::month(month) / 1);
}

Day month_end(Day d) {
  const date::year_month_day ymd(d);
  return Day(ymd.year() / ymd.month() / date::last);
}

LocalTime ZonedInstant::local() const {
  // Offsets are whole seconds, so the nanoseconds carry over unchanged.
  return {date::local_seconds(at.seconds.time_since_epoch() + offset()), at.nanos};
}

seconds ZonedInstant::offset() const { return zone_info(zone, at.seconds).offset; }

std::string ZonedInstant::abbreviation() const { return zone_info(zone, at.seconds).abbrev; }

// The date in the instant's own zone decides, not the UTC date. Rounding down keeps times before
// 1970 on their own day.
bool in_range(const ZonedInstant& t) {
  const Day local_day{date::floor<days>(t.local().seconds).time_since_epoch()};
  return in_range(local_day);
}

// Adds elapsed seconds, so the wall clock may move by a different amount when the shift crosses a
// clock change.
std::optional<ZonedInstant> shift_instant(const ZonedInstant& t, std::int64_t count) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(t.at.seconds.time_since_epoch().count(), count, &sum)) return std::nullopt;
  // Far outside the day range: stop before the zone lookup sees absurd times.
  constexpr std::int64_t kLimit = std::int64_t{400'000} * 86'400 * 366;
  if (sum > kLimit || sum < -kLimit) return std::nullopt;
  ZonedInstant out{{date::sys_seconds(seconds(sum)), t.at.nanos}, t.zone};
  if (!in_range(out)) return std::nullopt;
  return out;
}

std::optional<ZonedInstant> from_local(const LocalTime& local, const date::time_zone* zone) {
  const date::local_info info = zone_info(zone, local.seconds);
  // Must come before `first` is used: inside a gap that offset would yield an instant which reads
  // back as another wall-clock time.
  if (info.result == date::local_info::nonexistent) return std::nullopt;
  // For a repeated time `first` holds the offset before the change, the
  // larger one, which gives the earlier instant.
  const date::sys_seconds at{local.seconds.time_since_epoch() - info.first.offset};
  return ZonedInstant{{at, local.nanos}, zone};
}

result::Result<const date::time_zone*> parse_tz(std::string_view name) {
  // Debian adds a `localtime` link to the machine's own zone; it is not a
  // database name and would make a project's output depend on the host.
  if (!name.empty() && name != "localtime") {
    // `locate_zone` throws for an unknown name; catching it leads to the same error as an empty
    // name.
    try {
      return date::locate_zone(name);
    } catch (const std::exception&) {
    }
  }
  return result::fail("`{}` isn't a timezone; use an IANA name such as `UTC` or `Australia/Sydney`", name);
}

std::optional<Day> Calendar::week_start_of(Day d) const {
  const int weekday = iso_weekday(d);
  // Gives 0 to 6 days back. With Sunday weeks, Sunday is 7 % 7 = 0 and Saturday is 6.
  const int back = week_start == WeekStart::Monday ? weekday - 1 : weekday % 7;
  return add_days(d, -back);
}

std::optional<std::pair<int, int>> Calendar::week_number(Day d) const {
  if (numbering == WeekNumbering::Iso) {
    // The ISO week belongs to the year of its Thursday.
    const Day thursday = d + days(4 - iso_weekday(d));
    const date::year_month_day ymd(thursday);
    const Day jan1 = Day(ymd.year() / 1 / 1);
    // For Monday 2024-12-30 the Thursday is 2025-01-02, one day after 1 January, so 1 / 7 + 1
    // gives week 1 of 2025.
    return std::pair{static_cast<int>(ymd.year()), static_cast<int>((thursday - jan1).count() / 7 + 1)};
  }
  // Week 1 is the week holding 1 January, even if partial. With Sunday weeks, 2000 counts from
  // 1999-12-26; 2000-12-31 is 371 days later, so week 54.
  const auto first = week_start_of(year_start(d));
  if (!first) return std::nullopt;
  return std::pair{static_cast<int>(date::year_month_day(d).year()),
                   static_cast<int>((d - *first).count() / 7 + 1)};
}

std::optional<ZonedInstant> Calendar::start_of(Day d) const {
  if (!in_range(d)) return std::nullopt;
  const date::local_seconds midnight{d.time_since_epoch()};
  // Walk forward in quarter hours until a wall-clock time exists; two days
  // cover even a zone that skipped a whole date (Pacific/Apia, 2011-12-30).
  for (int step = 0; step < 2 * 96; ++step) {
    if (auto t = from_local({midnight + seconds(900 * step), 0}, tz)) return t;
  }
  return std::nullopt;
}

std::optional<ZonedInstant> Calendar::end_of(Day d) const {
  const auto next = add_days(d, 1);
  if (!next) return std::nullopt;
  const auto start = start_of(*next);
  if (!start) return std::nullopt;
  // Nanoseconds count upward from the whole second, so one microsecond earlier is the previous
  // second plus 999'999'000. The length of the day doesn't matter.
  return ZonedInstant{{start->at.seconds - seconds(1), 999'999'000}, tz};
}

std::string_view name(WeekStart w) { return w == WeekStart::Monday ? "Monday" : "Sunday"; }

std::string_view name(WeekNumbering n) { return n == WeekNumbering::Iso ? "Iso" : "Us"; }

// Reads the zone's name through `tz`, which must therefore be set.
std::string debug_text(const Calendar& cal) {
  return fmt::format("Calendar {{ tz: {}, week_start: {}, numbering: {} }}", cal.tz->name(),
                     name(cal.week_start), name(cal.numbering));
}

}  // namespace qel_core::dates
