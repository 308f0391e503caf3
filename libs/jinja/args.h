#pragma once
// Typed arguments for host functions, filters and tests. A host callable
// names what it takes in its parameter list; the engine converts and checks
// the call's arguments before the callable runs (missing argument, too many
// arguments, unknown keyword, wrong type), so the body only sees good values.
//
//   env.add_function("greet", [](const std::string& name,            // required, positional
//                                std::optional<std::int64_t> times,  // optional: absent, none or undefined
//                                jinja::Kw<"sep", std::optional<std::string>> sep) {  // keyword only
//     ...
//     return jinja::Value(text);  // or Expected<Value>, std::string, bool, numbers
//   });
//
// Parameter types: `Value` (anything, undefined included), `std::string`
// (any value's printed form), `std::int64_t`, `std::uint64_t`, `std::int32_t`,
// `std::uint32_t`, `double`, `bool` (truth of any value), `ValueList` (a list
// or enumerable object), `ValueMap`, `std::shared_ptr<Object>`, each also as
// `std::optional<T>`; `Kw<"name", T>` for keyword-only; `Rest` for the
// remaining positional values; `Kwargs` for all keyword arguments; and
// `State&` first, for calls back into the engine. Filters and tests receive
// the filtered or tested value as their first parameter.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "jinja/value.h"

