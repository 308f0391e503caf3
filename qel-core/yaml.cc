/*
 * Reads one YAML document into a tree of `Value`s and offers helpers to compare, print and convert
 * that tree. `YamlFile::load()` reads and checks the bytes and hands them to `parse()`, which lets
 * yaml-cpp drive `Builder` through events, then resolves `<<` entries and finally turns map keys
 * into text. A failure on that path becomes one entry in the caller's diagnostics and an empty
 * result. The source text is kept beside the tree, because the tree holds no positions and
 * `line_of()` has to search the text for them.
 */
#include "qel-core/yaml.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

namespace qel_core::yaml {

// The inner value sits behind a pointer because `Value` can itself hold a `Tagged`; a direct
// member would make the type contain itself.
Tagged::Tagged(std::string t, Value v)
    : tag(std::move(t)), inner(std::make_unique<Value>(std::move(v))) {}
// Copies are deep: two tagged values never share an inner value, so changing one in place leaves
// the other alone.
Tagged::Tagged(const Tagged& other)
    : tag(other.tag), inner(std::make_unique<Value>(*other.inner)) {}
Tagged& Tagged::operator=(const Tagged& other) {
  if (this != &other) {
    tag = other.tag;
    // The new copy is complete before the old inner value is released, so assigning from a value
    // nested inside this one works too.
    inner = std::make_unique<Value>(*other.inner);
  }
  return *this;
}

// Strips nested tags down to the first value that isn't one. The result is a reference into this
// value and lives no longer than it does.
const Value& Value::untag() const {
  const Value* v = this;
  while (const auto* t = std::get_if<Tagged>(&v->data)) v = t->inner.get();
  return *v;
}

// The mutable form lets `merge_keys()` and `string_keys()` edit a list or map in place while the
// tags around it stay.
Value& Value::untag() {
  Value* v = this;
  while (auto* t = std::get_if<Tagged>(&v->data)) v = t->inner.get();
  return *v;
}

// Both integer types have to be looked at, because `parse_int()` stores whatever fits as signed
// and uses unsigned only above that. A negative number, a float or numeric text gives nothing.
std::optional<std::uint64_t> Value::as_u64() const {
  if (const auto* u = std::get_if<std::uint64_t>(&data)) return *u;
  if (const auto* i = std::get_if<std::int64_t>(&data); i && *i >= 0)
    return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

// Null when the key, without its tags, isn't a string. The pointer borrows from the entry.
const std::string* key_text(const Entry& e) { return e.key.untag().as_string(); }

// A linear search that returns the first match. A missing key and a value that isn't a map both
// give null, so callers can't tell them apart here. The pointer refers into the map and is lost
// when the map changes.
const Value* Value::get(std::string_view key) const {
  const Mapping* map = as_map();
  if (!map) return nullptr;
  for (const auto& e : *map)
    if (const std::string* k = key_text(e); k && *k == key) return &e.value;
  return nullptr;
}

namespace {

std::string float_text(double d) {
  // NaN and the infinities go first: fmt writes them as `nan` and `inf`, which have neither a
  // point nor an `e` and would get `.0` appended below.
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
  std::string s = fmt::format("{}", d);
  // Keeps a float recognisable as one: 3.0 is formatted as `3` and becomes `3.0`, while `1e+20` is
  // left alone.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

bool equal(const Value& a, const Value& b);

// Order counts: maps with the same entries in a different order are unequal.
bool equal_maps(const Mapping& a, const Mapping& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!equal(a[i].key, b[i].key) || !equal(a[i].value, b[i].value)) return false;
  return true;
}

bool equal(const Value& a, const Value& b) {
  // Values of different types are never equal, so integer 1 differs from both 1.0 and the text
  // `1`. The check also makes the `std::get` below valid, since both sides then hold the same
  // alternative.
  if (a.data.index() != b.data.index()) return false;
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b.data);
        if constexpr (std::is_same_v<T, Sequence>) {
          return x.size() == y.size() &&
                 std::equal(x.begin(), x.end(), y.begin(),
                            [](const Value& p, const Value& q) { return equal(p, q); });
        } else if constexpr (std::is_same_v<T, Mapping>) {
          return equal_maps(x, y);
        } else if constexpr (std::is_same_v<T, Tagged>) {
          return x.tag == y.tag && equal(*x.inner, *y.inner);
        } else {
          return x == y;
        }
      },
      a.data);
}

