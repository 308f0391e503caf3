#include "plugins/destination-ftp/settings.h"

#include "qel-protocol/plugin/interfaces.h"
#include "qel-protocol/plugin/port.h"

namespace destination_ftp::settings {

using qel_protocol::plugin::conn_bool;
using qel_protocol::plugin::conn_str;

result::Result<Settings> read(const qel_protocol::Json& connection) {
  Settings out;
  auto host = qel_protocol::plugin::conn_required(connection, "host");
  if (!host) return tl::unexpected(host.error());
  auto port = qel_protocol::plugin::conn_port(connection, kDefaultPort);
  if (!port) return tl::unexpected(port.error());
  auto username = qel_protocol::plugin::conn_required(connection, "username");
  if (!username) return tl::unexpected(username.error());
  out.host = std::move(*host);
  out.port = *port;
  out.username = std::move(*username);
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
