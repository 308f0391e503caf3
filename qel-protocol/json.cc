/*
 * Turns JSON values into text: a whole value as one line, or just its type, with the content of
 * scalars, for messages. One template describes both the ordered and the plain nlohmann value, so
 * their wording can't drift apart.
 */
#include "qel-protocol/json.h"

#include <fmt/format.h>

namespace qel_protocol {

std::string compact(const Json& value) {
  // Indent -1 selects the one-line form. The replace handler matters because the default one
  // throws on invalid UTF-8.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// Either kind of nlohmann JSON value; both share the type enumeration.
template <class AnyJson>
std::string describe_any(const AnyJson& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null: return "null";
    case Type::boolean: return fmt::format("boolean `{}`", value.template get<bool>());
    case Type::string: return fmt::format("string {}", value.dump());
    case Type::number_integer:
    case Type::number_unsigned: return fmt::format("integer `{}`", value.dump());
    case Type::number_float: return fmt::format("floating point `{}`", value.dump());
    case Type::array: return "sequence";
    case Type::object: return "map";
    // Binary and discarded values end up here.
    default: return "value";
  }
}

}  // namespace

std::string describe(const Json& value) { return describe_any(value); }
std::string describe(const nlohmann::json& value) { return describe_any(value); }

}  // namespace qel_protocol
