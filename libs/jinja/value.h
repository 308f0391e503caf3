#pragma once
// Template values: none, booleans, 64-bit integers (signed, and unsigned
// above the signed range), doubles, strings, lists, insertion-ordered maps,
// host objects, undefined, and error values that fail only where a template
// uses them. Values are cheap to copy: containers and objects are shared and
// never changed once built (a `namespace()` object is the one exception).
//
//   jinja::Value v = jinja::Value::list({1, "a", jinja::Value::none()});
//   v.to_display();  // [1, "a", none]

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "jinja/error.h"

namespace jinja {

class Object;
class Value;
class ValueMap;
class State;
using ValueList = std::vector<Value>;

class Value {
 public:
  enum class Kind : std::uint8_t { Undefined, None, Bool, Int, UInt, Float, String, List, Map, Object, Invalid };

  Value() : i_(0) {}  // undefined
  Value(bool b) : kind_(Kind::Bool), b_(b) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      kind_ = Kind::Int;
      i_ = static_cast<std::int64_t>(i);
    } else if (static_cast<std::uint64_t>(i) <= static_cast<std::uint64_t>(INT64_MAX)) {
      kind_ = Kind::Int;
      i_ = static_cast<std::int64_t>(i);
    } else {
      kind_ = Kind::UInt;
      u_ = static_cast<std::uint64_t>(i);
    }
  }
  Value(double f) : kind_(Kind::Float), f_(f) {}
  Value(std::string&& s);
  Value(const std::string& s) : Value(std::string(s)) {}
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(ValueList list);
  Value(ValueMap map);
  Value(std::shared_ptr<Object> object);

  static Value none() {
    Value v;
    v.kind_ = Kind::None;
    return v;
  }
  static Value undefined() { return Value(); }
  /// An undefined value that remembers what the template looked up (such as
  /// "`regoin`" or "`run.nope`"), so that using it fails naming that.
  static Value undefined_named(std::string what);
  /// Text marked as already escaped (what the filters `escape` and `safe`
  /// return): escaping it again leaves it as it is. Otherwise a plain string.
  static Value safe_string(std::string s) {
    Value v(std::move(s));
    v.i_ = 1;
    return v;
  }
  static Value list(ValueList items) { return Value(std::move(items)); }
  /// A value that fails with `error` wherever a template uses it.
  static Value from_error(Error error);

  Kind kind() const { return kind_; }
  bool is_undefined() const { return kind() == Kind::Undefined; }
  bool is_none() const { return kind() == Kind::None; }
  bool is_number() const { return kind() == Kind::Int || kind() == Kind::UInt || kind() == Kind::Float; }
  bool is_integer() const { return kind() == Kind::Int || kind() == Kind::UInt; }
  bool is_safe() const { return kind() == Kind::String && i_ != 0; }

  // Unchecked: only for a value of that kind.
  bool as_bool() const { return b_; }
  std::int64_t as_int() const { return i_; }
  std::uint64_t as_uint() const { return u_; }
  double as_float() const { return f_; }
  /// Null unless the value is of that kind.
  const std::string* string() const { return payload<const std::string>(Kind::String); }
  const ValueList* list() const { return payload<const ValueList>(Kind::List); }
  const ValueMap* map() const { return payload<const ValueMap>(Kind::Map); }
  Object* object() const { return payload<Object>(Kind::Object); }
  std::shared_ptr<Object> shared_object() const {
    return kind_ == Kind::Object ? std::static_pointer_cast<Object>(heap_) : nullptr;
  }
  const Error* error() const { return payload<const Error>(Kind::Invalid); }
  /// What an undefined value was looked up as; null when not known.
  const std::string* undefined_what() const { return payload<const std::string>(Kind::Undefined); }
  /// The error of using an undefined value: "undefined value", with the
  /// detail "{what} is undefined" when the value knows what it was.
  Error undefined_error() const;

  /// The number as a double (integers converted); nullopt for non-numbers.
  std::optional<double> to_f64() const;
  /// The integer, or an integral double; nullopt otherwise.
  std::optional<std::int64_t> to_i64() const;
  std::optional<__int128> to_i128() const;

  /// What a template prints for the value; fails for undefined, error values
  /// and objects whose printing fails.
  Expected<void> display(std::string& out) const;
  Expected<std::string> to_display() const;
  /// The quoted form used for items inside printed lists and maps.
  void repr(std::string& out) const;
  std::string to_repr() const;
  /// A short type name for messages: "string", "number", "map", ...
  std::string_view type_name() const;
  /// Truth as a template's `if` sees it; callers handle undefined and error values first.
  bool is_true() const;
  /// Number of items of strings (code points), lists, maps and objects with a length.
  std::optional<std::size_t> length() const;

  /// Equality across number kinds (1 == 1.0); containers compare item by item.
  friend bool operator==(const Value& a, const Value& b);
  /// Ordering for comparisons and sorting; nullopt when the kinds can't be ordered.
  friend std::optional<std::strong_ordering> compare(const Value& a, const Value& b);
  /// A total order for sorting mixed values (by kind first).
  friend std::strong_ordering total_order(const Value& a, const Value& b);

 private:
  template <class T>
  T* payload(Kind k) const {
    return kind_ == k ? static_cast<T*>(heap_.get()) : nullptr;
  }

  // A tag, a scalar and one shared payload (strings, lists, maps, objects,
  // errors), so that copying a value never copies text or containers. For
  // strings the scalar is the safe mark.
  Kind kind_ = Kind::Undefined;
  union {
    bool b_;
    std::int64_t i_;
    std::uint64_t u_;
    double f_;
  };
  std::shared_ptr<void> heap_;
};