// --- core schema -------------------------------------------------------------

bool all_of(std::string_view s, bool (*pred)(char)) {
  // Empty input fails, so a lone sign, whose digits are empty, isn't taken for a number.
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Decimal text to double, whatever the process locale.
double to_double(std::string_view s) {
  // `std::from_chars` accepts a leading minus but not a plus.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double d = 0;
  if (std::from_chars(s.data(), s.data() + s.size(), d).ec == std::errc::result_out_of_range) {
    // Past the range of a double: a negative exponent underflows to zero,
    // anything else overflows to infinity.
    auto e = s.find_first_of("eE");
    // Examples: `1e-400` becomes 0, `1e400` infinity and `-1e400` negative infinity. The sign is
    // put back afterwards because the replacement value is built without one.
    bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    d = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    if (!s.empty() && s[0] == '-') d = -d;
  }
  return d;
}

// Takes digits without sign or prefix and returns nothing when they don't fit; the caller decides
// what happens then. Non-negative results are signed up to the signed 64-bit maximum and unsigned
// above it, so a given number has just one representation.
std::optional<Value> unsigned_int(std::string_view digits, int base, bool negative) {
  std::uint64_t u = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  if (!negative) {
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return Value(static_cast<std::int64_t>(u));
    return Value(u);
  }
  // The negative range reaches one further than the positive one, hence the extra 1. Subtracting
  // from 0 in unsigned arithmetic wraps to the right bit pattern: 5 becomes 2^64 - 5, which is -5
  // once cast, and 2^63 becomes the smallest signed value without overflow.
  if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
    return Value(static_cast<std::int64_t>(0 - u));
  return std::nullopt;
}

// `0o17` gives 15 and `0x1F` gives 31, while a bare leading zero means nothing: `010` is ten. The
// prefixes take no sign, so `-0x1F` isn't an integer.
std::optional<Value> parse_int(std::string_view s) {
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && all_of(s.substr(2), is_octal))
    return unsigned_int(s.substr(2), 8, false);
  // A hex or octal number beyond 64 bits returns nothing and ends up as text in `resolve_plain()`;
  // only decimal digits fall back to a float.
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && all_of(s.substr(2), is_hex))
    return unsigned_int(s.substr(2), 16, false);
  bool negative = !s.empty() && s[0] == '-';
  std::string_view digits = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? s.substr(1) : s;
  if (!all_of(digits, is_digit)) return std::nullopt;
  // 2^64, written 18446744073709551616, no longer fits even the unsigned type and so continues to
  // the float below.
  if (auto v = unsigned_int(digits, 10, negative)) return v;
  return Value(to_double(s));  // too large: a float
}

// Checks the whole shape by hand before converting, since `to_double()` doesn't report leftover
// characters. `.5`, `5.` and `1e5` pass. A sign is allowed before `.inf` but not before `.nan`.
std::optional<Value> parse_float(std::string_view s) {
  std::string_view body = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? s.substr(1) : s;
  bool negative = !s.empty() && s[0] == '-';
  if (body == ".inf" || body == ".Inf" || body == ".INF")
    return Value(negative ? -std::numeric_limits<double>::infinity()
                          : std::numeric_limits<double>::infinity());
  if (s == ".nan" || s == ".NaN" || s == ".NAN")
    return Value(std::numeric_limits<double>::quiet_NaN());
  // [0-9]* ( . [0-9]* )? ( [eE] [-+]? [0-9]+ )? with at least one mantissa digit
  std::size_t i = 0, mantissa = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++mantissa;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++mantissa;
  }
  // Keeps a lone `.`, a lone sign or a word such as `e5` as text.
  if (mantissa == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    std::size_t start = i;
    while (i < body.size() && is_digit(body[i])) ++i;
    // An exponent needs digits: `1e` and `1e+` stay text.
    if (i == start) return std::nullopt;
  }
  // Leftover characters make it text, so a version such as `1.2.3` isn't cut down to 1.2.
  if (i != body.size()) return std::nullopt;
  return Value(to_double(s));
}

