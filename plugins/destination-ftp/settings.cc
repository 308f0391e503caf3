#include "plugins/destination-ftp/settings.h"

#include "qel-protocol/plugin/interfaces.h"
#include "qel-protocol/plugin/server.h"

namespace destination_ftp::settings {

using qel_protocol::plugin::conn_bool;
using qel_protocol::plugin::conn_str;

result::Result<Settings> read(const qel_protocol::Json& connection) {
  Settings out;
  auto server = qel_protocol::plugin::conn_server(connection, kDefaultPort);
  if (!server) return tl::unexpected(server.error());
  out.host = std::move(server->host);
  out.port = server->port;
  out.username = std::move(server->username);
  out.password = conn_str(connection, "password").value_or("");
  out.tls = conn_str(connection, "tls").value_or("none");
  out.accept_invalid_certs = conn_bool(connection, "tls_accept_invalid_certs").value_or(false);
  out.passive = conn_bool(connection, "passive").value_or(true);
  // A line break would end the command and start another of the
  // profile's choosing.
  if (out.username.find_first_of("\r\n") != std::string::npos) return result::fail("`username` holds a line break");
  if (out.password.find_first_of("\r\n") != std::string::npos) return result::fail("`password` holds a line break");
  return out;
}

}  // namespace destination_ftp::settings
