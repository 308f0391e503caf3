/*
 * Gives filters their common groundwork: UTF-8 case mapping and decoding, the items a value
 * yields, and lookup by dotted path. Malformed UTF-8 does not stop decoding, whereas iterating an
 * undefined value or one that carries an error fails with that value's own error. items_of builds
 * on iterate_value but borrows an existing list instead of copying it.
 */
#include "jinja/filter_support.h"

#include <charconv>

#include "jinja/limits.h"

namespace jinja::builtins {

bool is_white(utf8proc_int32_t cp) {
  return cp == ' ' || (cp >= 0x09 && cp <= 0x0d) || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

// ASCII text (the usual case) is mapped in one pass over a copy; the first
// other byte sends the whole text through the Unicode tables instead.
std::string upper(const std::string& s) {
  std::string out(s);
  for (char& c : out) {
    // The Unicode pass starts again from `s`, so the letters already changed in `out` are simply
    // discarded.
    if (static_cast<unsigned char>(c) >= 0x80)
      return map_code_points(s, [](utf8proc_int32_t c, utf8proc_int32_t, bool) { return utf8proc_toupper(c); });
    // Lower and upper case ASCII letters lie 32 apart: 'a' is 97 and 'A' is 65.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}
std::string lower(const std::string& s) {
  std::string out(s);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80)
      return map_code_points(s, [](utf8proc_int32_t c, utf8proc_int32_t, bool) { return utf8proc_tolower(c); });
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::vector<utf8proc_int32_t> code_points(std::string_view s) {
  std::vector<utf8proc_int32_t> out;
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(p, left, &cp);
    // A byte that cannot be decoded stands for its own value, so 0xff gives 255. Setting the step
    // to 1 also keeps the loop moving, as utf8proc reports errors as negative lengths.
    if (n <= 0) {
      cp = *p;
      n = 1;
    }
    out.push_back(cp);
    p += n;
    left -= n;
  }
  return out;
}

void append_code_point(utf8proc_int32_t cp, std::string& out) {
  // Four bytes is the longest UTF-8 form of a code point.
  utf8proc_uint8_t buf[4];
  auto len = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
}

Expected<ValueList> iterate_value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Undefined: return tl::unexpected(v.undefined_error());
    case Value::Kind::Invalid: return tl::unexpected(*v.error());
    case Value::Kind::None: return ValueList{};
    case Value::Kind::List: return *v.list();
    case Value::Kind::Map: {
      ValueList keys;
      for (const auto& [k, _] : *v.map()) keys.push_back(k);
      return keys;
    }
    case Value::Kind::String: {
      // Checked before splitting, because each character becomes a separate string value that
      // takes far more room than its bytes.
      if (*v.length() > kMaxListItems) return tl::unexpected(list_too_long());
      ValueList out;
      for (auto cp : code_points(*v.string())) {
        utf8proc_uint8_t buf[4];
        auto len = utf8proc_encode_char(cp, buf);
        out.emplace_back(std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len)));
      }
      return out;
    }
    case Value::Kind::Object:
      // An object that gives no item list falls through to the "not iterable" error.
      if (auto items = v.object()->iterate()) return std::move(*items);
      [[fallthrough]];
    default: return fail(ErrorKind::InvalidOperation, std::string(v.type_name()) + " is not iterable");
  }
}

Expected<Items> items_of(const Value& v) {
  // The result points into the list of `v`, so `v` must outlive it; in the other cases the result
  // owns its items.
  if (const ValueList* l = v.list()) return Items(l);
  auto items = iterate_value(v);
  if (!items) return tl::unexpected(items.error());
  return Items(std::move(*items));
}

// `a.b.c` on a value: the attribute path of selectattr, map and sort.
Value attr_path(const Value& v, std::string_view path) {
  // Follows one part per round, so "a.0.b" reads key a of a map, item 0 of the list found there,
  // then b of that item. A part that finds nothing leaves a default Value, and an empty path
  // returns `v` itself.
  Value cur = v;
  while (!path.empty()) {
    auto dot = path.find('.');
    // When no dot is left, `dot` is npos and the part is the whole rest.
    std::string_view part = path.substr(0, dot);
    Value next;
    if (const ValueMap* m = cur.map()) {
      if (const Value* x = m->find(part)) next = *x;
    } else if (const ValueList* l = cur.list()) {
      std::size_t i;
      // Text that does not start with a digit, a negative number or an index past the end finds
      // nothing.
      if (std::from_chars(part.data(), part.data() + part.size(), i).ec == std::errc() && i < l->size()) next = (*l)[i];
    } else if (const auto* o = cur.object()) {
      if (auto x = o->get_attr(part)) next = *x;
    }
    cur = std::move(next);
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  return cur;
}

Value fold_case(const Value& v, bool case_sensitive) {
  if (!case_sensitive && v.string()) return Value(lower(*v.string()));
  return v;
}

}  // namespace jinja::builtins
