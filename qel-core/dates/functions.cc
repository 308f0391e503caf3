#include "qel-core/dates/functions.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "qel-core/dates/strftime.h"

namespace qel_core::dates {

namespace {

using Unit = Kind::Unit;

constexpr std::array<std::string_view, 10> kNames = {"period",   "date",       "datetime", "as_date",
                                                     "as_datetime", "date_range", "month_of", "quarter_of",
                                                     "year_of",  "week_of"};

constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

tl::unexpected<Failure> bad_arguments(std::string message) {
  return tl::unexpected(Failure{Failure::Kind::BadArguments, std::move(message)});
}

tl::unexpected<Failure> invalid(const result::Error& e) {
  return tl::unexpected(Failure{Failure::Kind::Invalid, e.message});
}

template <class T>
Outcome<Value> lift(result::Result<T> r) {
  if (!r) return invalid(r.error());
  return Value(std::move(*r));
}

// Checks counts and keyword names the way the engine would before a call.
Outcome<void> expect(const Args& args, std::size_t min, std::size_t max,
                     std::initializer_list<std::string_view> keywords = {}) {
  if (args.positional.size() < min) return bad_arguments("missing argument");
  if (args.positional.size() > max) return bad_arguments("too many arguments");
  for (const auto& [key, value] : args.keywords) {
    if (std::find(keywords.begin(), keywords.end(), key) == keywords.end()) {
      return bad_arguments(fmt::format("unknown keyword argument `{}`", key));
    }
  }
  return {};
}

const Arg* keyword(const Args& args, std::string_view key) {
  for (const auto& [name, value] : args.keywords) {
    if (name == key) return &value;
  }
  return nullptr;
}

Outcome<std::int64_t> integer(const Arg& arg, std::int64_t lo, std::int64_t hi) {
  const auto* i = std::get_if<std::int64_t>(&arg.value);
  if (!i || *i < lo || *i > hi) {
    return bad_arguments(fmt::format("`{}` can't be used as an integer here", arg.shown));
  }
  return *i;
}

Outcome<std::string_view> text(const Arg& arg) {
  const auto* s = std::get_if<std::string>(&arg.value);
  if (!s) return bad_arguments(fmt::format("`{}` isn't a string", arg.shown));
  return std::string_view(*s);
}

std::string not_a_date(std::int64_t year, std::int64_t month, std::int64_t day) {
  return fmt::format("{}-{:02}-{:02} isn't a date", year, month, day);
}

result::Result<Period> period_from(Unit unit, std::optional<Day> first, std::int64_t year, std::int64_t month,
                                   const Context& ctx) {
  if (!first) return result::fail(not_a_date(year, month, 1));
  auto p = Period::of(Kind::of(unit), *first, ctx.cal);
  if (!p) return result::fail("date out of range");
  return *p;
}

Outcome<Value> call_period(const Args& args, const Context& ctx) {
  if (auto ok = expect(args, 1, 1, {"n", "as_of"}); !ok) return tl::unexpected(ok.error());
  auto name = text(args.positional[0]);
  if (!name) return tl::unexpected(name.error());
  std::optional<std::int64_t> n;
  const Arg* n_arg = keyword(args, "n");
  if (n_arg && !std::holds_alternative<NoneValue>(n_arg->value)) {
    auto value = integer(*n_arg, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
    if (!value) return tl::unexpected(value.error());
    n = *value;
  }
  const Arg* as_of = keyword(args, "as_of");
  if (as_of && std::holds_alternative<NoneValue>(as_of->value)) as_of = nullptr;
  return lift(period_fn(*name, n, as_of, ctx));
}

Outcome<Value> call_date(const Args& args, const Context& ctx) {
  if (auto ok = expect(args, 1, 3); !ok) return tl::unexpected(ok.error());
  std::optional<std::int64_t> parts[2];
  for (std::size_t i = 1; i < args.positional.size(); ++i) {
    if (std::holds_alternative<NoneValue>(args.positional[i].value)) continue;
    auto value = integer(args.positional[i], 0, kU32Max);
    if (!value) return tl::unexpected(value.error());
    parts[i - 1] = *value;
  }
  if (parts[0] && parts[1]) return lift(date_from_parts(args.positional[0], *parts[0], *parts[1], ctx));
  if (parts[0] || parts[1]) {
    return invalid({"date() takes a `YYYY-MM-DD` string or (year, month, day)"});
  }
  auto d = to_date(args.positional[0]);
  if (!d) return invalid(d.error());
  return Value(Date{*d, ctx.cal});
}

Outcome<Value> call_datetime(const Args& args, const Context& ctx) {
  if (auto ok = expect(args, 1, 1); !ok) return tl::unexpected(ok.error());
  auto t = to_datetime(args.positional[0], ctx.cal);
  if (!t) return invalid(t.error());
  return Value(DateTime{*t, ctx.cal});
}

Outcome<Value> call_as_date(const Args& args, const Context& ctx) {
  if (auto ok = expect(args, 1, 1); !ok) return tl::unexpected(ok.error());
  auto d = to_date(args.positional[0]);
  if (!d) return invalid(d.error());
  return Value(Date{*d, ctx.cal});
}

// Reads the (year, n) pair of month_of, quarter_of and week_of.
Outcome<std::pair<std::int64_t, std::int64_t>> year_and(const Args& args) {
  if (auto ok = expect(args, 2, 2); !ok) return tl::unexpected(ok.error());
  auto year = integer(args.positional[0], kI32Min, kI32Max);
  if (!year) return tl::unexpected(year.error());
  auto n = integer(args.positional[1], 0, kU32Max);
  if (!n) return tl::unexpected(n.error());
  return std::pair{*year, *n};
}

Shift read_shift(const Args& args) {
  Shift s;
  const std::pair<std::string_view, std::int64_t*> fields[] = {
      {"years", &s.years}, {"months", &s.months},   {"weeks", &s.weeks},    {"days", &s.days},
      {"hours", &s.hours}, {"minutes", &s.minutes}, {"seconds", &s.seconds}};
  for (const auto& [name, arg] : args.keywords) {
    for (const auto& [field, slot] : fields) {
      if (field == name) *slot = std::get<std::int64_t>(arg.value);
    }
  }
  return s;
}

Outcome<Shift> shift_args(const Args& args, bool with_time) {
  const auto ok = with_time ? expect(args, 0, 0, {"years", "months", "weeks", "days", "hours", "minutes", "seconds"})
                            : expect(args, 0, 0, {"years", "months", "weeks", "days"});
  if (!ok) return tl::unexpected(ok.error());
  for (const auto& [name, arg] : args.keywords) {
    if (!std::holds_alternative<std::int64_t>(arg.value)) {
      return bad_arguments(fmt::format("`{}` must be an integer", name));
    }
  }
  return read_shift(args);
}

Outcome<std::string_view> one_text(const Args& args) {
  if (auto ok = expect(args, 1, 1); !ok) return tl::unexpected(ok.error());
  return text(args.positional[0]);
}

tl::unexpected<Failure> unknown_method(std::string_view object, std::string_view method) {
  return tl::unexpected(
      Failure{Failure::Kind::UnknownMethod, fmt::format("{} has no method named {}", object, method)});
}

}  // namespace

std::span<const std::string_view> function_names() { return kNames; }

bool is_filter(std::string_view name) { return name == "as_date" || name == "as_datetime"; }

Outcome<Value> call_function(std::string_view name, const Args& args, const Context& ctx) {
  if (name == "period") return call_period(args, ctx);
  if (name == "date") return call_date(args, ctx);
  if (name == "datetime" || name == "as_datetime") return call_datetime(args, ctx);
  if (name == "as_date") return call_as_date(args, ctx);
  if (name == "date_range") {
    if (auto ok = expect(args, 2, 2); !ok) return tl::unexpected(ok.error());
    return lift(date_range(args.positional[0], args.positional[1], ctx));
  }
  if (name == "year_of") {
    if (auto ok = expect(args, 1, 1); !ok) return tl::unexpected(ok.error());
    auto year = integer(args.positional[0], kI32Min, kI32Max);
    if (!year) return tl::unexpected(year.error());
    return lift(year_of(*year, ctx));
  }
  if (name == "month_of" || name == "quarter_of" || name == "week_of") {
    auto pair = year_and(args);
    if (!pair) return tl::unexpected(pair.error());
    const auto [year, n] = *pair;
    if (name == "month_of") return lift(month_of(year, n, ctx));
    if (name == "quarter_of") return lift(quarter_of(year, n, ctx));
    return lift(week_of(year, n, ctx));
  }
  return bad_arguments(fmt::format("unknown function {}", name));
}

Outcome<Value> call_method(const Date& v, std::string_view method, const Args& args) {
  if (method == "add") {
    auto shift = shift_args(args, false);
    if (!shift) return tl::unexpected(shift.error());
    return lift(add(v, *shift));
  }
  if (method == "format") {
    auto pattern = one_text(args);
    if (!pattern) return tl::unexpected(pattern.error());
    return lift(format(v, *pattern));
  }
  if (method == "as_period") {
    if (auto ok = expect(args, 0, 0); !ok) return tl::unexpected(ok.error());
    return Value(as_period(v));
  }
  return unknown_method("Date", method);
}

Outcome<Value> call_method(const DateTime& v, std::string_view method, const Args& args) {
  if (method == "add") {
    auto shift = shift_args(args, true);
    if (!shift) return tl::unexpected(shift.error());
    return lift(add(v, *shift));
  }
  if (method == "format" || method == "tz") {
    auto arg = one_text(args);
    if (!arg) return tl::unexpected(arg.error());
    return method == "tz" ? lift(tz(v, *arg)) : lift(format(v, *arg));
  }
  return unknown_method("DateTime", method);
}

Outcome<Value> call_method(const Period&, std::string_view method, const Args&) {
  return unknown_method("Period", method);
}

result::Result<Period> period_fn(std::string_view name, std::optional<std::int64_t> n, const Arg* as_of,
                                 const Context& ctx) {
  Day base = ctx.run_date;
  if (as_of) {
    auto d = to_date(*as_of);
    if (!d) return tl::unexpected(d.error());
    base = *d;
  }
  return preset(name, base, n, ctx.cal);
}

result::Result<Date> date_from_parts(const Arg& year, std::int64_t month, std::int64_t day, const Context& ctx) {
  const auto* y = std::get_if<std::int64_t>(&year.value);
  if (!y || *y < kI32Min || *y > kI32Max) return result::fail("date(year, month, day) takes three numbers");
  auto d = make_day(*y, month, day);
  if (!d) return result::fail(not_a_date(*y, month, day));
  return Date{*d, ctx.cal};
}

result::Result<Period> date_range(const Arg& start, const Arg& end, const Context& ctx) {
  auto first = to_date(start);
  if (!first) return tl::unexpected(first.error());
  auto last = to_date(end);
  if (!last) return tl::unexpected(last.error());
  if (*last < *first) {
    return result::fail("date_range({}, {}): the end is before the start", format_day(*first), format_day(*last));
  }
  return *Period::between(*first, *last, ctx.cal);
}

result::Result<Period> month_of(std::int64_t year, std::int64_t month, const Context& ctx) {
  return period_from(Unit::Month, make_day(year, month, 1), year, month, ctx);
}

result::Result<Period> quarter_of(std::int64_t year, std::int64_t quarter, const Context& ctx) {
  if (quarter < 1 || quarter > 4) return result::fail("quarter_of({}, {}): the quarter must be 1 to 4", year, quarter);
  const std::int64_t month = 3 * quarter - 2;
  return period_from(Unit::Quarter, make_day(year, month, 1), year, month, ctx);
}

result::Result<Period> year_of(std::int64_t year, const Context& ctx) {
  return period_from(Unit::Year, make_day(year, 1, 1), year, 1, ctx);
}

result::Result<Period> week_of(std::int64_t year, std::int64_t week, const Context& ctx) {
  const auto no_week = [&] { return result::fail("week_of({0}, {1}): there's no week {1} in {0}", year, week); };
  const auto jan1 = make_day(year, 1, 1);
  if (!jan1 || week < 1) return no_week();
  std::optional<Day> first;
  if (ctx.cal.numbering == WeekNumbering::Us) {
    const auto start = ctx.cal.week_start_of(*jan1);
    first = start ? add_days(*start, (week - 1) * 7) : start;
    if (first && date::year_month_day(*first).year() > date::year(static_cast<int>(year))) first.reset();
  } else {
    // Week 1 is the one holding 4 January; the asked week must still carry
    // the asked ISO year.
    const Day jan4 = *jan1 + std::chrono::days(3);
    const auto monday = add_days(jan4 - std::chrono::days(iso_weekday(jan4) - 1), (week - 1) * 7);
    const auto number = monday ? Calendar{}.week_number(*monday) : std::nullopt;
    if (number && number->first == year) first = ctx.cal.week_start_of(*monday);
  }
  if (!first) return no_week();
  auto p = Period::of(Kind::of(Unit::Week), *first, ctx.cal);
  if (!p) return result::fail("date out of range");
  return *p;
}

}  // namespace qel_core::dates
