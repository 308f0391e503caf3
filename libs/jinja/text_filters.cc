// The filters that take text apart (split, lines) and mark or escape it for
// HTML (escape, safe).
#include <cstdint>
#include <vector>

#include "jinja/environment.h"
#include "jinja/filter_support.h"

namespace jinja::builtins {
namespace {

// What `split` returns: the parts, to loop over, index or list, without a
// length; it prints as <iterator>.
class Parts final : public Object {
 public:
  explicit Parts(ValueList parts) : parts_(std::move(parts)) {}
  std::optional<Value> get_item(const Value& key) const override {
    auto i = key.to_i64();
    if (!i || !key.is_integer() || *i < 0 || static_cast<std::uint64_t>(*i) >= parts_.size()) return std::nullopt;
    return parts_[static_cast<std::size_t>(*i)];
  }
  std::optional<ValueList> iterate() const override { return parts_; }
  std::optional<std::size_t> length() const override { return std::nullopt; }
  bool is_true() const override { return true; }
  Expected<void> render(std::string& out) const override {
    out += "<iterator>";
    return {};
  }

 private:
  ValueList parts_;
};

Expected<const std::string*> text_of(const Value& v) {
  if (const std::string* s = v.string()) return s;
  if (v.is_undefined()) return tl::unexpected(v.undefined_error());
  if (const Error* e = v.error()) return tl::unexpected(*e);
  return fail(ErrorKind::InvalidOperation, "value is not a string");
}

// Split at runs of white space, ignoring it at both ends; after `max_splits`
// splits the rest (from its first non-space) is the last part.
ValueList split_white(const std::string& s, std::int64_t max_splits) {
  ValueList parts;
  auto cps = code_points(s);
  std::size_t i = 0;
  std::int64_t splits = 0;
  while (true) {
    while (i < cps.size() && is_white(cps[i])) ++i;
    if (i == cps.size()) break;
    std::string part;
    if (max_splits >= 0 && splits == max_splits) {
      for (; i < cps.size(); ++i) append_code_point(cps[i], part);
      parts.emplace_back(std::move(part));
      break;
    }
    for (; i < cps.size() && !is_white(cps[i]); ++i) append_code_point(cps[i], part);
    parts.emplace_back(std::move(part));
    ++splits;
  }
  return parts;
}

// Split at each `sep`, at most `max_splits` times (all when negative); the
// last part is the rest. An empty separator matches at every character
// boundary, both ends included.
ValueList split_at(const std::string& s, const std::string& sep, std::int64_t max_splits) {
  std::vector<std::size_t> matches;  // byte offsets where a separator starts
  auto room = [&] { return max_splits < 0 || static_cast<std::int64_t>(matches.size()) < max_splits; };
  if (sep.empty()) {
    for (std::size_t i = 0; i <= s.size() && room(); ++i)
      if (i == s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) matches.push_back(i);
  } else {
    for (std::size_t at = s.find(sep); at != std::string::npos && room(); at = s.find(sep, at + sep.size()))
      matches.push_back(at);
  }
  ValueList parts;
  std::size_t from = 0;
  for (std::size_t at : matches) {
    parts.emplace_back(s.substr(from, at - from));
    from = at + sep.size();
  }
  parts.emplace_back(s.substr(from));
  return parts;
}

void escape_html(std::string_view s, std::string& out) {
  out.reserve(out.size() + s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      case '/': out += "&#x2f;"; break;
      default: out += c;
    }
  }
}

// The printed text of a value for `escape` and `safe`; undefined gives the empty text.
Expected<std::string> shown_text(const Value& v) {
  if (v.is_undefined()) return std::string();
  return v.to_display();
}

}  // namespace

void register_text_filters(Environment& env) {
  env.add_filter("split", [](const Value& v, std::optional<std::string> sep,
                             std::optional<std::int64_t> max_splits) -> Expected<Value> {
    auto s = text_of(v);
    if (!s) return tl::unexpected(s.error());
    const std::int64_t limit = max_splits.value_or(-1);
    return Value(std::make_shared<Parts>(sep ? split_at(**s, *sep, limit) : split_white(**s, limit)));
  });

  // Lines as Rust's `str::lines` gives them: "\r\n" counts as one break and
  // a final line break starts no empty line.
  env.add_filter("lines", [](const Value& v) -> Expected<Value> {
    auto s = text_of(v);
    if (!s) return tl::unexpected(s.error());
    ValueList lines;
    std::string_view rest(**s);
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      lines.emplace_back(line);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    return Value(std::move(lines));
  });

  auto escape = [](const Value& v) -> Expected<Value> {
    if (v.is_safe()) return v;
    auto text = shown_text(v);
    if (!text) return tl::unexpected(text.error());
    std::string out;
    escape_html(*text, out);
    return Value::safe_string(std::move(out));
  };
  env.add_filter("escape", escape);
  env.add_filter("e", escape);

  env.add_filter("safe", [](const Value& v) -> Expected<Value> {
    if (v.is_safe()) return v;
    auto text = shown_text(v);
    if (!text) return tl::unexpected(text.error());
    return Value::safe_string(std::move(*text));
  });
}

}  // namespace jinja::builtins
