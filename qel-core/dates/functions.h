#pragma once
// The logic of the date functions and filters of a render (`period()`,
// `date()`, `datetime()`, `as_date`, `as_datetime`, `date_range()`,
// `month_of()`, `quarter_of()`, `year_of()`, `week_of()`), free of the
// template engine: the engine has converted and checked the arguments
// (templating.h registers them), these compute the value or the error text.
//
//   Context ctx{cal, run_date};
//   auto p = period_fn("last_n_days", 7, nullptr, ctx);  // the 7 days before the run date
//   auto d = date_fn(Arg{std::int64_t{2024}, "2024"}, 3, 5, ctx);

#include <cstdint>
#include <optional>
#include <string_view>

#include "qel-core/dates/conversions.h"
#include "qel-core/dates/date_values.h"
#include "result/result.h"

namespace qel_core::dates {

/// What every date function of one render keeps: the run's calendar and date.
struct Context {
  Calendar cal;
  Day run_date;
};

// Failures carry the template error text.

/// `as_of` (when given) replaces the run date as the base of the preset.
result::Result<Period> period_fn(std::string_view name, std::optional<std::int64_t> n, const Arg* as_of,
                                 const Context& ctx);
/// `date(value)` reads a day; `date(year, month, day)` builds one.
result::Result<Date> date_fn(const Arg& value, std::optional<std::int64_t> month, std::optional<std::int64_t> day,
                             const Context& ctx);
/// `datetime()` and `as_datetime`.
result::Result<DateTime> datetime_fn(const Arg& value, const Context& ctx);
/// `as_date`.
result::Result<Date> as_date_fn(const Arg& value, const Context& ctx);
result::Result<Period> date_range(const Arg& start, const Arg& end, const Context& ctx);
result::Result<Period> month_of(std::int64_t year, std::int64_t month, const Context& ctx);
result::Result<Period> quarter_of(std::int64_t year, std::int64_t quarter, const Context& ctx);
result::Result<Period> year_of(std::int64_t year, const Context& ctx);
result::Result<Period> week_of(std::int64_t year, std::int64_t week, const Context& ctx);

}  // namespace qel_core::dates