std::optional<Value> parse_null(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value(Null{});
  return std::nullopt;
}

// Only these three spellings of each count; `yes`, `no`, `on` and `off` stay strings.
std::optional<Value> parse_bool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value(false);
  return std::nullopt;
}

// The order matters: digits such as `12` also fit the float pattern, so integers must be tried
// before floats. Text is what remains when nothing else matches.
Value resolve_plain(const std::string& s) {
  if (auto v = parse_null(s)) return *v;
  if (auto v = parse_bool(s)) return *v;
  if (auto v = parse_int(s)) return *v;
  if (auto v = parse_float(s)) return *v;
  return Value(s);
}

// What `!!` expands to, so `!!int` arrives as this prefix followed by `int`.
constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";
constexpr std::size_t kMaxDepth = 1000;
// Aliases let a small file name the same subtree many times; copying it out
// is bounded so that such a file is an error, not an exhausted memory.
constexpr std::size_t kMaxValues = 1'000'000;

// Thrown from `Builder`'s callbacks, through the parser, to `parse()`, which turns it into a
// diagnostic. `line` counts from 1 and is empty when no single place is to blame.
struct SyntaxError {
  std::string message;
  std::optional<std::uint64_t> line;
};

std::optional<std::uint64_t> line_of_mark(const YAML::Mark& m) {
  // yaml-cpp counts lines from 0 and marks an unknown position with negative numbers; diagnostics
  // count from 1.
  if (m.is_null() || m.line < 0) return std::nullopt;
  return static_cast<std::uint64_t>(m.line) + 1;
}

