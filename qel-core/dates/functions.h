#pragma once
// The date functions and filters of a render (`period()`, `date()`,
// `datetime()`, `as_date`, `as_datetime`, `date_range()`, `month_of()`,
// `quarter_of()`, `year_of()`, `week_of()`) and the methods of the date
// values, written against engine-neutral arguments so that the template
// engine's glue only converts values and maps failures:
//
//   Context ctx{cal, run_date};
//   Args args{{text_arg("last_n_days")}, {{"n", int_arg(7)}}};
//   auto p = call_function("period", args, ctx);   // Value holding a Period
//   auto d = call_method(date, "add", Args{{}, {{"months", int_arg(1)}}});

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "qel-core/dates/conversions.h"
#include "qel-core/dates/date_values.h"

namespace qel_core::dates {

/// Why a call failed: the engine raises `Invalid` as its invalid-operation
/// error with the message unchanged, `BadArguments` as its argument error
/// and `UnknownMethod` as its unknown-method error.
struct Failure {
  enum class Kind { Invalid, BadArguments, UnknownMethod };
  Kind kind;
  std::string message;
  friend bool operator==(const Failure&, const Failure&) = default;
};

template <class T>
using Outcome = tl::expected<T, Failure>;

struct Args {
  std::vector<Arg> positional;
  std::vector<std::pair<std::string, Arg>> keywords = {};
};

/// What every date function of one render keeps: the run's calendar and date.
struct Context {
  Calendar cal;
  Day run_date;
};

/// Names in the order they are registered; `as_date` and `as_datetime` are
/// filters, the rest functions.
std::span<const std::string_view> function_names();
bool is_filter(std::string_view name);

/// Calls the function or filter `name` (a filter's value is its first
/// positional argument).
Outcome<Value> call_function(std::string_view name, const Args& args, const Context& ctx);

Outcome<Value> call_method(const Date& v, std::string_view method, const Args& args);
Outcome<Value> call_method(const DateTime& v, std::string_view method, const Args& args);
Outcome<Value> call_method(const Period& v, std::string_view method, const Args& args);

// The functions with their arguments already read; failures carry the
// template error text.
result::Result<Period> period_fn(std::string_view name, std::optional<std::int64_t> n, const Arg* as_of,
                                 const Context& ctx);
result::Result<Date> date_from_parts(const Arg& year, std::int64_t month, std::int64_t day, const Context& ctx);
result::Result<Period> date_range(const Arg& start, const Arg& end, const Context& ctx);
result::Result<Period> month_of(std::int64_t year, std::int64_t month, const Context& ctx);
result::Result<Period> quarter_of(std::int64_t year, std::int64_t quarter, const Context& ctx);
result::Result<Period> year_of(std::int64_t year, const Context& ctx);
result::Result<Period> week_of(std::int64_t year, std::int64_t week, const Context& ctx);

}  // namespace qel_core::dates
