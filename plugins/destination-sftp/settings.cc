/*
 * Turns a profile's connection object into Settings: the shared login reader fills the common
 * fields or fails, then the SFTP keys are added; a profile with neither password nor key passes
 * here and is refused in Session::authenticate.
 */
#include "plugins/destination-sftp/settings.h"

#include "plugins/destination-sftp/home.h"
#include "qel-protocol/plugin/interfaces.h"
#include "qel-protocol/plugin/server.h"

namespace destination_sftp::settings {

using qel_protocol::plugin::conn_bool;
using qel_protocol::plugin::conn_str;

result::Result<Settings> read(const qel_protocol::Json& connection) {
  auto parsed = qel_protocol::plugin::conn_login<Settings>(connection, kDefaultPort);
  if (!parsed) return parsed;
  // Refers into parsed, so the assignments below change the value returned at the end.
  Settings& out = *parsed;
  out.password = conn_str(connection, "password");
  // OpenSSH expands "~/" in these; users copy them from their ssh config.
  if (auto path = conn_str(connection, "private_key_path")) out.private_key_path = home::expand(*path);
  out.private_key_passphrase = conn_str(connection, "private_key_passphrase");
  // Stays unset when the key is absent, and Connection::open then uses
  // host_check::home_known_hosts().
  if (auto path = conn_str(connection, "known_hosts_path")) out.known_hosts_path = home::expand(*path);
  out.host_key_fingerprint = conn_str(connection, "host_key_fingerprint");
  out.accept_unknown_host = conn_bool(connection, "accept_unknown_host").value_or(false);
  return parsed;
}

}  // namespace destination_sftp::settings