namespace jinja {

/// A host callable after argument conversion: the shape every function,
/// filter and test is stored in. For filters and tests the first positional
/// value is the filtered or tested value.
using Function = std::function<Expected<Value>(State&, const Args&)>;

template <std::size_t N>
struct FixedString {
  char text[N];
  constexpr FixedString(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

/// A keyword-only parameter named `Name`.
template <FixedString Name, class T>
struct Kw {
  T value;
  static constexpr std::string_view name() { return Name.view(); }
  const T& operator*() const { return value; }
  const T* operator->() const { return &value; }
};

/// The positional arguments left after the named parameters.
struct Rest {
  ValueList values;
};

/// All keyword arguments, in the order given; taking it accepts any keyword.
struct Kwargs {
  std::vector<std::pair<std::string, Value>> values;
  const Value* find(std::string_view name) const;
};

namespace detail {

// Reads arguments in parameter order and remembers what was used.
struct ArgReader {
  ArgReader(const Args& a, State& s) : args(a), state(s) {}
  const Args& args;
  State& state;
  std::size_t next_positional = 0;
  // Which keyword arguments a parameter took: a bit each for the first 64,
  // the rest (seldom any) in `used_more`.
  std::uint64_t used_keywords = 0;
  std::vector<bool> used_more;
  bool takes_all_keywords = false;

  const Value* take_positional() {
    return next_positional < args.positional.size() ? &args.positional[next_positional++] : nullptr;
  }
  const Value* take_keyword(std::string_view name);
  /// Too many positional values, or a keyword nobody asked for.
  std::optional<Error> leftovers() const {
    if (next_positional == args.positional.size() && (args.keyword.empty() || takes_all_keywords)) return std::nullopt;
    return find_leftover();
  }
  std::optional<Error> find_leftover() const;
  bool keyword_used(std::size_t i) const {
    return i < 64 ? (used_keywords >> i & 1) != 0 : i - 64 < used_more.size() && used_more[i - 64];
  }
};

// Conversion of one present (non-null) or absent (null) value.
Expected<Value> to_value(const Value* v);
Expected<std::string> to_string(const Value* v);
Expected<std::int64_t> to_i64(const Value* v);
Expected<std::uint64_t> to_u64(const Value* v);
Expected<std::int32_t> to_i32(const Value* v);
Expected<std::uint32_t> to_u32(const Value* v);
Expected<double> to_f64(const Value* v);
Expected<bool> to_bool(const Value* v);
Expected<ValueList> to_list(const Value* v);
Expected<ValueMap> to_map(const Value* v);
Expected<std::shared_ptr<Object>> to_object(const Value* v);

template <class T>
Expected<T> convert(const Value* v) {
  if constexpr (std::is_same_v<T, Value>) return to_value(v);
  else if constexpr (std::is_same_v<T, std::string>) return to_string(v);
  else if constexpr (std::is_same_v<T, std::int64_t>) return to_i64(v);
  else if constexpr (std::is_same_v<T, std::uint64_t>) return to_u64(v);
  else if constexpr (std::is_same_v<T, std::int32_t>) return to_i32(v);
  else if constexpr (std::is_same_v<T, std::uint32_t>) return to_u32(v);
  else if constexpr (std::is_same_v<T, double>) return to_f64(v);
  else if constexpr (std::is_same_v<T, bool>) return to_bool(v);
  else if constexpr (std::is_same_v<T, ValueList>) return to_list(v);
  else if constexpr (std::is_same_v<T, ValueMap>) return to_map(v);
  else if constexpr (std::is_same_v<T, std::shared_ptr<Object>>) return to_object(v);
  else static_assert(sizeof(T) == 0, "unsupported parameter type");
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Optional parameters: absent, none and undefined all count as not given.
template <class T>
Expected<T> convert_param(const Value* v) {
  if constexpr (IsOptional<T>::value) {
    if (!v || v->is_none() || v->is_undefined()) return T{};
    auto inner = convert<typename T::value_type>(v);
    if (!inner) return tl::unexpected(inner.error());
    return T(std::move(*inner));
  } else {
    if (!v) return tl::unexpected(Error(ErrorKind::MissingArgument));
    return convert<T>(v);
  }
}

template <class P>
struct Param {
  using Stored = std::decay_t<P>;
  static Expected<Stored> read(ArgReader& r) { return convert_param<Stored>(r.take_positional()); }
  static const Stored& get(const Stored& s) { return s; }
};

// A value taken by reference borrows the argument itself.
template <>
struct Param<const Value&> {
  using Stored = const Value*;
  static Expected<const Value*> read(ArgReader& r) {
    const Value* v = r.take_positional();
    if (!v) return tl::unexpected(Error(ErrorKind::MissingArgument));
    return v;
  }
  static const Value& get(const Value* v) { return *v; }
};

// Text taken by reference borrows the string of the value when it is one.
template <>
struct Param<const std::string&> {
  struct Stored {
    const Value* borrowed;  // a string value, or null when the text is `owned`
    Value owned;
  };
  static Expected<Stored> read(ArgReader& r) {
    const Value* v = r.take_positional();
    if (v && v->string()) return Stored{v, {}};
    auto s = convert_param<std::string>(v);
    if (!s) return tl::unexpected(s.error());
    return Stored{nullptr, Value(std::move(*s))};
  }
  static const std::string& get(const Stored& s) { return *(s.borrowed ? s.borrowed : &s.owned)->string(); }
};

template <>
struct Param<State&> {
  using Stored = State*;
  static Expected<State*> read(ArgReader& r) { return &r.state; }
  static State& get(State* s) { return *s; }
};

template <FixedString Name, class T>
struct Param<Kw<Name, T>> {
  using Stored = Kw<Name, T>;
  static Expected<Stored> read(ArgReader& r) {
    auto v = convert_param<T>(r.take_keyword(Name.view()));
    if (!v) return tl::unexpected(v.error());
    return Stored{std::move(*v)};
  }
  static const Stored& get(const Stored& s) { return s; }
};
template <FixedString Name, class T>
struct Param<const Kw<Name, T>&> : Param<Kw<Name, T>> {};

template <>
struct Param<Rest> {
  using Stored = Rest;
  static Expected<Rest> read(ArgReader& r) {
    Rest rest;
    while (const Value* v = r.take_positional()) rest.values.push_back(*v);
    return rest;
  }
  static const Rest& get(const Rest& s) { return s; }
};
template <>
struct Param<const Rest&> : Param<Rest> {};

template <>
struct Param<Kwargs> {
  using Stored = Kwargs;
  static Expected<Kwargs> read(ArgReader& r) {
    r.takes_all_keywords = true;
    return Kwargs{r.args.keyword};
  }
  static const Kwargs& get(const Kwargs& s) { return s; }
};
template <>
struct Param<const Kwargs&> : Param<Kwargs> {};

template <class R>
Expected<Value> result_value(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (std::is_same_v<T, Value>) {
    return std::forward<R>(r);
  } else if constexpr (requires { r.has_value(); r.error(); }) {
    if (!r) return tl::unexpected(r.error());
    if constexpr (std::is_void_v<typename T::value_type>) return Value();
    else return result_value(std::move(*r));
  } else {
    return Value(std::forward<R>(r));
  }
}

template <class F, class... P, std::size_t... I>
Expected<Value> invoke(const F& f, State& state, const Args& args, std::index_sequence<I...>) {
  ArgReader reader{args, state};
  std::tuple<std::optional<typename Param<P>::Stored>...> held;
  std::optional<Error> error;
  auto read_one = [&]<std::size_t J, class Q>() {
    if (error) return;
    auto v = Param<Q>::read(reader);
    if (!v) error = v.error();
    else std::get<J>(held).emplace(std::move(*v));
  };
  (read_one.template operator()<I, P>(), ...);
  if (!error) error = reader.leftovers();
  if (error) return tl::unexpected(std::move(*error));
  return result_value(f(Param<P>::get(*std::get<I>(held))...));
}

template <class T>
struct Signature : Signature<decltype(&T::operator())> {};
template <class C, class R, class... P>
struct Signature<R (C::*)(P...) const> {
  template <class F>
  static Function wrap(F f) {
    return [f = std::move(f)](State& state, const Args& args) {
      return invoke<F, P...>(f, state, args, std::index_sequence_for<P...>{});
    };
  }
};
template <class C, class R, class... P>
struct Signature<R (C::*)(P...)> : Signature<R (C::*)(P...) const> {};
template <class R, class... P>
struct Signature<R (*)(P...)> {
  template <class F>
  static Function wrap(F f) {
    return [f](State& state, const Args& args) {
      return invoke<F, P...>(f, state, args, std::index_sequence_for<P...>{});
    };
  }
};

}  // namespace detail

/// Wraps a typed callable as a `Function` that converts and checks its arguments.
template <class F>
Function make_function(F f) {
  if constexpr (std::is_convertible_v<F, Function> &&
                std::is_invocable_r_v<Expected<Value>, F, State&, const Args&>) {
    return Function(std::move(f));
  } else {
    return detail::Signature<std::decay_t<F>>::wrap(std::move(f));
  }
}

}  // namespace jinja
