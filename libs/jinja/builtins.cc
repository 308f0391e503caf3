/*
 * Supplies built-in filters, tests and global functions and registers them by name in an
 * Environment, starting from register_all. Each is a lambda with typed parameters, so its
 * arguments are converted and checked before the body runs, and failures travel back as Expected
 * errors. `map` and the select and reject filters find other filters or tests by name through the
 * State when they run. Several operations that can inflate a small input, such as `replace`,
 * `join`, `indent`, `batch` and `tojson`, check their size against kMaxStringBytes or
 * kMaxListItems along the way.
 */
#include "jinja/builtins.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <utf8proc.h>

#include "jinja/environment.h"
#include "jinja/filter_support.h"
#include "jinja/limits.h"
#include "jinja/ops.h"
#include "jinja/render.h"

namespace jinja::builtins {

// A missing name gives nullopt and not an undefined Value, so a caller can tell it from a stored
// undefined one.
std::optional<Value> Namespace::get_attr(std::string_view name) const {
  if (const Value* v = values_.find(name)) return *v;
  return std::nullopt;
}

std::optional<Value> Namespace::get_item(const Value& key) const {
  if (const Value* v = values_.find(key)) return *v;
  return std::nullopt;
}

// Yields the keys alone, in the order of the map; values have to be fetched through get_item.
std::optional<ValueList> Namespace::iterate() const {
  ValueList keys;
  for (const auto& [k, v] : values_) keys.push_back(k);
  return keys;
}

namespace {

// ---- text helpers ----

bool is_alnum(utf8proc_int32_t cp) {
  // utf8proc numbers the letter categories Lu to Lo consecutively, and likewise the number
  // categories Nd to No, so two range checks are enough. Combining marks lie between the two
  // ranges and do not count.
  auto cat = utf8proc_category(cp);
  return (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
         (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO);
}

// The cast matters where char is signed: a byte of 0x80 or more would be negative there and pass
// the comparison. An empty string counts as ASCII.
bool is_ascii(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Works on code points, so a multi-byte character is stripped whole or not at all. `chars` is a
// set and not a prefix: trimming "xyax" with "xy" leaves "a". Without it white space is stripped.
std::string trim(const std::string& s, const std::optional<std::string>& chars) {
  auto cps = code_points(s);
  std::vector<utf8proc_int32_t> strip_set;
  if (chars) strip_set = code_points(*chars);
  auto strip = [&](utf8proc_int32_t c) {
    return chars ? std::find(strip_set.begin(), strip_set.end(), c) != strip_set.end() : is_white(c);
  };
  // The kept text is the half-open range from b to e. The second loop stops at b, so a text made
  // up wholly of stripped characters ends with b == e and gives an empty result.
  std::size_t b = 0, e = cps.size();
  while (b < e && strip(cps[b])) ++b;
  while (e > b && strip(cps[e - 1])) --e;
  std::string out;
  for (std::size_t i = b; i < e; ++i) {
    // Four bytes hold the longest UTF-8 sequence.
    utf8proc_uint8_t buf[4];
    auto len = utf8proc_encode_char(cps[i], buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  }
  return out;
}

Expected<bool> apply_test(State& state, const std::string& name, const Value& v, const ValueList& extra) {
  // Looked up on every call, so select_impl reports an unknown test only once there is an item to
  // apply it to.
  const Function* t = state.env().test(name);
  if (!t) return fail(ErrorKind::UnknownTest, "test " + name + " is unknown");
  Args args;
  // The tested value goes first and the extra arguments follow, the order in which a test's
  // parameters read them.
  args.positional.push_back(v);
  args.positional.insert(args.positional.end(), extra.begin(), extra.end());
  auto r = (*t)(state, args);
  if (!r) return tl::unexpected(r.error());
  return r->is_true();
}

// Backs select, reject, selectattr and rejectattr. Arguments are peeled off the front: the
// attribute when `by_attr` is set, then the test name, and what remains goes to the test.
// selectattr("age", "gt", 18) gives attr "age", test "gt" and args {18}. Without a test name the
// truth of the subject decides.
Expected<Value> select_impl(State& state, const Value& seq, const Rest& rest, bool by_attr, bool keep) {
  auto items = items_of(seq);
  if (!items) return tl::unexpected(items.error());
  ValueList args = rest.values;
  std::optional<std::string> attr;
  if (by_attr) {
    if (args.empty()) return fail(ErrorKind::MissingArgument);
    auto s = args.front().to_display();
    if (!s) return tl::unexpected(s.error());
    attr = *s;
    args.erase(args.begin());
  }
  std::optional<std::string> test;
  if (!args.empty()) {
    auto s = args.front().to_display();
    if (!s) return tl::unexpected(s.error());
    test = *s;
    args.erase(args.begin());
  }
  ValueList out;
  for (const auto& item : *items) {
    // Only the test looks at the attribute; the item itself is what goes into the result.
    Value subject = attr ? attr_path(item, *attr) : item;
    bool ok;
    if (test) {
      auto r = apply_test(state, *test, subject, args);
      if (!r) return tl::unexpected(r.error());
      ok = *r;
    } else {
      ok = subject.is_true();
    }
    if (ok == keep) out.push_back(item);
  }
  return Value(std::move(out));
}

// Appends the quoted text to `out`. Bytes of 0x80 and above are copied unchanged, so UTF-8 text
// stays UTF-8.
void json_string(const std::string& s, std::string& out) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      // Escaped so that the text is also safe inside HTML and SQL string literals.
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\'': out += "\\u0027"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Appends to `out` and calls itself for nested values, with `level` as the depth of the current
// one. On an error `out` keeps what was written so far. An absent `indent` gives a single line,
// while an indent of 0 still breaks lines. With indent 2, a list holding 1 becomes a bracket, a
// break, two spaces, the 1, a break and the closing bracket.
Expected<void> to_json(const Value& v, std::string& out, std::optional<std::size_t> indent, std::size_t level) {
  // False when the indentation would make the text too long.
  auto newline = [&](std::size_t lvl) {
    if (!indent) return true;
    // Tested before appending, since the indentation grows with both the width and the depth, and
    // a single line of it may already exceed the limit.
    if (out.size() + *indent * lvl > kMaxStringBytes) return false;
    out += '\n';
    out.append(*indent * lvl, ' ');
    return true;
  };
  switch (v.kind()) {
    case Value::Kind::Undefined:
    case Value::Kind::None: out += "null"; return {};
    case Value::Kind::Invalid: return tl::unexpected(*v.error());
    case Value::Kind::Bool:
    case Value::Kind::Int:
    case Value::Kind::UInt: return v.display(out);
    case Value::Kind::Float: {
      double f = v.as_float();
      // JSON has no notation for NaN or infinity, so null takes their place.
      if (!std::isfinite(f)) {
        out += "null";
        return {};
      }
      format_float_repr(f, out);  // JSON numbers: 1e23 rather than 24 digits
      return {};
    }
    case Value::Kind::String: json_string(*v.string(), out); return {};
    case Value::Kind::Map:
    case Value::Kind::List:
    case Value::Kind::Object: {
      // An object of Map shape is written like a map; other objects that can be iterated become
      // lists.
      bool is_map = v.map() || (v.object() && v.object()->shape() == Object::Shape::Map);
      ValueList items;
      ValueMap map;
      if (v.map()) {
        map = *v.map();
      } else if (v.list()) {
        items = *v.list();
      } else if (auto it = v.object()->iterate()) {
        // For a map-shaped object the iteration gives keys, and each value is fetched separately.
        // A key without a value is stored as undefined, which is then written as null.
        if (is_map) {
          for (auto& k : *it) {
            auto x = v.object()->get_item(k);
            map.set(k, x ? *x : Value());
          }
        } else {
          items = std::move(*it);
        }
      } else {
        // An object that cannot be iterated is written as a JSON string of its printed form.
        std::string text;
        if (auto ok = v.display(text); !ok) return ok;
        json_string(text, out);
        return {};
      }
      std::size_t n = is_map ? map.size() : items.size();
      out += is_map ? '{' : '[';
      // Returning here keeps an empty container on one line, even when an indent was asked for.
      if (n == 0) {
        out += is_map ? '}' : ']';
        return {};
      }
      std::size_t i = 0;
      // Writes one entry: a comma unless it is the first, the line break, the key for maps, then
      // the value one level deeper. `key` is null for list items.
      auto each = [&](const Value* key, const Value& item) -> Expected<void> {
        if (out.size() > kMaxStringBytes) return tl::unexpected(string_too_long());
        if (i++ > 0) out += ',';
        if (!newline(level + 1)) return tl::unexpected(string_too_long());
        if (key) {
          // JSON keys have to be strings, so the key 1 is written as "1".
          auto k = key->to_display();
          if (!k) return tl::unexpected(k.error());
          json_string(*k, out);
          out += indent ? ": " : ":";
        }
        return to_json(item, out, indent, level + 1);
      };
      if (is_map) {
        for (const auto& [k, x] : map)
          if (auto ok = each(&k, x); !ok) return ok;
      } else {
        for (const auto& x : items)
          if (auto ok = each(nullptr, x); !ok) return ok;
      }
      if (!newline(level)) return tl::unexpected(string_too_long());
      out += is_map ? '}' : ']';
      return {};
    }
  }
  return {};
}

// A float truncated toward zero as an integer, or an error naming `shown`
// (the value as written) when no 64-bit integer holds it: a silently wrong
// number would end up in the generated SQL.
Expected<Value> float_to_int(double f, std::string_view shown) {
  const double t = std::trunc(f);
  if (std::isnan(t)) return fail(ErrorKind::InvalidOperation, "cannot convert " + std::string(shown) + " to an integer");
  // The bounds are -2^63 and 2^64, both exact as doubles. The lower one is itself a valid integer
  // and passes, the upper one is not and fails. Infinity is caught here too.
  if (t < -9223372036854775808.0 || t >= 18446744073709551616.0)
    return fail(ErrorKind::InvalidOperation, "cannot convert " + std::string(shown) + " to an integer: out of range");
  // Values below 2^63 become signed and the rest unsigned. The split has to come before the casts,
  // because casting a double outside the target's range is undefined.
  if (t < 9223372036854775808.0) return Value(static_cast<std::int64_t>(t));
  return Value(static_cast<std::uint64_t>(t));
}

// Tries signed, then unsigned, then floating point. Whole numbers thus stay exact where a double
// would round them beyond 2^53: "18446744073709551615" overflows the first attempt and fits the
// second. "3.7" stops both at the point, is read as a double and truncated to 3.
Expected<Value> parse_number(const std::string& text, bool as_float) {
  const std::string& s = text;
  const char* end_of_text = s.data() + s.size();
  if (!as_float) {
    std::int64_t i;
    // Success alone is not enough: from_chars also succeeds on the "12" of "12abc", so the whole
    // text must have been consumed.
    if (auto [p, ec] = std::from_chars(s.data(), end_of_text, i); ec == std::errc() && p == end_of_text) return Value(i);
    std::uint64_t u;
    if (auto [p, ec] = std::from_chars(s.data(), end_of_text, u); ec == std::errc() && p == end_of_text) return Value(u);
  }
  char* end = nullptr;
  // strtod accepts forms from_chars refuses, so " 12", "+5" and "1e3" become integers by this
  // route.
  double f = std::strtod(s.c_str(), &end);
  // Empty text needs its own check, because strtod then leaves `end` at the start, which is also
  // the end of the text.
  if (s.empty() || end != s.c_str() + s.size()) return fail(ErrorKind::InvalidOperation, "invalid float literal");
  if (as_float) return Value(f);
  return float_to_int(f, Value(text).to_repr());
}

void register_filters(Environment& env) {
  auto default_filter = [](const Value& v, std::optional<Value> def, std::optional<bool> boolean) {
    // An undefined value is replaced in any case; with `boolean` true, values that count as false,
    // such as 0, are replaced too. A none passed as the default counts as not given, because the
    // parameter is optional.
    bool use_default = v.is_undefined() || (boolean.value_or(false) && !v.is_true());
    if (use_default) return def ? *def : Value("");
    return v;
  };
  env.add_filter("default", default_filter);
  env.add_filter("d", default_filter);

  env.add_filter("upper", [](const std::string& s) { return upper(s); });
  env.add_filter("lower", [](const std::string& s) { return lower(s); });
  env.add_filter("title", [](const std::string& s) {
    // True at the beginning and after every character that is neither letter nor digit; the next
    // letter is then raised and the others lowered. "o'neil x2y" becomes "O'Neil X2y": the digit
    // does not start a new word.
    bool start = true;
    // ASCII text is changed byte by byte, which spares it the decoding and encoding of the general
    // path below.
    if (is_ascii(s)) {
      std::string out(s);
      for (char& c : out) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        else if (!start && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        start = !alnum;
      }
      return out;
    }
    // `start` is captured by reference and carries over from one character to the next, so the
    // rule depends on the characters being visited in order.
    return map_code_points(s, [&](utf8proc_int32_t c, utf8proc_int32_t, bool) {
      utf8proc_int32_t r = start ? utf8proc_toupper(c) : utf8proc_tolower(c);
      start = !is_alnum(c);
      return r;
    });
  });
  env.add_filter("capitalize", [](const std::string& s) {
    if (is_ascii(s)) {
      std::string out(s);
      for (std::size_t i = 0; i < out.size(); ++i) {
        // The first letter is raised and all later ones lowered, so "hELLO wORLD" becomes "Hello
        // world". Only position 0 matters: when it holds a digit, no letter is raised.
        char& c = out[i];
        if (i == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        else if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      }
      return out;
    }
    return map_code_points(s, [](utf8proc_int32_t c, utf8proc_int32_t, bool first) {
      return first ? utf8proc_toupper(c) : utf8proc_tolower(c);
    });
  });
  env.add_filter("replace", [](const std::string& s, const std::string& from,
                                const std::string& to) -> Expected<Value> {
    std::string out;
    std::int64_t left = -1;
    // Start of the text not yet copied. Each round copies the part before the match, adds the
    // replacement and moves past the match, so inserted text is not searched again: "aaa" with
    // "aa" replaced by "b" gives "ba".
    std::size_t pos = 0;
    if (from.empty()) {
      // Like Python: the replacement goes between every character.
      auto chars = iterate_value(Value(s));
      // The replacement also goes before the first and after the last character: "ab" with "-"
      // gives "-a-b-".
      out += to;
      for (const auto& c : *chars) {
        out += *c.string();
        if (left != 0) out += to;
        if (out.size() > kMaxStringBytes) return tl::unexpected(string_too_long());
      }
      return Value(std::move(out));
    }
    while (left != 0) {
      auto at = s.find(from, pos);
      if (at == std::string::npos) break;
      out.append(s, pos, at - pos);
      out += to;
      // Checked in every round, because a short pattern with a long replacement can multiply the
      // size of the text.
      if (out.size() > kMaxStringBytes) return tl::unexpected(string_too_long());
      pos = at + from.size();
      if (left > 0) --left;
    }
    out.append(s, pos);
    return Value(std::move(out));
  });
  env.add_filter("trim", [](const std::string& s, std::optional<std::string> chars) { return trim(s, chars); });
  auto length = [](const Value& v) -> Expected<Value> {
    if (auto n = v.length()) return Value(*n);
    return fail(ErrorKind::InvalidOperation,
                "cannot calculate length of value of type " + std::string(v.type_name()));
  };
  env.add_filter("length", length);
  env.add_filter("count", length);
  env.add_filter("first", [](const Value& v) -> Expected<Value> {
    auto items = items_of(v);
    if (!items) return tl::unexpected(items.error());
    // An empty input gives an undefined value and no error, so a following `default` filter can
    // supply something else.
    return items->empty() ? Value() : items->front();
  });
  env.add_filter("last", [](const Value& v) -> Expected<Value> {
    auto items = items_of(v);
    if (!items) return tl::unexpected(items.error());
    return items->empty() ? Value() : items->back();
  });
  env.add_filter("list", [](const Value& v) -> Expected<Value> {
    auto items = iterate_value(v);
    if (!items) return tl::unexpected(items.error());
    return Value(std::move(*items));
  });
  env.add_filter("int", [](const Value& v) -> Expected<Value> {
    // Integers pass unchanged, floats are truncated toward zero, and text goes through
    // parse_number. None, lists and maps end in the default branch with an error that names their
    // type.
    switch (v.kind()) {
      case Value::Kind::Bool: return Value(static_cast<std::int64_t>(v.as_bool()));
      case Value::Kind::Int:
      case Value::Kind::UInt: return v;
      case Value::Kind::Float: return float_to_int(v.as_float(), v.to_repr());
      case Value::Kind::String: return parse_number(*v.string(), false);
      case Value::Kind::Undefined: return tl::unexpected(v.undefined_error());
      default: return fail(ErrorKind::InvalidOperation, "cannot convert " + std::string(v.type_name()) + " to integer");
    }
  });
  env.add_filter("float", [](const Value& v) -> Expected<Value> {
    switch (v.kind()) {
      case Value::Kind::Bool: return Value(v.as_bool() ? 1.0 : 0.0);
      case Value::Kind::Int:
      case Value::Kind::UInt:
      // Integers beyond 2^53 may be rounded here, since a double cannot hold them all.
      case Value::Kind::Float: return Value(*v.to_f64());
      case Value::Kind::String: return parse_number(*v.string(), true);
      case Value::Kind::Undefined: return tl::unexpected(v.undefined_error());
      default: return fail(ErrorKind::InvalidOperation, "cannot convert " + std::string(v.type_name()) + " to float");
    }
  });
  // The parameter conversion does the work: `s` is already the printed form of whatever value came
  // in.
  env.add_filter("string", [](const std::string& s) { return s; });
  env.add_filter("round", [](const Value& v, std::optional<std::int32_t> precision) -> Expected<Value> {
    // Integers come back untouched, so a precision, even a negative one, affects only other
    // numbers.
    if (v.is_integer()) return v;
    auto f = v.to_f64();
    if (!f) return fail(ErrorKind::InvalidOperation, "cannot round value of type " + std::string(v.type_name()));
    // Scales, rounds and scales back: 2.346 with precision 2 becomes 234.6, then 235, then 2.35.
    // std::round takes halves away from zero, so 2.5 gives 3 and -2.5 gives -3.
    double scale = std::pow(10.0, precision.value_or(0));
    return Value(std::round(*f * scale) / scale);
  });
  env.add_filter("abs", [](const Value& v) -> Expected<Value> {
    if (v.is_integer()) {
      // Negated in 128 bits, because the absolute value of -2^63 does not fit a signed 64-bit
      // integer.
      __int128 i = *v.to_i128();
      return ops::int_value(i < 0 ? -i : i, "abs");
    }
    if (auto f = v.to_f64()) return Value(std::fabs(*f));
    return fail(ErrorKind::InvalidOperation, "cannot get absolute value of " + std::string(v.type_name()));
  });
  env.add_filter("join", [](const Value& v, std::optional<std::string> sep) -> Expected<Value> {
    if (v.is_undefined() || v.is_none()) return Value("");
    auto items = items_of(v);
    if (!items) return tl::unexpected(items.error());
    // There is one separator fewer than items, and the check for an empty list keeps that
    // subtraction from wrapping around. Joining "a", "bc" and "d" with ", " reserves 4 + 4 = 8
    // bytes. Items that are not strings add nothing to the estimate, and the string grows for
    // them.
    std::string out;
    // Strings (the usual items) give the exact size up front.
    std::size_t size = sep && !items->empty() ? sep->size() * (items->size() - 1) : 0;
    for (const Value& x : *items)
      if (const std::string* text = x.string()) size += text->size();
    out.reserve(size);
    for (std::size_t i = 0; i < items->size(); ++i) {
      if (i > 0 && sep) out += *sep;
      // Each item prints straight into `out`, without a temporary string.
      if (auto ok = (*items)[i].display(out); !ok) return tl::unexpected(ok.error());
      if (out.size() > kMaxStringBytes) return tl::unexpected(string_too_long());
    }
    return Value(std::move(out));
  });
  env.add_filter("sort", [](const Value& v, Kw<"reverse", std::optional<bool>> reverse,
                            Kw<"case_sensitive", std::optional<bool>> case_sensitive,
                            Kw<"attribute", std::optional<std::string>> attribute) -> Expected<Value> {
    auto items = iterate_value(v);
    if (!items) return tl::unexpected(items.error());
    bool cs = case_sensitive->value_or(false);
    // One star reaches the optional inside the Kw, the second the text inside the optional.
    // Without an attribute the item itself is the key. Keys are computed anew for every
    // comparison.
    auto key = [&](const Value& x) { return fold_case(*attribute ? attr_path(x, **attribute) : x, cs); };
    // Reversing flips the comparison and not the finished list, so items with equal keys keep
    // their input order in both directions.
    std::stable_sort(items->begin(), items->end(), [&](const Value& a, const Value& b) {
      auto c = total_order(key(a), key(b));
      return reverse->value_or(false) ? c > 0 : c < 0;
    });
    return Value(std::move(*items));
  });
  env.add_filter("unique", [](const Value& v, Kw<"case_sensitive", std::optional<bool>> case_sensitive,
                              Kw<"attribute", std::optional<std::string>> attribute) -> Expected<Value> {
    auto items = iterate_value(v);
    if (!items) return tl::unexpected(items.error());
    bool cs = case_sensitive->value_or(false);
    // `seen` holds the folded keys and `out` the items as given, so the first of several equal
    // items survives in its own spelling. Each key is searched for among all distinct ones so far,
    // which makes long lists of distinct items slow.
    ValueList out, seen;
    for (const auto& x : *items) {
      Value k = fold_case(*attribute ? attr_path(x, **attribute) : x, cs);
      if (std::find(seen.begin(), seen.end(), k) != seen.end()) continue;
      seen.push_back(std::move(k));
      out.push_back(x);
    }
    return Value(std::move(out));
  });
  env.add_filter("map", [](State& state, const Value& v, const Rest& rest, const Kwargs& kw) -> Expected<Value> {
    auto items = items_of(v);
    if (!items) return tl::unexpected(items.error());
    ValueList out;
    out.reserve(items->size());
    // With the `attribute` keyword the filter picks that attribute from each item and ignores
    // positional arguments. Otherwise the first of these names a filter to apply, so map("round",
    // 2) calls round with each item and 2.
    if (const Value* attr = kw.find("attribute")) {
      auto path = attr->to_display();
      if (!path) return tl::unexpected(path.error());
      const Value* def = kw.find("default");
      for (const auto& x : *items) {
        Value y = attr_path(x, *path);
        // The default replaces only undefined results; an attribute that is present but none stays
        // none.
        out.push_back(y.is_undefined() && def ? *def : y);
      }
      return Value(std::move(out));
    }
    if (rest.values.empty()) return fail(ErrorKind::MissingArgument);
    auto name = rest.values.front().to_display();
    if (!name) return tl::unexpected(name.error());
    // Found once ahead of the loop, so an unknown filter is an error even for an empty list.
    const Function* f = state.env().filter(*name);
    if (!f) return fail(ErrorKind::UnknownFilter, "filter " + *name + " is unknown");
    Args args;
    // Keywords are the same for every item, so they are set once and only the positional values
    // are rebuilt in the loop.
    args.keyword = kw.values;
    for (const auto& x : *items) {
      args.positional.clear();
      args.positional.push_back(x);
      // Skips the first value, which is the name of the filter.
      args.positional.insert(args.positional.end(), rest.values.begin() + 1, rest.values.end());
      auto y = (*f)(state, args);
      if (!y) return y;
      out.push_back(std::move(*y));
    }
    return Value(std::move(out));
  });
  // The two flags are `by_attr` and `keep`: the reject filters run the same selection but keep the
  // items that fail it.
  env.add_filter("select", [](State& s, const Value& v, const Rest& r) { return select_impl(s, v, r, false, true); });
  env.add_filter("reject", [](State& s, const Value& v, const Rest& r) { return select_impl(s, v, r, false, false); });
  env.add_filter("selectattr", [](State& s, const Value& v, const Rest& r) { return select_impl(s, v, r, true, true); });
  env.add_filter("rejectattr", [](State& s, const Value& v, const Rest& r) { return select_impl(s, v, r, true, false); });
  env.add_filter("items", [](const Value& v) -> Expected<Value> {
    ValueList out;
    if (const ValueMap* m = v.map()) {
      out.reserve(m->size());
      for (const auto& [k, x] : *m) out.push_back(Value(ValueList{k, x}));
      return Value(std::move(out));
    }
    if (const auto* o = v.object(); o && o->shape() == Object::Shape::Map) {
      // A map-shaped object that yields no iteration is treated as having no entries.
      for (const auto& k : o->iterate().value_or(ValueList{})) {
        auto x = o->get_item(k);
        out.push_back(Value(ValueList{k, x ? *x : Value()}));
      }
      return Value(std::move(out));
    }
    if (v.is_undefined()) return tl::unexpected(v.undefined_error());
    return fail(ErrorKind::InvalidOperation, "cannot convert value to list");
  });
  env.add_filter("dictsort", [](const Value& v, Kw<"case_sensitive", std::optional<bool>> case_sensitive,
                                Kw<"by", std::optional<std::string>> by,
                                Kw<"reverse", std::optional<bool>> reverse) -> Expected<Value> {
    // Takes a ValueMap only; an object of Map shape gets the error below, although `items` accepts
    // it.
    const ValueMap* m = v.map();
    if (!m) {
      if (v.is_undefined()) return tl::unexpected(v.undefined_error());
      return fail(ErrorKind::InvalidOperation, "cannot convert value into pair list");
    }
    // Sorting is by key unless "value" is given; any other word is an error and not silently taken
    // as "key".
    bool by_value = by->value_or("key") == "value";
    if (!by_value && by->value_or("key") != "key")
      return fail(ErrorKind::InvalidOperation, "invalid value for sorting (by)");
    bool cs = case_sensitive->value_or(false);
    ValueList pairs;
    for (const auto& [k, x] : *m) pairs.push_back(Value(ValueList{k, x}));
    std::stable_sort(pairs.begin(), pairs.end(), [&](const Value& a, const Value& b) {
      // Each pair is a two-item list, with the key at 0 and the value at 1.
      std::size_t i = by_value ? 1 : 0;
      auto c = total_order(fold_case((*a.list())[i], cs), fold_case((*b.list())[i], cs));
      return reverse->value_or(false) ? c > 0 : c < 0;
    });
    return Value(std::move(pairs));
  });
  env.add_filter("batch", [](const Value& v, std::int64_t count, std::optional<Value> fill) -> Expected<Value> {
    if (count <= 0) return fail(ErrorKind::InvalidOperation, "count cannot be 0");
    // With `fill` the last batch is padded up to `count` items, so a huge count would build a huge
    // list from a short input.
    if (static_cast<std::uint64_t>(count) > kMaxListItems) return tl::unexpected(list_too_long());
    auto items = iterate_value(v);
    if (!items) return tl::unexpected(items.error());
    ValueList out, cur;
    for (auto& x : *items) {
      cur.push_back(std::move(x));
      // Moves the full batch out and leaves `cur` empty for the next one. Five items in batches of
      // 2 give two pairs and a single item, which `fill` then pads to a pair.
      if (static_cast<std::int64_t>(cur.size()) == count) out.push_back(Value(std::exchange(cur, {})));
    }
    if (!cur.empty()) {
      if (fill)
        while (static_cast<std::int64_t>(cur.size()) < count) cur.push_back(*fill);
      out.push_back(Value(std::move(cur)));
    }
    return Value(std::move(out));
  });
  env.add_filter("indent", [](const std::string& s, std::uint32_t width, std::optional<bool> first,
                              std::optional<bool> blank) -> Expected<Value> {
    // Has to come before `pad` is built, which takes `width` bytes at once.
    if (width > kMaxStringBytes) return tl::unexpected(string_too_long());
    // Lines as Rust's `str::lines` gives them: no trailing empty line, "\r\n" counts as one break.
    std::vector<std::string_view> lines;
    std::string_view rest(s);
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      // Without a further line break `nl` is npos, and substr then takes the whole remainder.
      std::string_view line = rest.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines.push_back(line);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    std::string pad(width, ' ');
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out += '\n';
      // The first line is indented only with `first`, and empty lines only with `blank`. For the
      // lines "a", an empty one and "b", the defaults indent just "b".
      bool indent = (i > 0 || first.value_or(false)) && (!lines[i].empty() || blank.value_or(false));
      if (indent) out += pad;
      out += lines[i];
      if (out.size() > kMaxStringBytes) return tl::unexpected(string_too_long());
    }
    return Value(std::move(out));
  });
  env.add_filter("tojson", [](const Value& v, std::optional<std::uint32_t> indent,
                              Kw<"indent", std::optional<std::uint32_t>> indent_kw) -> Expected<Value> {
    std::string out;
    std::optional<std::size_t> ind;
    // The positional indent wins over the keyword; with neither, `ind` stays unset and the JSON is
    // written on one line.
    if (indent) ind = *indent;
    else if (*indent_kw) ind = **indent_kw;
    if (auto ok = to_json(v, out, ind, 0); !ok) return tl::unexpected(ok.error());
    return Value(std::move(out));
  });
}

// Tests that take `const Value&` see the argument unconverted, so an undefined value reaches
// `defined` and `undefined` instead of failing on the way.
void register_tests(Environment& env) {
  env.add_test("defined", [](const Value& v) { return !v.is_undefined(); });
  env.add_test("undefined", [](const Value& v) { return v.is_undefined(); });
  env.add_test("none", [](const Value& v) { return v.is_none(); });
  // Only a real boolean passes; the number 1 counts as true elsewhere but not here.
  env.add_test("true", [](const Value& v) { return v.kind() == Value::Kind::Bool && v.as_bool(); });
  env.add_test("false", [](const Value& v) { return v.kind() == Value::Kind::Bool && !v.as_bool(); });
  env.add_test("boolean", [](const Value& v) { return v.kind() == Value::Kind::Bool; });
  env.add_test("number", [](const Value& v) { return v.is_number(); });
  env.add_test("integer", [](const Value& v) { return v.is_integer(); });
  env.add_test("float", [](const Value& v) { return v.kind() == Value::Kind::Float; });
  env.add_test("string", [](const Value& v) { return v.string() != nullptr; });
  // Strings do not count as sequences, although `iterable` accepts them.
  env.add_test("sequence", [](const Value& v) {
    return v.list() || (v.object() && v.object()->shape() == Object::Shape::Seq);
  });
  env.add_test("mapping", [](const Value& v) {
    return v.map() || (v.object() && v.object()->shape() == Object::Shape::Map);
  });
  env.add_test("iterable", [](const Value& v) {
    // For an object this runs the whole iteration just to see whether there is one.
    return v.list() || v.map() || v.string() || (v.object() && v.object()->iterate().has_value());
  });
  // Judged by shape alone; the object is not called.
  env.add_test("callable", [](const Value& v) { return v.object() && v.object()->shape() == Object::Shape::Plain; });
  // Compared with 0 and not with 1, because the remainder of a negative odd number is -1 in C++.
  env.add_test("odd", [](const Value& v) { return v.is_integer() && (*v.to_i128() % 2 != 0); });
  env.add_test("even", [](const Value& v) { return v.is_integer() && (*v.to_i128() % 2 == 0); });
  env.add_test("divisibleby", [](const Value& v, std::int64_t d) {
    // Zero is ruled out before the modulo, which would be undefined for it, so nothing is
    // divisible by 0.
    return d != 0 && v.is_integer() && (*v.to_i128() % d == 0);
  });
  // One lambda serves several names, the symbol included, so select("==", 1) finds it by that
  // text.
  auto eq = [](const Value& a, const Value& b) { return a == b; };
  env.add_test("eq", eq);
  env.add_test("equalto", eq);
  env.add_test("==", eq);
  auto ne = [](const Value& a, const Value& b) { return !(a == b); };
  env.add_test("ne", ne);
  env.add_test("!=", ne);
  // The ordering tests read the sign of total_order, which `sort` also uses, so tests and sorted
  // lists agree on what comes first.
  auto lt = [](const Value& a, const Value& b) { return total_order(a, b) < 0; };
  env.add_test("lt", lt);
  env.add_test("lessthan", lt);
  env.add_test("<", lt);
  auto le = [](const Value& a, const Value& b) { return total_order(a, b) <= 0; };
  env.add_test("le", le);
  env.add_test("<=", le);
  auto gt = [](const Value& a, const Value& b) { return total_order(a, b) > 0; };
  env.add_test("gt", gt);
  env.add_test("greaterthan", gt);
  env.add_test(">", gt);
  auto ge = [](const Value& a, const Value& b) { return total_order(a, b) >= 0; };
  env.add_test("ge", ge);
  env.add_test(">=", ge);
  // The operands swap: the tested value comes first in a test, while ops::contains takes the
  // container first.
  env.add_test("in", [](const Value& a, const Value& b) { return ops::contains(b, a); });
  env.add_test("sameas", [](const Value& a, const Value& b) {
    // Two objects are the same only when they share an address. Other values must agree in kind
    // before they are compared, so 1 and 1.0 are not the same.
    if (a.object() && b.object()) return a.object() == b.object();
    if (a.kind() != b.kind()) return false;
    return a == b;
  });
  // Both parameters are converted to text, so the number 12 starts with "1".
  env.add_test("startingwith", [](const std::string& s, const std::string& p) { return s.starts_with(p); });
  env.add_test("endingwith", [](const std::string& s, const std::string& p) { return s.ends_with(p); });
  // Passes when lowering changes nothing, so text without letters, such as "12", passes this and
  // `upper` alike.
  env.add_test("lower", [](const std::string& s) { return lower(s) == s; });
  env.add_test("upper", [](const std::string& s) { return upper(s) == s; });
  env.add_test("filter", [](State& state, const std::string& name) { return state.env().filter(name) != nullptr; });
  env.add_test("test", [](State& state, const std::string& name) { return state.env().test(name) != nullptr; });
}

void register_globals(Environment& env) {
  env.add_function("range", [](std::int64_t a, std::optional<std::int64_t> b,
                               std::optional<std::int64_t> step) -> Expected<Value> {
    // A single argument is the upper end: range(3) runs from 0 to 3, the end excluded.
    std::int64_t lo = b ? a : 0, hi = b ? *b : a, s = step.value_or(1);
    if (s == 0) return fail(ErrorKind::InvalidOperation, "cannot create range with step of 0");
    constexpr std::int64_t kMaxItems = 100000;
    // Number of steps, rounded up: range(0, 10, 3) gives (10 - 0 + 3 - 1) / 3 = 4 items, 0 to 9;
    // range(5, 0, -2) gives (5 - 0 + 2 - 1) / 2 = 3. The distance between two 64-bit ends can
    // exceed 64 bits, hence the wider type. Ends that lie against the step's direction give zero
    // or less, and so an empty list.
    __int128 n = s > 0 ? (static_cast<__int128>(hi) - lo + s - 1) / s : (static_cast<__int128>(lo) - hi - s - 1) / -s;
    if (n > kMaxItems) return fail(ErrorKind::InvalidOperation, "range has too many elements");
    ValueList out;
    for (__int128 i = 0; i < n; ++i) out.emplace_back(static_cast<std::int64_t>(lo + i * s));
    return Value(std::move(out));
  });
  env.add_function("dict", [](std::optional<ValueMap> base, const Kwargs& kw) -> Expected<Value> {
    // An absent, none or undefined base starts an empty map, which the keywords then fill.
    ValueMap m = base.value_or(ValueMap{});
    for (const auto& [k, v] : kw.values) m.set(Value(k), v);
    return Value(std::move(m));
  });
  env.add_function("namespace", [](std::optional<ValueMap> base, const Kwargs& kw) -> Expected<Value> {
    ValueMap m = base.value_or(ValueMap{});
    for (const auto& [k, v] : kw.values) m.set(Value(k), v);
    // The Value holds a shared Namespace object in place of a plain map, and templates can assign
    // to the attributes of such an object.
    return Value(std::make_shared<Namespace>(std::move(m)));
  });
}

}  // namespace

// `map` and the select filters look names up when they run, so they also reach filters and tests
// registered after them here.
void register_all(Environment& env) {
  register_filters(env);
  register_list_filters(env);
  register_text_filters(env);
  register_tests(env);
  register_globals(env);
}

}  // namespace jinja::builtins
