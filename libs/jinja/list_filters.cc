// The filters over the items of a value: reverse, sum, min, max, slice,
// groupby, and three that look at a value as a whole: attr, bool, pprint.
#include <algorithm>

#include "jinja/environment.h"
#include "jinja/filter_support.h"
#include "jinja/limits.h"
#include "jinja/ops.h"

namespace jinja::builtins {
namespace {

// One group of `groupby`: prints and unpacks as [grouper, list], and has
// the attributes `grouper` and `list`.
class Group final : public Object {
 public:
  Group(Value grouper, ValueList items) : grouper_(std::move(grouper)), list_(std::move(items)) {}
  Shape shape() const override { return Shape::Seq; }
  std::optional<Value> get_attr(std::string_view name) const override {
    if (name == "grouper") return grouper_;
    if (name == "list") return list_;
    return std::nullopt;
  }
  std::optional<Value> get_item(const Value& key) const override {
    if (const std::string* s = key.string()) return get_attr(*s);
    if (auto i = key.to_i64(); i && key.is_integer()) {
      if (*i == 0) return grouper_;
      if (*i == 1) return list_;
    }
    return std::nullopt;
  }
  std::optional<ValueList> iterate() const override { return ValueList{grouper_, list_}; }

 private:
  Value grouper_;
  Value list_;
};

// The items of a value min and max pick from; numbers and booleans have none.
Expected<ValueList> items_to_pick(const Value& v) {
  if (v.is_number() || v.kind() == Value::Kind::Bool)
    return fail(ErrorKind::InvalidOperation, "cannot convert value to list");
  return iterate_value(v);
}

// `{:#?}`-style text: one item per line, indented by four spaces a level,
// each followed by a comma.
Expected<void> pretty(const Value& v, std::size_t level, std::string& out) {
  auto pad = [&](std::size_t n) { out.append(4 * n, ' '); };
  const Object* o = v.object();
  const bool is_map = v.map() || (o && o->shape() == Object::Shape::Map);
  const bool is_seq = v.list() || (o && o->shape() == Object::Shape::Seq);
  if (!is_map && !is_seq) {
    v.repr(out);
    return {};
  }
  if (is_seq) {
    auto items = iterate_value(v);
    if (!items) return tl::unexpected(items.error());
    if (items->empty()) {
      out += "[]";
      return {};
    }
    out += "[\n";
    for (const Value& item : *items) {
      if (out.size() > kMaxStringBytes) return tl::unexpected(string_too_long());
      pad(level + 1);
      if (auto ok = pretty(item, level + 1, out); !ok) return ok;
      out += ",\n";
    }
    pad(level);
    out += ']';
    return {};
  }
  ValueMap entries;
  if (const ValueMap* m = v.map()) {
    entries = *m;
  } else if (auto keys = o->iterate()) {
    for (const Value& k : *keys) {
      auto x = o->get_item(k);
      entries.set(k, x ? *x : Value());
    }
  }
  if (entries.empty()) {
    out += "{}";
    return {};
  }
  out += "{\n";
  for (const auto& [k, x] : entries) {
    if (out.size() > kMaxStringBytes) return tl::unexpected(string_too_long());
    pad(level + 1);
    k.repr(out);
    out += ": ";
    if (auto ok = pretty(x, level + 1, out); !ok) return ok;
    out += ",\n";
  }
  pad(level);
  out += '}';
  return {};
}

}  // namespace

void register_list_filters(Environment& env) {
  env.add_filter("reverse", [](const Value& v) -> Expected<Value> {
    if (v.is_none()) return v;
    if (const std::string* s = v.string()) {
      auto cps = code_points(*s);
      std::string out;
      out.reserve(s->size());
      for (auto it = cps.rbegin(); it != cps.rend(); ++it) append_code_point(*it, out);
      return Value(std::move(out));
    }
    if (v.is_number() || v.kind() == Value::Kind::Bool)
      return fail(ErrorKind::InvalidOperation, "cannot reverse values of type " + std::string(v.type_name()));
    auto items = iterate_value(v);
    if (!items) return tl::unexpected(items.error());
    std::reverse(items->begin(), items->end());
    return Value(std::move(*items));
  });

  env.add_filter("sum", [](const Value& v) -> Expected<Value> {
    auto items = items_of(v);
    if (!items) return tl::unexpected(items.error());
    Value total(std::int64_t{0});
    for (const Value& x : *items) {
      if (!x.is_number())
        return fail(ErrorKind::InvalidOperation, "can only sum numbers, got " + std::string(x.type_name()));
      auto next = ops::binary(ast::BinOp::Add, total, x);
      if (!next) return next;
      total = std::move(*next);
    }
    return total;
  });

  // Of equal items, min keeps the first and max the last.
  env.add_filter("min", [](const Value& v) -> Expected<Value> {
    auto items = items_to_pick(v);
    if (!items) return tl::unexpected(items.error());
    const Value* best = nullptr;
    for (const Value& x : *items)
      if (!best || total_order(x, *best) < 0) best = &x;
    return best ? *best : Value();
  });
  env.add_filter("max", [](const Value& v) -> Expected<Value> {
    auto items = items_to_pick(v);
    if (!items) return tl::unexpected(items.error());
    const Value* best = nullptr;
    for (const Value& x : *items)
      if (!best || total_order(x, *best) >= 0) best = &x;
    return best ? *best : Value();
  });

  // `count` lists of nearly equal length, the longer ones first; with a
  // fill value every shorter list is padded by one.
  env.add_filter("slice", [](const Value& v, std::uint32_t count, std::optional<Value> fill) -> Expected<Value> {
    if (count == 0) return fail(ErrorKind::InvalidOperation, "count cannot be 0");
    if (count > kMaxListItems) return tl::unexpected(list_too_long());
    auto items = items_of(v);
    if (!items) return tl::unexpected(items.error());
    const std::size_t per_slice = items->size() / count, with_extra = items->size() % count;
    ValueList out;
    out.reserve(count);
    std::size_t start = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t end = start + per_slice + (i < with_extra ? 1 : 0);
      ValueList part(items->begin() + static_cast<std::ptrdiff_t>(start), items->begin() + static_cast<std::ptrdiff_t>(end));
      if (fill && i >= with_extra) part.push_back(*fill);
      out.push_back(Value(std::move(part)));
      start = end;
    }
    return Value(std::move(out));
  });

