#pragma once
// The arithmetic core of report dates: days, instants in IANA zones and the
// run's calendar (zone, first day of the week, week-numbering rule). No
// template machinery here.
//
//   auto zone = parse_tz("Europe/Berlin");
//   Calendar cal{*zone, WeekStart::Monday, WeekNumbering::Iso};
//   auto [year, week] = *cal.week_number(make_day(2024, 12, 30));  // 2025, 1
//   auto midnight = cal.start_of(make_day(2024, 3, 31));
//
// Every day lies in the range 0001-01-01 .. 9999-12-31, so that every date
// prints as four-digit YYYY-MM-DD and reads back the same way; arithmetic that
// leaves it gives nothing instead of wrapping.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <date/date.h>
#include <date/tz.h>

#include "result/result.h"

namespace qel_core::dates {

/// A day of the proleptic Gregorian calendar, without a time of day.
using Day = date::sys_days;

inline constexpr Day kFirstDay = date::sys_days(date::year(1) / 1 / 1);
inline constexpr Day kLastDay = date::sys_days(date::year(9999) / 12 / 31);

bool in_range(Day d);
/// The day year-month-day, or nothing when it doesn't exist or is out of range.
std::optional<Day> make_day(std::int64_t year, std::int64_t month, std::int64_t day);
/// ISO weekday: Monday 1 .. Sunday 7.
int iso_weekday(Day d);

std::optional<Day> add_days(Day d, std::int64_t days);
/// Keeps the day of the month, clamped to the target month's last day.
std::optional<Day> add_months(Day d, std::int64_t months);
Day year_start(Day d);
Day month_start(Day d);
Day quarter_start(Day d);
Day month_end(Day d);

/// An absolute point in time with nanosecond precision. Whole seconds are
/// kept apart from the fraction so that the whole day range fits.
struct Instant {
  date::sys_seconds seconds;  // rounded down
  std::int32_t nanos = 0;     // 0 .. 999'999'999 after `seconds`
  auto operator<=>(const Instant&) const = default;
};

/// A wall-clock time with the same precision.
struct LocalTime {
  date::local_seconds seconds;
  std::int32_t nanos = 0;
  auto operator<=>(const LocalTime&) const = default;
};

/// An instant shown in a zone. `zone` points into the process-wide tz
/// database and lives as long as the program.
struct ZonedInstant {
  Instant at;
  const date::time_zone* zone = nullptr;
  LocalTime local() const;
  /// Offset from UTC at this instant.
  std::chrono::seconds offset() const;
  std::string abbreviation() const;
  friend bool operator==(const ZonedInstant&, const ZonedInstant&) = default;
};

/// The instant `seconds` (may be negative) plus `nanos` later, or nothing
/// when the wall-clock date in `zone` leaves the day range.
std::optional<ZonedInstant> shift_instant(const ZonedInstant& t, std::int64_t seconds);
bool in_range(const ZonedInstant& t);

/// The instant of wall-clock time `local` in `zone`: the earlier of two, or
/// nothing when the clocks skip it.
std::optional<ZonedInstant> from_local(const LocalTime& local, const date::time_zone* zone);

/// The zone named exactly as in the IANA database (aliases included), or
/// "`{}` isn't a timezone; use an IANA name such as `UTC` or `Australia/Sydney`".
result::Result<const date::time_zone*> parse_tz(std::string_view name);

enum class WeekStart { Monday, Sunday };
enum class WeekNumbering { Iso, Us };

/// The run's calendar: a small value, copied freely.
struct Calendar {
  const date::time_zone* tz = nullptr;
  WeekStart week_start = WeekStart::Monday;
  WeekNumbering numbering = WeekNumbering::Iso;

  /// First day of the week holding `d`; nothing before the first day.
  std::optional<Day> week_start_of(Day d) const;
  /// (year, week) of `d` by `numbering`.
  std::optional<std::pair<int, int>> week_number(Day d) const;
  /// First instant of `d` in `tz`; over a midnight gap, the first quarter
  /// hour of wall-clock time that exists.
  std::optional<ZonedInstant> start_of(Day d) const;
  /// One microsecond before the start of the next day.
  std::optional<ZonedInstant> end_of(Day d) const;

  friend bool operator==(const Calendar&, const Calendar&) = default;
};

std::string_view name(WeekStart w);
std::string_view name(WeekNumbering n);
std::string debug_text(const Calendar& cal);

}  // namespace qel_core::dates