// Builds `Value`s straight from the parser's events. Anchored values are
// kept so that an alias copies them.
class Builder : public YAML::EventHandler {
 public:
  // Moves the finished value out, so it is meant to be called once, after parsing. Empty when no
  // value was seen.
  std::optional<Value> take() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    add(Value(Null{}), anchor, mark, 1);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    // A list or map gets its anchor only when it is closed, so an alias inside its own anchor, as
    // in `&a [*a]`, finds nothing here. That rules out cyclic values.
    if (it == anchors_.end())
      throw SyntaxError{"an alias refers to a value that isn't complete", line_of_mark(mark)};
    // The copy is charged with its full size, not as one value, so repeated aliases count toward
    // the limit. It gets no anchor of its own.
    add(it->second.first, YAML::NullAnchor, mark, it->second.second);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& text) override {
    add(scalar(mark, tag, text), anchor, mark, 1);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(Value(Sequence{}), tag, anchor, mark);
  }
  void OnSequenceEnd() override { close("seq"); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(Value(Mapping{}), tag, anchor, mark);
  }
  void OnMapEnd() override { close("map"); }

 private:
  // One list or map that is still open. The tag, anchor and mark are kept from its start event
  // because the end event brings none of them.
  struct Frame {
    Value value;
    std::string tag;
    YAML::anchor_t anchor;
    YAML::Mark mark;
    std::size_t count = 1;                       // values inside, itself included
    std::optional<Value> key;                    // a mapping's key awaiting its value
    // The line of the key in `key`, kept for the duplicate error, which is raised only once the
    // value has arrived.
    std::optional<std::uint64_t> key_line;
    std::unordered_set<std::string> keys;        // identities of scalar keys seen
  };

  void open(Value v, const std::string& tag, YAML::anchor_t anchor, const YAML::Mark& mark) {
    // Checked before the push, so 1,000 open lists and maps are allowed and the next one is
    // refused.
    if (stack_.size() >= kMaxDepth) throw SyntaxError{"values nest too deeply", line_of_mark(mark)};
    stack_.push_back({std::move(v), tag, anchor, mark, 1, std::nullopt, std::nullopt, {}});
  }

  void close(std::string_view core) {
    // Taken off the stack first, because `add()` treats the top frame as the parent of what it
    // gets.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Value v = std::move(f.value);
    // An empty tag, `?` and `!` all say nothing special about a list or map, so the value stays
    // untagged.
    if (!(f.tag.empty() || f.tag == "?" || f.tag == "!")) {
      if (f.tag.starts_with(kCoreTag)) {
        // `!!seq` on a list and `!!map` on a map are redundant and dropped. Any other core tag is
        // an error, including `!!str` on a list.
        if (std::string_view(f.tag).substr(kCoreTag.size()) != core)
          throw SyntaxError{fmt::format("`{}` doesn't fit a {}", f.tag,
                                        core == "seq" ? "list" : "map"),
                            line_of_mark(f.mark)};
      } else {
        // An application's own tag is kept around the value for the reader to interpret.
        v = Value(Tagged(f.tag, std::move(v)));
      }
    }
    add(std::move(v), f.anchor, f.mark, f.count);
  }

  // A finished value: remembered under its anchor, then placed in its parent.
  void add(Value v, YAML::anchor_t anchor, const YAML::Mark& mark, std::size_t count) {
    total_ += count;
    if (total_ > kMaxValues)
      throw SyntaxError{"the document expands to too many values through aliases", std::nullopt};
    // Stores a copy with its size before `v` is moved away. Only finished values get here.
    if (anchor != YAML::NullAnchor) anchors_[anchor] = {v, count};
    // With nothing open, this value is the document itself.
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& parent = stack_.back();
    // Passing sizes upward means that an alias to the parent later costs everything inside it.
    parent.count += count;
    if (auto* seq = std::get_if<Sequence>(&parent.value.data)) {
      seq->push_back(std::move(v));
    } else if (!parent.key) {
      // In a map, events alternate between key and value, so the first is held until the second
      // arrives. A list or map used as a key is held here as well.
      parent.key = std::move(v);
      parent.key_line = line_of_mark(mark);
    } else {
      // `insert` reports false for an identity already seen. Keys that are lists or maps have none
      // and aren't checked. Two `<<` entries in one map count as duplicates too.
      if (auto id = identity(*parent.key); id && !parent.keys.insert(*id).second)
        throw SyntaxError{fmt::format("duplicate key `{}`",
                                      scalar_str(parent.key->untag()).value_or("null")),
                          parent.key_line};
      std::get<Mapping>(parent.value.data).push_back({std::move(*parent.key), std::move(v)});
      // Makes the next value a key again.
      parent.key.reset();
    }
  }

  // Duplicate detection for scalar keys: same type and same text.
  static std::optional<std::string> identity(const Value& key) {
    // The type index in front keeps `1` and `"1"` apart here; `string_keys()` settles that clash
    // later. The text comes from the parsed value, so `16` and `0x10` are duplicates. Null has no
    // text and gets `n`, which can't match an identity that starts with a digit.
    const Value& k = key.untag();
    if (k.is_null()) return "n";
    auto text = scalar_str(k);
    if (!text) return std::nullopt;
    return std::to_string(k.data.index()) + *text;
  }

  // Quoted text is never resolved, so `"12"` stays a string while a bare `12` becomes an integer.
  static Value scalar(const YAML::Mark& mark, const std::string& tag, const std::string& s) {
    if (tag == "!") return Value(s);  // quoted, or the non-specific tag
    if (tag.empty() || tag == "?") return resolve_plain(s);
    if (tag.starts_with(kCoreTag)) {
      std::string_view type = std::string_view(tag).substr(kCoreTag.size());
      std::optional<Value> v;
      if (type == "str") v = Value(s);
      else if (type == "null") v = parse_null(s);
      else if (type == "bool") v = parse_bool(s);
      else if (type == "int") v = parse_int(s);
      else if (type == "float") {
        v = parse_float(s);
        if (!v && parse_int(s)) v = Value(to_double(s));
      }
      if (v) return *v;
      // The known types reject text that doesn't fit, such as `!!int abc`. Other core tags drop
      // through and are kept like an application's own tag.
      if (type == "str" || type == "null" || type == "bool" || type == "int" || type == "float")
        throw SyntaxError{fmt::format("`{}` isn't a valid `!!{}`", s, type), line_of_mark(mark)};
    }
    // The text under a custom tag is still resolved: `!port 80` holds the integer 80.
    return Value(Tagged(tag, resolve_plain(s)));
  }

  // Open lists and maps, innermost last; empty outside of any.
  std::vector<Frame> stack_;
  std::optional<Value> root_;
  // Finished anchored values, each with its size as charged for an alias.
  std::unordered_map<YAML::anchor_t, std::pair<Value, std::size_t>> anchors_;
  std::size_t total_ = 0;
};