/// A map that keeps its keys in insertion order; setting a key again keeps
/// its first position.
class ValueMap {
 public:
  using Entry = std::pair<Value, Value>;
  const Value* find(const Value& key) const;
  const Value* find(std::string_view key) const;
  const Value* find(const std::string& key) const { return find(std::string_view(key)); }
  const Value* find(const char* key) const { return find(std::string_view(key)); }
  Value* find_mut(std::string_view key) { return const_cast<Value*>(std::as_const(*this).find(key)); }
  void set(Value key, Value value);
  /// Adds an entry whose key the map doesn't hold (not checked): building
  /// a map from keys known to differ costs no search per key.
  void append(Value key, Value value) { entries_.emplace_back(std::move(key), std::move(value)); }
  void reserve(std::size_t n) { entries_.reserve(n); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

/// The arguments of a call: positional values, then keyword arguments in the
/// order written.
struct Args {
  ValueList positional;
  std::vector<std::pair<std::string, Value>> keyword;
  const Value* find_keyword(std::string_view name) const;
};

/// A value defined by the host. Override what the object supports; the
/// defaults behave like an object without attributes, items or methods.
/// Thread-compatible: the engine only calls the const members.
class Object {
 public:
  /// How the object presents itself: a plain value, like a map (iterating
  /// gives keys) or like a sequence (iterating gives items).
  enum class Shape { Plain, Map, Seq };
  virtual ~Object() = default;
  virtual Shape shape() const { return Shape::Plain; }
  /// `obj.name`: nullopt for no such attribute (undefined); may return an
  /// error value. By default the same as `get_item` with the name.
  virtual std::optional<Value> get_attr(std::string_view name) const;
  /// `obj[key]`: nullopt for no such item.
  virtual std::optional<Value> get_item(const Value& key) const;
  /// `obj.name(args)`. By default fails with ErrorKind::UnknownMethod.
  virtual Expected<Value> call_method(State& state, std::string_view name, const Args& args) const;
  /// `obj(args)`. By default fails: the object is not callable.
  virtual Expected<Value> call(State& state, const Args& args) const;
  /// The items (Seq) or keys (Map) in order; nullopt when not enumerable.
  virtual std::optional<ValueList> iterate() const;
  /// Length; nullopt when the object has none. By default the number of items iterated.
  virtual std::optional<std::size_t> length() const;
  /// Truth; by default true unless the object has a length of 0.
  virtual bool is_true() const;
  /// The printed form. By default: a Seq prints like a list, a Map like a map
  /// (or {} when not enumerable), a Plain object as <object>.
  virtual Expected<void> render(std::string& out) const;
};

/// Rust-style shortest float text: no exponent, ".0" for integral values, "inf", "NaN".
void format_float(double f, std::string& out);
/// The form inside printed lists and maps: as `format_float`, but with an
/// exponent below 1e-4 and from 1e16 on ("1e23", "1.5e-7").
void format_float_repr(double f, std::string& out);

}  // namespace jinja
