/*
 * Supplies the default delivery of a destination and the lookups for connection settings.
 * `deliver_files` hands a single file to `deliver`, which fails unless overridden. The lookups
 * return none for a connection that isn't an object, and `conn_required` turns a none from
 * `conn_str` into an error.
 */
#include "qel-protocol/plugin/interfaces.h"

namespace qel_protocol::plugin {

result::Result<std::string> Destination::deliver(const std::string&, const std::optional<std::string>&,
                                                  const Json&) {
  return result::fail("this destination doesn't implement `deliver`");
}

result::Result<std::string> Destination::deliver_files(const Delivery& delivery) {
  // Refuses an empty list as well, which `front()` below relies on.
  if (delivery.files.size() != 1) return result::fail("this destination takes one file per delivery");
  const auto& file = delivery.files.front();
  return deliver(file.local_path, file.remote_path, delivery.connection);
}

result::Result<std::string> conn_required(const Json& connection, std::string_view key) {
  if (auto text = conn_str(connection, key)) return *text;
  return result::fail("the profile output needs a `{}` field", key);
}

std::optional<std::string> conn_str(const Json& connection, std::string_view key) {
  if (!connection.is_object()) return std::nullopt;
  const auto it = connection.find(key);
  if (it == connection.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  // An empty text counts as missing, so a required key left blank gives the same error as an
  // absent one.
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<bool> conn_bool(const Json& connection, std::string_view key) {
  if (!connection.is_object()) return std::nullopt;
  const auto it = connection.find(key);
  if (it == connection.end()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    // Any other text, even an empty one or "Yes", is false and not none, so it overrides a
    // caller's default.
    return text == "1" || text == "yes" || text == "true";
  }
  return std::nullopt;
}

}  // namespace qel_protocol::plugin