// The whole file in one read; the error text when it can't be read.
std::optional<std::string> read_text(const std::filesystem::path& path, std::string& out) {
  // The deleter closes the file on each return below.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return std::generic_category().message(errno);
  char buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) out.append(buf, n);
  // `fread` returns 0 both at the end and on failure; only `ferror` tells them apart. Without this
  // check a read that breaks off would pass as a shorter file.
  if (std::ferror(f.get())) return std::generic_category().message(errno);
  return std::nullopt;
}


}  // namespace

// Writes a string so that reading it back gives the same string, bare if possible. The bare form
// is tested by parsing it: `12` comes back as an integer, not text, so it is quoted instead.
// Output with a line break is quoted as well, to keep the result on one line.
std::string scalar_text(std::string_view text) {
  const std::string value(text);
  YAML::Emitter plain;
  plain << value;
  if (plain.good() && std::string_view(plain.c_str()).find('\n') == std::string_view::npos) {
    // A failed trial isn't the user's error, so its diagnostics are dropped.
    diag::Diagnostics ignored;
    const auto back = YamlFile::parse(plain.c_str(), "", ignored);
    if (back && back->value.as_string() && *back->value.as_string() == text) return plain.c_str();
  }
  YAML::Emitter quoted;
  quoted << YAML::DoubleQuoted << value;
  return quoted.c_str();
}

// Describes a value for messages about a wrong type. Tags are left out, and a map is what remains
// once the other kinds are ruled out.
std::string found(const Value& value) {
  const Value& v = value.untag();
  if (v.is_null()) return "unit value";
  if (const bool* b = v.as_bool()) return fmt::format("boolean `{}`", *b);
  if (const std::string* s = v.as_string()) return fmt::format("string \"{}\"", *s);
  if (v.is_number()) return fmt::format("number `{}`", scalar_str(v).value_or(""));
  if (v.is_seq()) return "sequence";
  return "map";
}

// Null, lists, maps and tagged values have no text here. Callers strip tags first where they want
// the inner value, and deal with null themselves.
std::optional<std::string> scalar_str(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::optional<std::string> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) return x;
        else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>)
          return std::to_string(x);
        else if constexpr (std::is_same_v<T, double>) return float_text(x);
        else return std::nullopt;
      },
      v.data);
}

// Resolves `<<` in place throughout lists and map values, and returns an error text, or nothing on
// success. A map's own entries win over merged ones, and earlier sources win over later ones:
// `{<<: [{a: 1}, {a: 2, b: 3}], c: 4}` becomes `c: 4, a: 1, b: 3`.
std::optional<std::string> merge_keys(Value& v) {
  Value& target = v.untag();
  if (auto* seq = std::get_if<Sequence>(&target.data)) {
    for (auto& item : *seq)
      if (auto err = merge_keys(item)) return err;
    return std::nullopt;
  }
  Mapping* map = target.as_map();
  if (!map) return std::nullopt;
  auto it = std::find_if(map->begin(), map->end(), [](const Entry& e) {
    const auto* k = e.key.as_string();
    return k && *k == "<<";
  });
  if (it != map->end()) {
    // Saved before its slot is overwritten or removed. For the entries `<<, a, b` the map then
    // reads `b, a`, with merged entries appended after them.
    Value merged = std::move(it->value);
    // The last entry takes the place of "<<"; every other entry keeps its own.
    if (it != map->end() - 1) *it = std::move(map->back());
    map->pop_back();
    Sequence sources;
    if (merged.is_map()) {
      sources.push_back(std::move(merged));
    } else if (auto* list = std::get_if<Sequence>(&merged.data);
               list && std::all_of(list->begin(), list->end(),
                                   [](const Value& x) { return x.is_map(); })) {
      // Moving is fine even when the sources came from aliases, since `Builder` copied those in
      // and the anchored original is a separate value.
      sources = std::move(*list);
    } else {
      return std::string("`<<` must be a map or a list of maps");
    }
    for (auto& source : sources) {
      // A source may have a `<<` of its own, which has to be resolved before its entries are
      // taken.
      if (auto err = merge_keys(source)) return err;
      for (auto& e : *source.as_map()) {
        // Looks at the growing map, so entries from earlier sources block later ones as well.
        bool present = std::any_of(map->begin(), map->end(),
                                   [&](const Entry& own) { return equal(own.key, e.key); });
        if (!present) map->push_back(std::move(e));
      }
    }
  }
  for (auto& e : *map)
    if (auto err = merge_keys(e.value)) return err;
  return std::nullopt;
}

