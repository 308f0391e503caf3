/*
 * Carries values between the date library and the template engine in both directions.
 * `to_template` wraps dates in a `DateObject`, whose lookups, method calls and printing go on to
 * `attribute`, `run_method` and `print`; `to_arg` unwraps such objects, and plain template values,
 * into an `Arg`. The handlers bound by `register_functions` pass date inputs through `to_arg`,
 * call the date library and return through `lift`, so library failures reach the template as
 * engine errors.
 */
#include "qel-core/dates/templating.h"

#include <memory>

#include "qel-core/dates/functions.h"

namespace qel_core::dates {

namespace {

using jinja::Kw;
template <class T>
using Maybe = std::optional<T>;

jinja::Error invalid(const result::Error& e) { return jinja::Error(jinja::ErrorKind::InvalidOperation, e.message); }

// A failure keeps its message but becomes InvalidOperation; a success is first widened to the
// `Value` variant, so one `to_template` serves all result types.
template <class T>
jinja::Expected<jinja::Value> lift(const result::Result<T>& r) {
  if (!r) return tl::unexpected(invalid(r.error()));
  return to_template(Value(*r));
}

// Methods take the engine's typed parameters, so their argument errors are
// the engine's own.
jinja::Expected<jinja::Value> run_method(const Date& v, jinja::State& state, std::string_view method,
                                   const jinja::Args& args) {
  // A keyword left out and one passed as none both count as 0, so `today.add(weeks=none)` returns
  // the same day. Hours, minutes and seconds aren't parameters here, so the engine rejects them
  // for a Date instead of dropping them.
  if (method == "add") {
    // The function is built and called within one expression, which is why `v` can be captured by
    // reference; a function kept for later would need its own copy.
    return jinja::make_function([&v](Kw<"years", Maybe<std::int64_t>> years, Kw<"months", Maybe<std::int64_t>> months,
                                     Kw<"weeks", Maybe<std::int64_t>> weeks, Kw<"days", Maybe<std::int64_t>> days) {
      return lift(add(v, Shift{.years = years->value_or(0), .months = months->value_or(0),
                               .weeks = weeks->value_or(0), .days = days->value_or(0)}));
    })(state, args);
  }
  if (method == "format") {
    return jinja::make_function([&v](const std::string& pattern) { return lift(format(v, pattern)); })(state, args);
  }
  if (method == "as_period") {
    // This branch doesn't go through `make_function`, so nothing else would reject surplus
    // arguments.
    if (!args.positional.empty() || !args.keyword.empty()) return jinja::fail(jinja::ErrorKind::TooManyArguments);
    return to_template(Value(as_period(v)));
  }
  return jinja::fail(jinja::ErrorKind::UnknownMethod, fmt::format("Date has no method named {}", method));
}

// Same scheme as for Date, with time units added to the shift and `tz` as a further method.
jinja::Expected<jinja::Value> run_method(const DateTime& v, jinja::State& state, std::string_view method,
                                   const jinja::Args& args) {
  if (method == "add") {
    return jinja::make_function(
        [&v](Kw<"years", Maybe<std::int64_t>> years, Kw<"months", Maybe<std::int64_t>> months,
             Kw<"weeks", Maybe<std::int64_t>> weeks, Kw<"days", Maybe<std::int64_t>> days,
             Kw<"hours", Maybe<std::int64_t>> hours, Kw<"minutes", Maybe<std::int64_t>> minutes,
             Kw<"seconds", Maybe<std::int64_t>> seconds) {
          return lift(add(v, Shift{.years = years->value_or(0), .months = months->value_or(0),
                                   .weeks = weeks->value_or(0), .days = days->value_or(0),
                                   .hours = hours->value_or(0), .minutes = minutes->value_or(0),
                                   .seconds = seconds->value_or(0)}));
        })(state, args);
  }
  if (method == "format") {
    return jinja::make_function([&v](const std::string& pattern) { return lift(format(v, pattern)); })(state, args);
  }
  if (method == "tz") {
    return jinja::make_function([&v](const std::string& zone) { return lift(tz(v, zone)); })(state, args);
  }
  return jinja::fail(jinja::ErrorKind::UnknownMethod, fmt::format("DateTime has no method named {}", method));
}

// Periods offer attributes only, yet `DateObject<Period>::call_method` needs an overload to
// compile against.
jinja::Expected<jinja::Value> run_method(const Period&, jinja::State&, std::string_view method, const jinja::Args&) {
  return jinja::fail(jinja::ErrorKind::UnknownMethod, fmt::format("Period has no method named {}", method));
}

/// A date value as a plain template object: attributes by name, methods,
/// a printed form; not iterable, indexable by number or callable.
template <class T>
class DateObject final : public jinja::Object {
 public:
  explicit DateObject(T v) : v_(std::move(v)) {}
  const T& value() const { return v_; }

  // Returning nullopt makes the lookup undefined instead of an error: `today[0] is defined` and
  // `today.nonsense is defined` both render false.
  std::optional<jinja::Value> get_item(const jinja::Value& key) const override {
    const std::string* name = key.string();
    if (!name) return std::nullopt;
    auto got = attribute(v_, *name);
    if (!got) return std::nullopt;
    // Attributes that are dates or periods become objects again, which lets a template chain
    // `today.this_week.next.start`.
    return to_template(*got);
  }
  jinja::Expected<jinja::Value> call_method(jinja::State& state, std::string_view name,
                                            const jinja::Args& args) const override {
    return run_method(v_, state, name, args);
  }
  jinja::Expected<void> render(std::string& out) const override {
    out += print(v_);
    return {};
  }

