/*
 * Turns a profile's JSON connection into host, port and user name, stopping at the first field
 * that fails. The port is sorted by JSON kind: integers are range-checked, texts parsed digit by
 * digit, other kinds take the caller's default.
 */
#include "qel-protocol/plugin/server.h"

#include <string>

#include "qel-protocol/plugin/interfaces.h"

namespace qel_protocol::plugin {

result::Result<std::uint16_t> conn_port(const Json& connection, std::uint16_t default_port) {
  if (!connection.is_object()) return default_port;
  const auto it = connection.find("port");
  if (it == connection.end()) return default_port;
  if (it->is_number_unsigned() || it->is_number_integer()) {
    // A float (a fraction or an exponent was written) or a negative number
    // falls back to the default, as the profile format documents.
    if (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() < 0) return default_port;
    const auto value = it->get<std::uint64_t>();
    // Checked at 64 bits, because narrowing first would turn 70000 into 4464.
    if (value > 65535) return result::fail("invalid `port` `{}`", value);
    return static_cast<std::uint16_t>(value);
  }
  if (!it->is_string()) return default_port;
  const auto& text = it->get_ref<const std::string&>();
  std::size_t i = text.starts_with('+') ? 1 : 0;
  std::uint32_t value = 0;
  // False at once for an empty text or a lone "+", which skips the loop and is refused.
  bool digits = i < text.size();
  // The limit is tested after each digit, so at most 65535 is ever multiplied and 32 bits suffice:
  // "99999999999999999999" stops at its fifth digit.
  for (; i < text.size() && digits; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') digits = false;
    else if ((value = value * 10 + static_cast<std::uint32_t>(c - '0')) > 65535) digits = false;
  }
  if (!digits) return result::fail("invalid `port` `{}`", text);
  return static_cast<std::uint16_t>(value);
}

result::Result<Server> conn_server(const Json& connection, std::uint16_t default_port) {
  auto host = conn_required(connection, "host");
  if (!host) return tl::unexpected(host.error());
  auto port = conn_port(connection, default_port);
  if (!port) return tl::unexpected(port.error());
  auto username = conn_required(connection, "username");
  if (!username) return tl::unexpected(username.error());
  return Server{std::move(*host), *port, std::move(*username)};
}

}  // namespace qel_protocol::plugin
