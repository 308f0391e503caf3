/*
 * Turns loosely typed call arguments into C++ values and keeps account of which keywords were
 * used. The converters take a pointer, null for an absent argument, and return the value or an
 * error; the integer ones go through to_int for a 128-bit number, then to_ranged for the limits of
 * the target type. ArgReader marks keywords as they are taken, and find_leftover, which belongs
 * after the last parameter is read, reports what stayed unmarked.
 */
#include "jinja/args.h"

#include <cmath>

namespace jinja {

const Value* Kwargs::find(std::string_view name) const {
  for (const auto& [k, v] : values)
    if (k == name) return &v;
  return nullptr;
}

namespace detail {
namespace {

// An undefined or invalid value reports its own error ahead of the type mismatch, so the original
// cause is not lost.
tl::unexpected<Error> cannot_convert(const Value& v, std::string_view to) {
  if (v.is_undefined()) return tl::unexpected(v.undefined_error());
  if (const Error* e = v.error()) return tl::unexpected(*e);
  return fail(ErrorKind::InvalidOperation,
              "cannot convert " + std::string(v.type_name()) + " to " + std::string(to));
}

Expected<__int128> to_int(const Value* v, std::string_view to) {
  if (!v) return fail(ErrorKind::MissingArgument);
  if (auto i = v->to_i128()) return *i;
  if (v->kind() == Value::Kind::Bool) return static_cast<__int128>(v->as_bool());
  if (v->kind() == Value::Kind::Float) {
    double f = v->as_float();
    // Whole floats pass, so 5.0 gives 5 and 5.5 is refused. NaN fails the first comparison;
    // infinity passes it and is stopped by the bound, which also keeps the cast within range.
    if (std::trunc(f) == f && std::fabs(f) < 1.8e19) return static_cast<__int128>(f);
  }
  return cannot_convert(*v, to);
}

template <class T>
Expected<T> to_ranged(const Value* v, std::string_view to) {
  // The limits are compared in 128 bits, so nothing wraps: -1 read as u32 is refused instead of
  // becoming 4294967295.
  auto i = to_int(v, to);
  if (!i) return tl::unexpected(i.error());
  if (*i < static_cast<__int128>(std::numeric_limits<T>::min()) ||
      *i > static_cast<__int128>(std::numeric_limits<T>::max()))
    return fail(ErrorKind::InvalidOperation, "cannot convert number to " + std::string(to));
  return static_cast<T>(*i);
}

}  // namespace

const Value* ArgReader::take_keyword(std::string_view name) {
  for (std::size_t i = 0; i < args.keyword.size(); ++i) {
    if (args.keyword[i].first == name) {
      if (i < 64) {
        used_keywords |= std::uint64_t{1} << i;
      } else {
        // Keyword 64 is slot 0, hence i - 63 entries: index 129 grows the vector to 66, and lower
        // indexes then fit.
        if (used_more.size() <= i - 64) used_more.resize(i - 63);
        used_more[i - 64] = true;
      }
      return &args.keyword[i].second;
    }
  }
  return nullptr;
}

std::optional<Error> ArgReader::find_leftover() const {
  // Surplus positional values are reported first, and accepting all keywords does not excuse them.
  if (next_positional < args.positional.size()) return Error(ErrorKind::TooManyArguments);
  if (takes_all_keywords) return std::nullopt;
  for (std::size_t i = 0; i < args.keyword.size(); ++i)
    if (!keyword_used(i))
      return Error(ErrorKind::TooManyArguments, "unknown keyword argument `" + args.keyword[i].first + "`");
  return std::nullopt;
}

Expected<Value> to_value(const Value* v) {
  if (!v) return fail(ErrorKind::MissingArgument);
  return *v;
}

Expected<std::string> to_string(const Value* v) {
  if (!v) return fail(ErrorKind::MissingArgument);
  if (const std::string* s = v->string()) return *s;
  // Undefined prints as nothing here, while to_bool and the number converters refuse it.
  if (v->is_undefined()) return std::string();
  return v->to_display();
}

Expected<std::int64_t> to_i64(const Value* v) { return to_ranged<std::int64_t>(v, "i64"); }
Expected<std::uint64_t> to_u64(const Value* v) { return to_ranged<std::uint64_t>(v, "u64"); }
Expected<std::int32_t> to_i32(const Value* v) { return to_ranged<std::int32_t>(v, "i32"); }
Expected<std::uint32_t> to_u32(const Value* v) { return to_ranged<std::uint32_t>(v, "u32"); }

Expected<double> to_f64(const Value* v) {
  if (!v) return fail(ErrorKind::MissingArgument);
  if (auto f = v->to_f64()) return *f;
  if (v->kind() == Value::Kind::Bool) return v->as_bool() ? 1.0 : 0.0;
  return cannot_convert(*v, "f64");
}

Expected<bool> to_bool(const Value* v) {
  if (!v) return fail(ErrorKind::MissingArgument);
  if (v->is_undefined()) return tl::unexpected(v->undefined_error());
  if (const Error* e = v->error()) return tl::unexpected(*e);
  return v->is_true();
}

Expected<ValueList> to_list(const Value* v) {
  if (!v) return fail(ErrorKind::MissingArgument);
  if (const ValueList* l = v->list()) return *l;
  if (const auto* o = v->object()) {
    // An object that cannot be enumerated yields no items and falls through to the error.
    if (auto items = o->iterate()) return std::move(*items);
  }
  return cannot_convert(*v, "sequence");
}

Expected<ValueMap> to_map(const Value* v) {
  if (!v) return fail(ErrorKind::MissingArgument);
  if (const ValueMap* m = v->map()) return *m;
  return cannot_convert(*v, "map");
}

Expected<std::shared_ptr<Object>> to_object(const Value* v) {
  if (!v) return fail(ErrorKind::MissingArgument);
  if (v->object()) return v->shared_object();
  return cannot_convert(*v, "object");
}

}  // namespace detail
}  // namespace jinja