 private:
  T v_;
};

}  // namespace

jinja::Value to_template(const Value& v) {
  return std::visit(
      [](const auto& x) -> jinja::Value {
        using T = std::decay_t<decltype(x)>;
        // Every alternative other than integer and string is wrapped, so a new one in `Value` must
        // be accepted by `run_method`, `attribute` and `print`, and needs its own cast in `to_arg`
        // to be recognised on the way back.
        if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::string>) return jinja::Value(x);
        else return jinja::Value(std::static_pointer_cast<jinja::Object>(std::make_shared<DateObject<T>>(x)));
      },
      v);
}

jinja::Expected<Arg> to_arg(const jinja::Value& v) {
  using Kind = jinja::Value::Kind;
  // Undefined and error values leave first, so `date(nothing)` reports the undefined name and not
  // a text that isn't a date.
  if (v.is_undefined()) return tl::unexpected(v.undefined_error());
  if (const jinja::Error* e = v.error()) return tl::unexpected(*e);
  // The display text travels beside the typed value so that messages can quote the input, as in
  // "`[1, 2]` isn't a date".
  auto shown = v.to_display();
  if (!shown) return tl::unexpected(shown.error());
  Arg arg{OtherValue{}, std::move(*shown)};
  // What no branch recognises stays `OtherValue`, for instance a list or a number that `to_i64`
  // rejects. The conversions then decide how to refuse it.
  if (const std::string* s = v.string()) arg.value = *s;
  else if (v.is_none()) arg.value = NoneValue{};
  else if (v.kind() == Kind::Int || v.kind() == Kind::Float) {
    // An integral float counts as an integer, as the engine's conversions do.
    if (auto i = v.to_i64()) arg.value = *i;
  } else if (const jinja::Object* object = v.object()) {
    // The casts recover the typed value from our own wrappers, so a date passed back in isn't
    // parsed from its text. Other host objects fail all three casts.
    if (const auto* d = dynamic_cast<const DateObject<Date>*>(object)) arg.value = d->value();
    else if (const auto* t = dynamic_cast<const DateObject<DateTime>*>(object)) arg.value = t->value();
    else if (const auto* p = dynamic_cast<const DateObject<Period>*>(object)) arg.value = p->value();
  }
  return arg;
}

void register_functions(jinja::Environment& env, const Calendar& cal, Day run_date) {
  // Each handler captures `ctx` by value because the handlers stay in `env` after this local is
  // gone.
  const Context ctx{cal, run_date};
  env.add_function("period", [ctx](const std::string& name, Kw<"n", Maybe<std::int64_t>> n,
                                   Kw<"as_of", Maybe<jinja::Value>> as_of) -> jinja::Expected<jinja::Value> {
    std::optional<Arg> base;
    // `as_of=none` arrives empty, just like a missing `as_of`. `base` then stays empty and
    // `period_fn` gets a null pointer, which makes the run date the reference day. Otherwise the
    // pointer refers to `base`, which outlives the call.
    if (*as_of) {
      auto arg = to_arg(**as_of);
      if (!arg) return tl::unexpected(arg.error());
      base = std::move(*arg);
    }
    return lift(period_fn(name, *n, base ? &*base : nullptr, ctx));
  });
  // Month and day are optional so that one function takes both `date('2024-03-05')` and
  // `date(2024, 3, 5)`; `date_fn` refuses mixtures such as `date(2024, 3)`. A negative month fails
  // earlier, in the engine's conversion to an unsigned number.
  env.add_function("date", [ctx](const jinja::Value& value, Maybe<std::uint32_t> month,
                                 Maybe<std::uint32_t> day) -> jinja::Expected<jinja::Value> {
    auto arg = to_arg(value);
    if (!arg) return tl::unexpected(arg.error());
    return lift(date_fn(*arg, month, day, ctx));
  });
  // Shared by the `datetime` function and the `as_datetime` filter, so both spellings accept the
  // same input.
  auto datetime = [ctx](const jinja::Value& value) -> jinja::Expected<jinja::Value> {
    auto arg = to_arg(value);
    if (!arg) return tl::unexpected(arg.error());
    return lift(datetime_fn(*arg, ctx));
  };
  env.add_function("datetime", datetime);
  // Unlike `date`, the filter takes the piped value alone, so `'2024-03-05'|as_date(1)` has too
  // many arguments.
  env.add_filter("as_date", [ctx](const jinja::Value& value) -> jinja::Expected<jinja::Value> {
    auto arg = to_arg(value);
    if (!arg) return tl::unexpected(arg.error());
    return lift(as_date_fn(*arg, ctx));
  });
  env.add_filter("as_datetime", datetime);
  env.add_function("date_range", [ctx](const jinja::Value& start, const jinja::Value& end) -> jinja::Expected<jinja::Value> {
    // The start is converted first, so when both ends are bad the error names the start.
    auto first = to_arg(start);
    if (!first) return tl::unexpected(first.error());
    auto last = to_arg(end);
    if (!last) return tl::unexpected(last.error());
    return lift(date_range(*first, *last, ctx));
  });
  // The parameter types do the first range check for these number functions: `year_of(3000000000)`
  // fails to fit an i32 before its handler runs. Calendar limits, such as month 13, are left to
  // the date library.
  env.add_function("month_of",
                   [ctx](std::int32_t year, std::uint32_t month) { return lift(month_of(year, month, ctx)); });
  env.add_function("quarter_of",
                   [ctx](std::int32_t year, std::uint32_t quarter) { return lift(quarter_of(year, quarter, ctx)); });
  env.add_function("year_of", [ctx](std::int32_t year) { return lift(year_of(year, ctx)); });
  env.add_function("week_of",
                   [ctx](std::int32_t year, std::uint32_t week) { return lift(week_of(year, week, ctx)); });
}

}  // namespace qel_core::dates
