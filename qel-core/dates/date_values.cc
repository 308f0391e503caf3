/*
 * Answers attribute lookups, method calls and printing for the day, instant and period values that
 * templates handle. Day attributes come from one table of names and getters, which also yields the
 * published name list, while instants and periods compare names directly. Lookups signal an
 * unknown name and an unrepresentable result in the same way, with an empty optional, whereas
 * methods return an error text. Dates, instants and periods made here take over the calendar of
 * the value they came from, so chained lookups keep the same zone and week rules.
 */
#include "qel-core/dates/date_values.h"

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "qel-core/dates/strftime.h"
#include "qel-core/dates/zone_rules.h"

namespace qel_core::dates {

namespace {

using std::chrono::days;
using std::chrono::seconds;
using Unit = Kind::Unit;

using Maybe = std::optional<Value>;

// Passes emptiness through, so a period that can't be built becomes an undefined attribute instead
// of an error.
template <class T>
Maybe wrap(const std::optional<T>& v) {
  if (!v) return std::nullopt;
  return Value(*v);
}

// Lets getters hand over the result of a range-limited step unchecked: an empty day stays empty, a
// real one gets the calendar attached.
Maybe day_value(std::optional<Day> d, const Calendar& cal) {
  if (!d) return std::nullopt;
  return Value(Date{*d, cal});
}

Maybe instant_value(std::optional<ZonedInstant> t, const Calendar& cal) {
  if (!t) return std::nullopt;
  return Value(DateTime{*t, cal});
}

// Callers pass the first day of the unit, already moved to the wanted week, month, quarter or
// year. The result is empty if that move left the range or if the period itself can't be built.
Maybe period_value(Unit unit, std::optional<Day> first, const Calendar& cal) {
  if (!first) return std::nullopt;
  return wrap(Period::of(Kind::of(unit), *first, cal));
}

Maybe text(std::string s) { return Value(std::move(s)); }
Maybe integer(std::int64_t i) { return Value(i); }

// The getters are lambdas without captures, so they convert to plain function pointers and the
// table can be a compile-time constant.
struct DateAttr {
  std::string_view name;
  Maybe (*get)(const Date&);
};

// Documented order; the project loader's check of `run.date` reads it.
constexpr DateAttr kDateAttrs[] = {
    {"year", [](const Date& v) { return integer(static_cast<int>(date::year_month_day(v.d).year())); }},
    {"month", [](const Date& v) { return integer(static_cast<unsigned>(date::year_month_day(v.d).month())); }},
    {"day", [](const Date& v) { return integer(static_cast<unsigned>(date::year_month_day(v.d).day())); }},
    {"quarter",
     [](const Date& v) { return integer((static_cast<unsigned>(date::year_month_day(v.d).month()) - 1) / 3 + 1); }},
    {"week",
     [](const Date& v) -> Maybe {
       // The pair holds the week's year first and its number second. The two belong together: with
       // ISO weeks 2024-12-30 is week 1 of 2025, so combining `week` with `year` would name the
       // wrong week.
       auto w = v.cal.week_number(v.d);
       return w ? integer(w->second) : std::nullopt;
     }},
    {"week_year",
     [](const Date& v) -> Maybe {
       auto w = v.cal.week_number(v.d);
       return w ? integer(w->first) : std::nullopt;
     }},
    {"weekday", [](const Date& v) { return integer(iso_weekday(v.d)); }},
    {"day_of_year", [](const Date& v) { return integer((v.d - year_start(v.d)).count() + 1); }},
    {"days_in_month", [](const Date& v) { return integer((month_end(v.d) - month_start(v.d)).count() + 1); }},
    {"prev_day", [](const Date& v) { return day_value(add_days(v.d, -1), v.cal); }},
    {"next_day", [](const Date& v) { return day_value(add_days(v.d, 1), v.cal); }},
    {"week_start", [](const Date& v) { return day_value(v.cal.week_start_of(v.d), v.cal); }},
    {"week_end",
     [](const Date& v) {
       // The end is counted from the start, so it is undefined whenever the start is, as for
       // 0001-01-01 with weeks starting on Sunday.
       auto start = v.cal.week_start_of(v.d);
       return day_value(start ? add_days(*start, 6) : start, v.cal);
     }},
    {"month_start", [](const Date& v) { return day_value(month_start(v.d), v.cal); }},
    {"month_end", [](const Date& v) { return day_value(month_end(v.d), v.cal); }},
    {"quarter_start", [](const Date& v) { return day_value(quarter_start(v.d), v.cal); }},
    {"quarter_end",
     [](const Date& v) {
       // The first two months of a quarter have 59 to 62 days, so 62 days after its start is
       // always in the third month: 1 July gives 1 September, and 1 January 2023 gives 4 March.
       // The month end is taken from there.
       return day_value(month_end(quarter_start(v.d) + days(62)), v.cal);
     }},
    {"year_start", [](const Date& v) { return day_value(year_start(v.d), v.cal); }},
    {"year_end",
     [](const Date& v) { return day_value(Day(date::year_month_day(v.d).year() / 12 / 31), v.cal); }},
    {"this_week", [](const Date& v) { return period_value(Unit::Week, v.cal.week_start_of(v.d), v.cal); }},
    {"prev_week",
     [](const Date& v) {
       auto start = v.cal.week_start_of(v.d);
       return period_value(Unit::Week, start ? add_days(*start, -7) : start, v.cal);
     }},
    {"next_week",
     [](const Date& v) {
       auto start = v.cal.week_start_of(v.d);
       return period_value(Unit::Week, start ? add_days(*start, 7) : start, v.cal);
     }},
    {"this_month", [](const Date& v) { return period_value(Unit::Month, month_start(v.d), v.cal); }},
    {"prev_month",
     [](const Date& v) { return period_value(Unit::Month, add_months(month_start(v.d), -1), v.cal); }},
    {"next_month",
     [](const Date& v) { return period_value(Unit::Month, add_months(month_start(v.d), 1), v.cal); }},
    {"this_quarter", [](const Date& v) { return period_value(Unit::Quarter, quarter_start(v.d), v.cal); }},
    {"prev_quarter",
     [](const Date& v) { return period_value(Unit::Quarter, add_months(quarter_start(v.d), -3), v.cal); }},
    {"next_quarter",
     [](const Date& v) { return period_value(Unit::Quarter, add_months(quarter_start(v.d), 3), v.cal); }},
    {"this_year", [](const Date& v) { return period_value(Unit::Year, year_start(v.d), v.cal); }},
    {"prev_year",
     [](const Date& v) { return period_value(Unit::Year, add_months(year_start(v.d), -12), v.cal); }},
    {"next_year",
     [](const Date& v) { return period_value(Unit::Year, add_months(year_start(v.d), 12), v.cal); }},
    {"start", [](const Date& v) { return instant_value(v.cal.start_of(v.d), v.cal); }},
    {"end", [](const Date& v) { return instant_value(v.cal.end_of(v.d), v.cal); }},
    {"date", [](const Date& v) { return Maybe(Value(v)); }},
    {"unix",
     [](const Date& v) -> Maybe {
       // Counts from the day's start in the calendar's zone, not from midnight UTC: 1970-01-02 is
       // 86400 in UTC but 104400 in New York.
       auto start = v.cal.start_of(v.d);
       return start ? integer(start->at.seconds.time_since_epoch().count()) : std::nullopt;
     }},
    {"unix_ms",
     [](const Date& v) -> Maybe {
       auto start = v.cal.start_of(v.d);
       return start ? integer(start->at.seconds.time_since_epoch().count() * 1000) : std::nullopt;
     }},
    {"iso", [](const Date& v) { return text(format_day(v.d)); }},
    {"yyyymmdd", [](const Date& v) { return text(*format_day(v.d, "%Y%m%d")); }},
    {"ddmmyyyy", [](const Date& v) { return text(*format_day(v.d, "%d%m%Y")); }},
    {"yyyy", [](const Date& v) { return text(*format_day(v.d, "%Y")); }},
    {"mm", [](const Date& v) { return text(*format_day(v.d, "%m")); }},
    {"dd", [](const Date& v) { return text(*format_day(v.d, "%d")); }},
};

// The 3 is the number of method names appended after the attributes. Adding a method needs both
// changed together: too small a size fails to compile, too large a one leaves empty names at the
// end.
constexpr std::array<std::string_view, std::size(kDateAttrs) + 3> kDateNames = [] {
  std::array<std::string_view, std::size(kDateAttrs) + 3> names{};
  std::size_t i = 0;
  for (const auto& attr : kDateAttrs) names[i++] = attr.name;
  names[i++] = "add";
  names[i++] = "format";
  names[i++] = "as_period";
  return names;
}();

// The zone is looked up on the first call and the pointer reused after that.
const date::time_zone* utc_zone() {
  static const date::time_zone* zone = date::locate_zone("UTC");
  return zone;
}

// Cuts to whole microseconds and always writes six digits: 250000000 nanoseconds give ".250000",
// and 500 give ".000000". Only an exact zero leaves the fraction out.
std::string fraction_suffix(const ZonedInstant& t) {
  return t.at.nanos == 0 ? std::string() : fmt::format(".{:06}", t.at.nanos / 1000);
}

// C++ division rounds towards zero, so one is taken off when there is a remainder and the signs
// differ: -1 by 86400 gives -1, not 0. Wall-clock times before 1970 depend on this.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The seconds part of a wall-clock time, for attributes like `hour`.
std::int64_t second_of_day(const ZonedInstant& t) {
  // One second before the epoch gives -1 + 86400 = 86399, which reads as 23:59:59.
  const auto local = t.local().seconds.time_since_epoch().count();
  return local - floor_div(local, 86'400) * 86'400;
}

// Rounds down, so times before 1970 fall on the right day. Going through the bare day count
// carries the wall-clock day over without any zone conversion.
Day local_day(const ZonedInstant& t) {
  return Day(date::floor<days>(t.local().seconds).time_since_epoch());
}

// Computes a * factor + b and returns false on overflow, in which case `out` must not be used.
bool checked_mul_add(std::int64_t a, std::int64_t factor, std::int64_t b, std::int64_t* out) {
  std::int64_t product = 0;
  return !__builtin_mul_overflow(a, factor, &product) && !__builtin_add_overflow(product, b, out);
}

// Shifts a day by whole months, then whole days: months first, so that
// months=1, days=-1 on 31 January is the day before the end of February.
std::optional<Day> shift_day(Day d, const Shift& s) {
  // Years fold into months and weeks into days before anything moves, so years=1, months=-1 is a
  // single step of 11 months and clamps to a month's end only once.
  std::int64_t months = 0, day_count = 0;
  if (!checked_mul_add(s.years, 12, s.months, &months) || !checked_mul_add(s.weeks, 7, s.days, &day_count)) {
    return std::nullopt;
  }
  // A months step that leaves the range is final, even if the days would have brought the result
  // back.
  auto shifted = add_months(d, months);
  return shifted ? add_days(*shifted, day_count) : shifted;
}

}  // namespace

std::optional<Value> attribute(const Date& v, std::string_view name) {
  for (const auto& attr : kDateAttrs) {
    if (attr.name == name) return attr.get(v);
  }
  return std::nullopt;
}

// Calendar fields and the time of day are read from the wall clock in the value's own zone, so
// 20:00 on 31 December in Berlin has the year 2025 once shown in Tokyo. The `unix` values come
// from the instant and don't change with the zone.
std::optional<Value> attribute(const DateTime& v, std::string_view name) {
  const ZonedInstant& t = v.t;
  const date::year_month_day ymd(local_day(t));
  const std::int64_t unix_seconds = t.at.seconds.time_since_epoch().count();
  // Only the display zone changes; the calendar keeps its own, so a `date` taken from the result
  // still follows the run's week rules.
  if (name == "utc") return Value(DateTime{{t.at, utc_zone()}, v.cal});
  if (name == "iso") return text(*format_instant(t, t.at.nanos == 0 ? "%Y-%m-%dT%H:%M:%S%:z" : "%Y-%m-%dT%H:%M:%S%.6f%:z"));
  if (name == "day") return integer(static_cast<unsigned>(ymd.day()));
  if (name == "date") return Value(Date{local_day(t), v.cal});
  if (name == "time") return text(*format_instant(t, "%H:%M:%S") + fraction_suffix(t));
  if (name == "unix") return integer(unix_seconds);
  if (name == "year") return integer(static_cast<int>(ymd.year()));
  if (name == "hour") return integer(second_of_day(t) / 3600);
  if (name == "month") return integer(static_cast<unsigned>(ymd.month()));
  if (name == "offset") return text(offset_text(t.offset()));
  // At 10:30:00 the day is 37800 seconds old: 630 minutes, which leaves 30 after whole hours.
  if (name == "minute") return integer(second_of_day(t) / 60 % 60);
  if (name == "second") return integer(second_of_day(t) % 60);
  // The nanoseconds count forward from the second, also before 1970: half a second before the
  // epoch is second -1 plus 500 ms, giving -500.
  if (name == "unix_ms") return integer(unix_seconds * 1000 + t.at.nanos / 1'000'000);
  if (name == "timezone") return text(std::string(t.zone->name()));
  return std::nullopt;
}

// Neighbouring periods and the boundary instants can fall outside the range, and the attribute is
// then undefined. The boundaries are those of the calendar's zone.
std::optional<Value> attribute(const Period& v, std::string_view name) {
  if (name == "end") return instant_value(v.cal.end_of(v.last), v.cal);
  if (name == "next") return wrap(v.shift(Direction::Forward));
  if (name == "prev") return wrap(v.shift(Direction::Back));
  if (name == "days") return integer(v.day_count());
  if (name == "start") return instant_value(v.cal.start_of(v.first), v.cal);
  if (name == "last_day") return Value(Date{v.last, v.cal});
  if (name == "first_day") return Value(Date{v.first, v.cal});
  return std::nullopt;
}

std::span<const std::string_view> date_names() { return kDateNames; }

result::Result<Date> add(const Date& v, const Shift& shift) {
  auto d = shift_day(v.d, shift);
  if (!d) return result::fail("date out of range");
  return Date{*d, v.cal};
}

// Works in two stages. Years to days move the wall-clock date and keep the time of day; hours to
// seconds then add elapsed time. From 12:00 on 2024-11-02 in New York, days=1 gives 12:00 the next
// day, but hours=24 gives 11:00 because the clocks went back.
result::Result<DateTime> add(const DateTime& v, const Shift& shift) {
  ZonedInstant t = v.t;
  if (shift.years != 0 || shift.months != 0 || shift.weeks != 0 || shift.days != 0) {
    const LocalTime local = t.local();
    const auto midnight = date::floor<days>(local.seconds);
    auto d = shift_day(Day(midnight.time_since_epoch()), shift);
    if (!d) return result::fail("date out of range");
    // Puts the original time of day onto the shifted date. The nanoseconds stay in `t` untouched.
    const date::local_seconds wall{d->time_since_epoch() + (local.seconds - midnight)};
    // Must be read before `t.at` changes, since the offset depends on the instant.
    const seconds start_offset = t.offset();
    const date::local_info info = zone_info(t.zone, wall);
    // Keep the starting offset where the wall-clock time allows it: the later
    // of two repeated instants only when it has that offset, and the
    // starting offset to read a time the clocks skipped.
    seconds offset = info.first.offset;
    if (info.result == date::local_info::ambiguous && info.second.offset == start_offset) {
      offset = info.second.offset;
    } else if (info.result == date::local_info::nonexistent) {
      // One day after 02:30 +01:00 on 2024-03-30 in Berlin is a skipped 02:30. Read with +01:00 it
      // is 01:30 UTC, which the clock shows as 03:30 +02:00.
      offset = start_offset;
    }
    t.at.seconds = date::sys_seconds(wall.time_since_epoch() - offset);
    if (!in_range(t)) return result::fail("date out of range");
  }
  // The range is checked after each unit, so hours that overshoot fail even if negative minutes
  // would return. The multiplication is checked too, as counts come in as full 64-bit values.
  for (auto [count, unit] : {std::pair{shift.hours, 3600}, {shift.minutes, 60}, {shift.seconds, 1}}) {
    std::int64_t elapsed = 0;
    if (__builtin_mul_overflow(count, std::int64_t{unit}, &elapsed)) return result::fail("date out of range");
    auto moved = shift_instant(t, elapsed);
    if (!moved) return result::fail("date out of range");
    t = *moved;
  }
  return DateTime{t, v.cal};
}

result::Result<std::string> format(const Date& v, std::string_view pattern) { return format_day(v.d, pattern); }

result::Result<std::string> format(const DateTime& v, std::string_view pattern) {
  return format_instant(v.t, pattern);
}

// Keeps the instant and swaps the zone. The range is tested again because the wall clock differs
// in the new zone; an unknown name passes on the parser's own message.
result::Result<DateTime> tz(const DateTime& v, std::string_view zone_name) {
  auto zone = parse_tz(zone_name);
  if (!zone) return tl::unexpected(zone.error());
  ZonedInstant t{v.t.at, *zone};
  if (!in_range(t)) return result::fail("date out of range");
  return DateTime{t, v.cal};
}

Period as_period(const Date& v) { return Period{Kind::of(Unit::Day), v.d, v.d, v.cal}; }

std::string print(const Date& v) { return format_day(v.d); }

// The offset isn't printed, so equal texts can stand for different instants.
std::string print(const DateTime& v) { return *format_instant(v.t, "%Y-%m-%d %H:%M:%S") + fraction_suffix(v.t); }

std::string print(const Period& v) { return format_day(v.first) + "/" + format_day(v.last); }

// Integers and strings need their own branches: there is no `print` overload for them, so they
// would convert back to `Value` and recurse without end.
std::string print(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::int64_t>) return std::to_string(x);
        else if constexpr (std::is_same_v<T, std::string>) return x;
        else return print(x);
      },
      v);
}

std::string debug_text(const Date& v) {
  return fmt::format("Date {{ d: {}, cal: {} }}", format_day(v.d), debug_text(v.cal));
}

// Names the value's zone apart from the calendar, because the two differ after `tz` or `utc`.
std::string debug_text(const DateTime& v) {
  return fmt::format("DateTime {{ t: {} {}, cal: {} }}", *format_instant(v.t, "%Y-%m-%dT%H:%M:%S%.f%:z"),
                     v.t.zone->name(), debug_text(v.cal));
}

// The sign is written first and the fields come from the absolute value, so it can't appear twice.
// An offset of 1172 seconds gives +00:19:32, and -14400 gives -04:00.
std::string offset_text(seconds offset) {
  const std::int64_t total = offset.count();
  const std::int64_t abs = std::llabs(total);
  std::string out = fmt::format("{}{:02}:{:02}", total < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
  if (abs % 60 != 0) out += fmt::format(":{:02}", abs % 60);
  return out;
}

}  // namespace qel_core::dates
