#include "plugins/destination-sftp/settings.h"

#include "plugins/destination-sftp/home.h"
#include "qel-protocol/plugin/interfaces.h"
#include "qel-protocol/plugin/server.h"

namespace destination_sftp::settings {

using qel_protocol::plugin::conn_bool;
using qel_protocol::plugin::conn_str;

result::Result<Settings> read(const qel_protocol::Json& connection) {
  Settings out;
  auto server = qel_protocol::plugin::conn_server(connection, kDefaultPort);
  if (!server) return tl::unexpected(server.error());
  out.host = std::move(server->host);
  out.port = server->port;
  out.username = std::move(server->username);
  out.password = conn_str(connection, "password");
  // OpenSSH expands "~/" in these; users copy them from their ssh config.
  if (auto path = conn_str(connection, "private_key_path")) out.private_key_path = home::expand(*path);
  out.private_key_passphrase = conn_str(connection, "private_key_passphrase");
  if (auto path = conn_str(connection, "known_hosts_path")) out.known_hosts_path = home::expand(*path);
  out.host_key_fingerprint = conn_str(connection, "host_key_fingerprint");
  out.accept_unknown_host = conn_bool(connection, "accept_unknown_host").value_or(false);
  return out;
}

}  // namespace destination_sftp::settings
