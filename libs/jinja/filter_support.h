#pragma once
// What the built-in filters share: code points and case of UTF-8 text, the
// items of a value, attribute paths. Internal to the engine.

#include <string>
#include <string_view>
#include <vector>

#include <utf8proc.h>

#include "jinja/value.h"

namespace jinja {

class Environment;

namespace builtins {

/// Registers the filters on lists (reverse, sum, min, max, slice, groupby,
/// attr, bool, pprint) and on text (split, lines, escape, safe).
void register_list_filters(Environment& env);
void register_text_filters(Environment& env);

template <class F>
std::string map_code_points(const std::string& s, F f) {
  std::string out;
  out.reserve(s.size());
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  bool first = true;
  utf8proc_int32_t prev = -1;
  while (left > 0) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      out += static_cast<char>(*p);
      p += 1;
      left -= 1;
      continue;
    }
    utf8proc_uint8_t buf[4];
    auto len = utf8proc_encode_char(f(cp, prev, first), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    prev = cp;
    first = false;
    p += n;
    left -= n;
  }
  return out;
}

/// Unicode White_Space.
bool is_white(utf8proc_int32_t cp);
std::string upper(const std::string& s);
std::string lower(const std::string& s);
/// The code points of UTF-8 text; a byte that starts no valid sequence counts as one.
std::vector<utf8proc_int32_t> code_points(std::string_view s);
/// Appends code point `cp` as UTF-8.
void append_code_point(utf8proc_int32_t cp, std::string& out);
/// The items a loop over `v` sees: a list's items, a map's keys, a text's
/// characters, an enumerable object's items; none gives no items.
Expected<ValueList> iterate_value(const Value& v);

// The items of a value for filters that only read them: a list's own items
// in place, anything else iterated into a new list.
class Items {
 public:
  explicit Items(const ValueList* borrowed) : borrowed_(borrowed) {}
  explicit Items(ValueList owned) : owned_(std::move(owned)) {}
  const ValueList& list() const { return borrowed_ ? *borrowed_ : owned_; }
  auto begin() const { return list().begin(); }
  auto end() const { return list().end(); }
  std::size_t size() const { return list().size(); }
  bool empty() const { return list().empty(); }
  const Value& front() const { return list().front(); }
  const Value& back() const { return list().back(); }
  const Value& operator[](std::size_t i) const { return list()[i]; }

 private:
  const ValueList* borrowed_ = nullptr;
  ValueList owned_;
};

Expected<Items> items_of(const Value& v);

/// `a.b.c` on a value: the attribute path of selectattr, map, sort and groupby.
Value attr_path(const Value& v, std::string_view path);
/// Text lower-cased unless `case_sensitive`; other values unchanged.
Value fold_case(const Value& v, bool case_sensitive);

}  // namespace builtins
}  // namespace jinja
