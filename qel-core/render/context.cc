/*
 * Turns JSON settings into template values and answers reads of a connection's fields. A key is
 * settled in a fixed order: the three built-in names, then the secrets, then the plain settings,
 * which pass through the JSON conversion. A refused or unknown field comes back as an error value
 * with its message, while a key that isn't text gives nullopt.
 */
#include "qel-core/render/context.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace qel_core::render {

jinja::Value json_value(const nlohmann::ordered_json& json) {
  using T = nlohmann::ordered_json::value_t;
  switch (json.type()) {
    case T::null:
    case T::discarded:
      return jinja::Value::none();
    case T::boolean:
      return json.get<bool>();
    case T::number_integer:
      return json.get<std::int64_t>();
    case T::number_unsigned:
      // Kept apart from signed integers so that values above the signed range, such as
      // 18446744073709551615, survive.
      return json.get<std::uint64_t>();
    case T::number_float:
      return json.get<double>();
    case T::string:
      return jinja::Value(json.get_ref<const std::string&>());
    case T::array: {
      jinja::ValueList items;
      items.reserve(json.size());
      for (const auto& item : json) items.push_back(json_value(item));
      return jinja::Value(std::move(items));
    }
    case T::object: {
      // `ordered_json` keeps the order of writing, so `{"z": 1, "a": 2}` has to be sorted to come
      // out with `a` first. The map holds pointers, which spares a copy of each item.
      std::map<std::string, const nlohmann::ordered_json*> sorted;
      for (const auto& [key, item] : json.items()) sorted.emplace(key, &item);
      jinja::ValueMap map;
      for (const auto& [key, item] : sorted) map.set(jinja::Value(key), json_value(*item));
      return jinja::Value(std::move(map));
    }
    case T::binary:
      break;
  }
  return jinja::Value::none();
}

std::optional<jinja::Value> connection_field(const Connection& conn, const jinja::Value& key) {
  const std::string* name = key.string();
  if (!name) return std::nullopt;
  // A setting that is itself called `name`, `type` or `profile` is hidden by these three.
  if (*name == "name") return jinja::Value(conn.target);
  if (*name == "type") return jinja::Value(conn.kind);
  if (*name == "profile") return jinja::Value(conn.profile);
  auto is_secret = [&](const std::string& field) {
    return std::find(conn.secrets.begin(), conn.secrets.end(), field) != conn.secrets.end();
  };
  // Must come before the lookup in `fields`, so that a name found in both is refused.
  if (is_secret(*name)) {
    return jinja::Value::from_error(jinja::Error(
        jinja::ErrorKind::InvalidOperation,
        fmt::format("`{}` of profile `{}` holds a secret, so templates can't read it (it would end up in compiled "
                    "SQL and logs)",
                    *name, conn.profile)));
  }
  if (auto it = conn.fields.find(*name); it != conn.fields.end()) return json_value(*it);
  std::string names;
  for (const auto& [field, value] : conn.fields.items()) {
    if (is_secret(field)) continue;
    if (!names.empty()) names += ", ";
    names += field;
  }
  return jinja::Value::from_error(jinja::Error(jinja::ErrorKind::UndefinedError,
                                               fmt::format("profile `{}` (target `{}`) has no field `{}`; it has: {}",
                                                           conn.profile, conn.target, *name, names)));
}

}  // namespace qel_core::render