  // Items sorted by the attribute and grouped where it is equal (ignoring
  // case unless asked not to); a group's grouper is its last item's value.
  env.add_filter("groupby", [](const Value& v, const Value& attribute, Kw<"default", std::optional<Value>> def,
                               Kw<"case_sensitive", std::optional<bool>> case_sensitive) -> Expected<Value> {
    const std::string* path = attribute.string();
    if (!path) return fail(ErrorKind::InvalidOperation, "value is not a string");
    auto items = iterate_value(v);
    if (!items) return tl::unexpected(items.error());
    const bool cs = case_sensitive->value_or(false);
    std::vector<std::pair<Value, Value>> keyed;  // (key, item)
    keyed.reserve(items->size());
    for (Value& item : *items) {
      Value key = attr_path(item, *path);
      if (key.is_undefined() && *def) key = **def;
      keyed.emplace_back(std::move(key), std::move(item));
    }
    auto order = [cs](const Value& a, const Value& b) { return total_order(fold_case(a, cs), fold_case(b, cs)); };
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) { return order(a.first, b.first) < 0; });
    ValueList groups;
    for (std::size_t i = 0; i < keyed.size();) {
      ValueList members;
      std::size_t j = i;
      for (; j < keyed.size() && order(keyed[j].first, keyed[i].first) == 0; ++j) members.push_back(keyed[j].second);
      groups.push_back(Value(std::make_shared<Group>(keyed[j - 1].first, std::move(members))));
      i = j;
    }
    return Value(std::move(groups));
  });

  env.add_filter("attr", [](const Value& v, const Value& name) -> Expected<Value> {
    if (v.is_undefined()) return tl::unexpected(v.undefined_error());
    if (const Error* e = v.error()) return tl::unexpected(*e);
    const std::string* key = name.string();
    if (!key) return Value();
    if (const ValueMap* m = v.map()) {
      const Value* x = m->find(std::string_view(*key));
      return x ? *x : Value();
    }
    if (const Object* o = v.object()) return o->get_attr(*key).value_or(Value());
    return Value();
  });

  env.add_filter("bool", [](const Value& v) -> Expected<Value> {
    if (const Error* e = v.error()) return tl::unexpected(*e);
    return Value(v.is_true());
  });

  env.add_filter("pprint", [](const Value& v) -> Expected<Value> {
    if (const Error* e = v.error()) return tl::unexpected(*e);
    std::string out;
    if (auto ok = pretty(v, 0, out); !ok) return tl::unexpected(ok.error());
    return Value(std::move(out));
  });
}

}  // namespace jinja::builtins
