#pragma once
// The connection object of an FTP destination profile.
//
//   auto settings = settings::read(connection);   // host, port, user, ...

#include <cstdint>
#include <optional>
#include <string>

#include "qel-protocol/json.h"
#include "result/result.h"

namespace destination_ftp::settings {

inline constexpr std::uint16_t kDefaultPort = 21;

struct Settings {
  std::string host;
  std::uint16_t port = kDefaultPort;
  std::string username;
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
