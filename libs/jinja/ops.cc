#include "jinja/ops.h"

#include <cmath>

#include "jinja/limits.h"

namespace jinja::ops {
namespace {

using ast::BinOp;

const char* op_text(BinOp op) {
  switch (op) {
    case BinOp::Add: return "+";
    case BinOp::Sub: return "-";
    case BinOp::Mul: return "*";
    case BinOp::Div: return "/";
    case BinOp::FloorDiv: return "//";
    case BinOp::Rem: return "%";
    case BinOp::Pow: return "**";
    case BinOp::Concat: return "~";
    case BinOp::Eq: return "==";
    case BinOp::Ne: return "!=";
    case BinOp::Lt: return "<";
    case BinOp::Le: return "<=";
    case BinOp::Gt: return ">";
    case BinOp::Ge: return ">=";
    case BinOp::In: return "in";
    case BinOp::NotIn: return "not in";
  }
  return "?";
}

tl::unexpected<Error> unsupported(BinOp op, const Value& a, const Value& b) {
  return fail(ErrorKind::InvalidOperation, "tried to use " + std::string(op_text(op)) + " operator on unsupported types " +
                                               std::string(a.type_name()) + " and " + std::string(b.type_name()));
}

tl::unexpected<Error> cannot_calculate(BinOp op, const Value& a, const Value& b) {
  return fail(ErrorKind::InvalidOperation,
              "unable to calculate " + a.to_repr() + " " + op_text(op) + " " + b.to_repr());
}

// Booleans take part in arithmetic as 0 and 1.
std::optional<Value> as_number(const Value& v) {
  if (v.kind() == Value::Kind::Bool) return Value(static_cast<std::int64_t>(v.as_bool()));
  if (v.is_number()) return v;
  return std::nullopt;
}

double div_euclid(double a, double b) {
  double q = std::trunc(a / b);
  if (std::fmod(a, b) < 0.0) return b > 0.0 ? q - 1.0 : q + 1.0;
  return q;
}

Expected<Value> arithmetic(BinOp op, const Value& a, const Value& b) {
  auto x = as_number(a), y = as_number(b);
  if (!x || !y) return unsupported(op, a, b);
  if (op == BinOp::Div) return Value(*x->to_f64() / *y->to_f64());
  if (x->is_integer() && y->is_integer()) {
    __int128 i = *x->to_i128(), j = *y->to_i128();
    switch (op) {
      case BinOp::Add: return int_value(i + j, "+");
      case BinOp::Sub: return int_value(i - j, "-");
      case BinOp::Mul: {
        __int128 r;
        if (__builtin_mul_overflow(i, j, &r)) return cannot_calculate(op, a, b);
        return int_value(r, "*");
      }
      case BinOp::FloorDiv:
      case BinOp::Rem: {
        if (j == 0) return cannot_calculate(op, a, b);
        __int128 q = i / j, r = i % j;
        if (r < 0) {
          r += j < 0 ? -j : j;
          q += j < 0 ? 1 : -1;
        }
        return int_value(op == BinOp::Rem ? r : q, op_text(op));
      }
      case BinOp::Pow: {
        if (j < 0) return cannot_calculate(op, a, b);
        __int128 r = 1, base = i;
        for (__int128 e = j; e > 0; --e) {
          if (__builtin_mul_overflow(r, base, &r) || r > (__int128)UINT64_MAX || r < (__int128)INT64_MIN)
            return cannot_calculate(op, a, b);
          if (base == 0 || base == 1) break;
        }
        if (base == -1) r = (j % 2 == 0) ? 1 : -1;
        return int_value(r, "**");
      }
      default: break;
    }
  }
  double f = *x->to_f64(), g = *y->to_f64();
  switch (op) {
    case BinOp::Add: return Value(f + g);
    case BinOp::Sub: return Value(f - g);
    case BinOp::Mul: return Value(f * g);
    case BinOp::FloorDiv: return Value(div_euclid(f, g));
    case BinOp::Rem: return Value(std::fmod(f, g));
    case BinOp::Pow: return Value(std::pow(f, g));
    default: return unsupported(op, a, b);
  }
}

}  // namespace

Expected<Value> int_value(__int128 v, std::string_view what) {
  if (v >= INT64_MIN && v <= INT64_MAX) return Value(static_cast<std::int64_t>(v));
  if (v > 0 && v <= static_cast<__int128>(UINT64_MAX)) return Value(static_cast<std::uint64_t>(v));
  return fail(ErrorKind::InvalidOperation, "integer overflow in " + std::string(what));
}

Expected<Value> negate(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int:
    case Value::Kind::UInt: return int_value(-*v.to_i128(), "-");
    case Value::Kind::Float: return Value(-v.as_float());
    case Value::Kind::Invalid: return tl::unexpected(*v.error());
    default: return fail(ErrorKind::InvalidOperation);
  }
}

