#pragma once
// What the date functions accept from a template: a date value, a timestamp
// value or text, turned into a day or an instant.
//
//   Arg a{std::string("2024-03-05T10:00:00"), "2024-03-05T10:00:00"};
//   to_date(a)            // 2024-03-05
//   to_datetime(a, cal)   // 10:00 wall-clock time in the calendar's zone

#include <cstdint>
#include <string>
#include <variant>

#include "qel-core/dates/date_values.h"
#include "result/result.h"

namespace qel_core::dates {

/// The template's none.
struct NoneValue {};
/// A template value of a kind the date functions don't read (a list, a
/// float, a boolean, ...).
struct OtherValue {};

/// One argument as the date functions see it. The engine glue fills `value`
/// (an integer only where the engine would convert the value to one) and
/// `shown`, the text the template prints for it, which messages quote.
struct Arg {
  std::variant<OtherValue, NoneValue, std::int64_t, std::string, Date, DateTime, Period> value;
  std::string shown;
};

/// The day of a `Date`, of a `DateTime`'s wall-clock time, or of text in the
/// forms YYYY-MM-DD, YYYYMMDD or a longer text starting with YYYY-MM-DD.
result::Result<Day> to_date(const Arg& arg);

/// The instant of a `DateTime`, the start of a `Date`'s day, or of text:
/// RFC 3339 or `YYYY-MM-DD HH:MM[:SS[.f]]±HH:MM` (shown in the calendar's
/// zone), a wall-clock time without offset, or a bare day.
result::Result<ZonedInstant> to_datetime(const Arg& arg, const Calendar& cal);

}  // namespace qel_core::dates
