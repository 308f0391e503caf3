/*
 * Turns a destination profile's connection object into Settings: the shared login fields first,
 * then the FTP keys with their defaults, and last a check that neither login string can split a
 * command line.
 */
#include "plugins/destination-ftp/settings.h"

#include "qel-protocol/plugin/interfaces.h"
#include "qel-protocol/plugin/server.h"

namespace destination_ftp::settings {

using qel_protocol::plugin::conn_bool;
using qel_protocol::plugin::conn_str;

result::Result<Settings> read(const qel_protocol::Json& connection) {
  auto parsed = qel_protocol::plugin::conn_login<Settings>(connection, kDefaultPort);
  if (!parsed) return parsed;
  Settings& out = *parsed;
  // A missing password becomes an empty string, which passes the line-break check below like any
  // other value.
  out.password = conn_str(connection, "password").value_or("");
  out.tls = conn_str(connection, "tls").value_or("none");
  out.accept_invalid_certs = conn_bool(connection, "tls_accept_invalid_certs").value_or(false);
  out.passive = conn_bool(connection, "passive").value_or(true);
  // A line break would end the command and start another of the
  // profile's choosing.
  if (out.username.find_first_of("\r\n") != std::string::npos) return result::fail("`username` holds a line break");
  if (out.password.find_first_of("\r\n") != std::string::npos) return result::fail("`password` holds a line break");
  return parsed;
}

}  // namespace destination_ftp::settings
