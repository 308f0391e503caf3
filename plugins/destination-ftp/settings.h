#pragma once
// The connection object of an FTP destination profile.
//
//   auto settings = settings::read(connection);   // host, port, user, ...

#include <cstdint>
#include <optional>
#include <string>

#include "qel-protocol/json.h"
#include "qel-protocol/plugin/server.h"
#include "result/result.h"

namespace destination_ftp::settings {

inline constexpr std::uint16_t kDefaultPort = 21;

/// `host`, `port` and `username` as every plugin that logs in reads them,
/// then this protocol's own keys.
struct Settings : qel_protocol::plugin::Server {
  std::string password;  // empty when the profile has none
  /// As written; "none" when absent. Checked once the server answered.
  std::string tls = "none";
  bool accept_invalid_certs = false;
  bool passive = true;
};

/// Reads `host`, the port and `username` in that order, failing with the
/// first problem. Fails with "`{}` holds a line break" for a user name or
/// password that would end an FTP command early.
[[nodiscard]] result::Result<Settings> read(const qel_protocol::Json& connection);

}  // namespace destination_ftp::settings