// Turns the keys of every map in the value into text. Returns false on a list or map key; the tree
// may then be partly converted, and `parse()` discards it.
bool string_keys(Value& v) {
  Value& target = v.untag();
  if (auto* seq = std::get_if<Sequence>(&target.data)) {
    for (auto& item : *seq)
      if (!string_keys(item)) return false;
    return true;
  }
  Mapping* map = target.as_map();
  if (!map) return true;
  // A map whose keys are all strings already is left as it is; only the others are rebuilt.
  bool all_strings = std::all_of(map->begin(), map->end(),
                                 [](const Entry& e) { return key_text(e) != nullptr; });
  if (!all_strings) {
    Mapping rebuilt;
    rebuilt.reserve(map->size());
    for (auto& e : *map) {
      std::string text;
      if (e.key.is_null()) text = "null";
      else if (auto s = scalar_str(e.key)) text = std::move(*s);
      else return false;  // a list, a mapping or a tagged key
      auto same = std::find_if(rebuilt.begin(), rebuilt.end(),
                               [&](const Entry& r) { return *r.key.as_string() == text; });
      // Different keys can share a text: `{1: a, "1": b}` becomes one entry `1` with the value
      // `b`, in the place of the first.
      if (same != rebuilt.end())
        same->value = std::move(e.value);
      else
        rebuilt.push_back({Value(std::move(text)), std::move(e.value)});
    }
    *map = std::move(rebuilt);
  }
  for (auto& e : *map)
    if (!string_keys(e.value)) return false;
  return true;
}

// Entry order survives because the JSON type is the ordered one. Tags are dropped at each level,
// as JSON has nothing to hold them.
nlohmann::ordered_json to_json(const Value& v) {
  const Value& u = v.untag();
  return std::visit(
      [](const auto& x) -> nlohmann::ordered_json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Null>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, Sequence>) {
          auto arr = nlohmann::ordered_json::array();
          for (const auto& item : x) arr.push_back(to_json(item));
          return arr;
        } else if constexpr (std::is_same_v<T, Mapping>) {
          auto obj = nlohmann::ordered_json::object();
          for (const auto& e : x) {
            const Value& k = e.key.untag();
            std::optional<std::string> key = k.is_null() ? "null" : scalar_str(k);
            // Keys are text after parsing; a value built by hand may hold others.
            if (!key) key = to_json(k).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            // Assigning by key means that a later entry with the same key text replaces the
            // earlier value.
            obj[*key] = to_json(e.value);
          }
          return obj;
        } else if constexpr (std::is_same_v<T, Tagged>) {
          return nullptr;  // unreachable: untagged above
        } else {
          return x;
        }
      },
      u.data);
}

// `read_path` is only opened; `recorded` is the name that diagnostics show and the result keeps,
// so the two may differ.
std::optional<YamlFile> YamlFile::load(const std::filesystem::path& read_path,
                                       std::filesystem::path recorded, diag::Diagnostics& diags) {
  std::string text;
  if (auto err = read_text(read_path, text)) {
    diags.error("io-error", recorded, std::nullopt, fmt::format("cannot read file: {}", *err));
    return std::nullopt;
  }
  // `parse()` checks this too, but checking here reports a bad file as a read error and not as a
  // syntax error.
  if (!diag::valid_utf8(text)) {
    diags.error("io-error", recorded, std::nullopt,
                "cannot read file: stream did not contain valid UTF-8");
    return std::nullopt;
  }
  return parse(std::move(text), std::move(recorded), diags);
}

