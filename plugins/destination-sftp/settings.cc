#include "plugins/destination-sftp/settings.h"

#include "qel-protocol/plugin/interfaces.h"
#include "qel-protocol/plugin/port.h"

namespace destination_sftp::settings {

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
  out.password = conn_str(connection, "password");
  out.private_key_path = conn_str(connection, "private_key_path");
  out.private_key_passphrase = conn_str(connection, "private_key_passphrase");
  out.known_hosts_path = conn_str(connection, "known_hosts_path");
  out.host_key_fingerprint = conn_str(connection, "host_key_fingerprint");
  out.accept_unknown_host = conn_bool(connection, "accept_unknown_host").value_or(false);
  return out;
}

}  // namespace destination_sftp::settings