Expected<bool> contains(const Value& haystack, const Value& needle) {
  switch (haystack.kind()) {
    case Value::Kind::Undefined: return tl::unexpected(haystack.undefined_error());
    case Value::Kind::Invalid: return tl::unexpected(*haystack.error());
    case Value::Kind::String: {
      const std::string* s = needle.string();
      return s && haystack.string()->find(*s) != std::string::npos;
    }
    case Value::Kind::List:
      for (const auto& item : *haystack.list())
        if (item == needle) return true;
      return false;
    case Value::Kind::Map: return haystack.map()->find(needle) != nullptr;
    case Value::Kind::Object: {
      const Object* obj = haystack.object();
      if (obj->shape() == Object::Shape::Map) {
        if (auto v = obj->get_item(needle)) return !v->is_undefined();
        return false;
      }
      if (auto items = obj->iterate()) {
        for (const auto& item : *items)
          if (item == needle) return true;
      }
      return false;
    }
    default:
      return fail(ErrorKind::InvalidOperation,
                  "cannot perform a containment check on this value");
  }
}

Expected<Value> binary(BinOp op, const Value& a, const Value& b) {
  // Counters and offsets: two signed integers that stay in range.
  if (a.kind() == Value::Kind::Int && b.kind() == Value::Kind::Int && (op == BinOp::Add || op == BinOp::Sub)) {
    std::int64_t r;
    if (!(op == BinOp::Add ? __builtin_add_overflow(a.as_int(), b.as_int(), &r)
                           : __builtin_sub_overflow(a.as_int(), b.as_int(), &r)))
      return Value(r);
  }
  switch (op) {
    case BinOp::Eq: return Value(a == b);
    case BinOp::Ne: return Value(!(a == b));
    case BinOp::Lt: return Value(total_order(a, b) < 0);
    case BinOp::Le: return Value(total_order(a, b) <= 0);
    case BinOp::Gt: return Value(total_order(a, b) > 0);
    case BinOp::Ge: return Value(total_order(a, b) >= 0);
    case BinOp::In:
    case BinOp::NotIn: {
      auto r = contains(b, a);
      if (!r) return tl::unexpected(r.error());
      return Value(op == BinOp::In ? *r : !*r);
    }
    case BinOp::Concat: {
      // Concatenation prints both sides; undefined prints as nothing here.
      std::string out;
      for (const Value* v : {&a, &b}) {
        if (v->is_undefined()) continue;
        if (auto ok = v->display(out); !ok) return tl::unexpected(ok.error());
        if (out.size() > kMaxStringBytes) return tl::unexpected(string_too_long());
      }
      return Value(std::move(out));
    }
    default: break;
  }
  if (a.error()) return tl::unexpected(*a.error());
  if (b.error()) return tl::unexpected(*b.error());
  if (op == BinOp::Add) {
    if (a.string() && b.string()) {
      if (a.string()->size() + b.string()->size() > kMaxStringBytes) return tl::unexpected(string_too_long());
      return Value(*a.string() + *b.string());
    }
    if (a.list() && b.list()) {
      if (a.list()->size() + b.list()->size() > kMaxListItems) return tl::unexpected(list_too_long());
      ValueList items = *a.list();
      items.insert(items.end(), b.list()->begin(), b.list()->end());
      return Value(std::move(items));
    }
  }
  if (op == BinOp::Mul && (a.string() || a.list() || b.string() || b.list())) {
    const Value& seq = (a.string() || a.list()) ? a : b;
    const Value& count = (a.string() || a.list()) ? b : a;
    if (!count.is_integer()) {
      if (seq.string()) return fail(ErrorKind::InvalidOperation, "strings can only be multiplied with integers");
      return unsupported(op, a, b);
    }
    auto n = count.to_i128().value_or(0);
    if (n < 0) n = 0;
    std::size_t unit = seq.string() ? seq.string()->size() : seq.list()->size();
    if (unit != 0 && n > static_cast<__int128>((seq.string() ? kMaxStringBytes : kMaxListItems) / unit))
      return tl::unexpected(seq.string() ? string_too_long() : list_too_long());
    if (seq.string()) {
      std::string out;
      for (__int128 i = 0; i < n; ++i) out += *seq.string();
      return Value(std::move(out));
    }
    ValueList out;
    for (__int128 i = 0; i < n; ++i) out.insert(out.end(), seq.list()->begin(), seq.list()->end());
    return Value(std::move(out));
  }
  return arithmetic(op, a, b);
}

}  // namespace jinja::ops