std::optional<YamlFile> YamlFile::parse(std::string text, std::filesystem::path recorded,
                                        diag::Diagnostics& diags) {
  Value value;
  if (!diag::valid_utf8(text)) {
    diags.error("yaml-syntax", recorded, std::nullopt, "invalid YAML: the text is not valid UTF-8");
    return std::nullopt;
  }
  try {
    // The stream takes its own copy, so `text` is still whole when it is moved into the result at
    // the end.
    std::istringstream in(text);
    YAML::Parser parser(in);
    Builder builder;
    // Text without any document leaves the default value, which isn't an error.
    if (parser.HandleNextDocument(builder)) value = builder.take().value_or(Value());
    // yaml-cpp yields endless empty documents for some stray text (",]"), so
    // nothing past the second document is asked for.
    Builder rest;
    if (parser.HandleNextDocument(rest))
      throw SyntaxError{"a file holds one document; this one has more, or text after its end",
                        std::nullopt};
  } catch (const YAML::Exception& e) {
    std::string msg = e.msg;
    // The line is reported as a field of its own, so wording in the message from ` at line `
    // onward would repeat it.
    if (auto cut = msg.find(" at line "); cut != std::string::npos) msg.resize(cut);
    diags.error("yaml-syntax", recorded, line_of_mark(e.mark),
                fmt::format("invalid YAML: {}", msg));
    return std::nullopt;
  } catch (const SyntaxError& e) {
    diags.error("yaml-syntax", recorded, e.line, fmt::format("invalid YAML: {}", e.message));
    return std::nullopt;
  }
  // Runs before `string_keys()`, so that the keys of merged entries are converted as well.
  if (auto err = merge_keys(value)) {
    diags.error("yaml-syntax", recorded, std::nullopt,
                fmt::format("invalid YAML merge key (`<<`): {}", *err));
    return std::nullopt;
  }
  if (!string_keys(value)) {
    diags.error("yaml-syntax", recorded, std::nullopt,
                "a map key is a list or a map; keys must be names");
    return std::nullopt;
  }
  return YamlFile{std::move(recorded), std::move(text), std::move(value)};
}

namespace {
// Does `rest` begin with `key` (bare or quoted) followed by optional blanks and ':'?
bool starts_with_key(std::string_view rest, std::string_view key) {
  auto colon_after = [&](std::size_t at) {
    while (at < rest.size() && (rest[at] == ' ' || rest[at] == '\t')) ++at;
    return at < rest.size() && rest[at] == ':';
  };
  // A quoted key is compared character by character, without decoding escapes. The length check
  // comes first, so the closing quote can be indexed.
  for (char q : {'\'', '"'}) {
    if (rest.size() >= key.size() + 2 && rest[0] == q && rest.substr(1, key.size()) == key &&
        rest[key.size() + 1] == q && colon_after(key.size() + 2))
      return true;
  }
  // The colon must follow the whole key, so looking for `name` doesn't stop at `name_x:`.
  return rest.starts_with(key) && colon_after(key.size());
}

std::string_view trim_left(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}
}  // namespace

// Finds the first line, at or after `from`, that begins with the key; lines count from 1. It
// searches the text and not the tree, so a key further along a line, as in `{a: 1, b: 2}`, isn't
// found. Passing a parent's line as `from` skips equal keys above it.
std::optional<std::uint64_t> YamlFile::line_of(std::string_view key,
                                               std::optional<std::uint64_t> from) const {
  std::uint64_t start = from.value_or(1);
  std::uint64_t number = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    // Counted before the skip below, so numbers stay relative to the whole file.
    ++number;
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a line break ends the loop after it has been looked at.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (number < start) continue;
    // Drops the carriage return of Windows line endings.
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Indentation and list dashes may come before the key: `  - - name: x` is reduced to `name:
    // x`. The second trim handles extra blanks after a dash.
    line = trim_left(line);
    while (line.starts_with("- ")) line = line.substr(2);
    line = trim_left(line);
    if (starts_with_key(line, key)) return number;
  }
  return std::nullopt;
}

}  // namespace qel_core::yaml
