#pragma once
// The date values templates see: `Date` (a day, e.g. `run.date`), `DateTime`
// (an instant shown in a zone, e.g. `run.now`) and `Period` (from period.h).
// Each carries the run's calendar so weeks and day boundaries follow the
// project wherever the value travels.
//
// Attribute lookup and printing are plain functions, so the template engine's
// glue only forwards names and converts `Value`s:
//
//   Date d{make_day(2024, 2, 10).value(), cal};
//   attribute(d, "month_end")   // Value holding Date 2024-02-29
//   attribute(d, "nonsense")    // nothing: the template sees undefined
//   print(d)                    // "2024-02-10"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "qel-core/dates/calendar.h"
#include "qel-core/dates/period.h"
#include "result/result.h"

namespace qel_core::dates {

struct Date {
  Day d;
  Calendar cal;
  friend bool operator==(const Date&, const Date&) = default;
};

struct DateTime {
  ZonedInstant t;
  Calendar cal;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

/// What an attribute or method gives back.
using Value = std::variant<std::int64_t, std::string, Date, DateTime, Period>;

/// The shifts of the `add` methods; absent arguments are 0. `Date::add`
/// uses only the first four.
struct Shift {
  std::int64_t years = 0, months = 0, weeks = 0, days = 0;
  std::int64_t hours = 0, minutes = 0, seconds = 0;
};

/// The attribute `name`, or nothing when the object has no such attribute or
/// its value can't be represented (the template sees undefined).
std::optional<Value> attribute(const Date& v, std::string_view name);
std::optional<Value> attribute(const DateTime& v, std::string_view name);
std::optional<Value> attribute(const Period& v, std::string_view name);

/// `Date` attribute names in their documented order, then its methods; the
/// project loader checks `run.date.<name>` against this list.
std::span<const std::string_view> date_names();

/// Methods. Failures carry the template error text.
result::Result<Date> add(const Date& v, const Shift& shift);
result::Result<DateTime> add(const DateTime& v, const Shift& shift);
result::Result<std::string> format(const Date& v, std::string_view pattern);
result::Result<std::string> format(const DateTime& v, std::string_view pattern);
result::Result<DateTime> tz(const DateTime& v, std::string_view zone_name);
Period as_period(const Date& v);

/// Printed forms: "2024-03-05", "2024-03-05 10:30:00[.250000]", "2024-02-01/2024-02-29".
std::string print(const Date& v);
std::string print(const DateTime& v);
std::string print(const Period& v);
std::string print(const Value& v);

std::string debug_text(const Date& v);
std::string debug_text(const DateTime& v);

/// The offset as +02:00 (+ for zero), with :SS only when it has seconds.
std::string offset_text(std::chrono::seconds offset);

}  // namespace qel_core::dates
