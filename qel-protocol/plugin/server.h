#pragma once
// The server of a destination profile that logs in to a host (SFTP, FTP):
// `host`, `port` and `username`, read the same way by every such plugin.
//
//   auto server = plugin::conn_server(connection, 22);           // host, port, user
//   auto settings = plugin::conn_login<Settings>(connection, 22);  // the same, in a Settings : Server
//   auto port = plugin::conn_port(connection, 22);               // "+2222" -> 2222
//
// `port`: absent, null, a boolean, array or object: the default; a number:
// itself when a non-negative integer (22.0, 2e3 and -1 give the default);
// a text: an unsigned decimal with an optional leading "+".

#include <cstdint>
#include <string>
#include <utility>

#include "qel-protocol/json.h"
#include "result/result.h"

namespace qel_protocol::plugin {

struct Server {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
};

/// Fails with "invalid `port` `{}`" for a text that isn't a number from 0
/// to 65535, and for an integer above 65535 (which no default can stand in
/// for without surprising the user).
[[nodiscard]] result::Result<std::uint16_t> conn_port(const Json& connection, std::uint16_t default_port);

/// `host` and `username` with `conn_required`, the port with `conn_port`,
/// in the order host, port, user name: the first problem is the one
/// reported.
[[nodiscard]] result::Result<Server> conn_server(const Json& connection, std::uint16_t default_port);

/// A plugin's settings (a struct derived from `Server`) with the server read
/// by `conn_server` and every other member as `Settings` initializes it, for
/// the plugin to fill in next.
template <class Settings>
[[nodiscard]] result::Result<Settings> conn_login(const Json& connection, std::uint16_t default_port) {
  auto server = conn_server(connection, default_port);
  if (!server) return tl::unexpected(server.error());
  Settings out;
  static_cast<Server&>(out) = std::move(*server);
  return out;
}

}  // namespace qel_protocol::plugin
