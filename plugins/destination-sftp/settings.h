#pragma once
// The connection object of an SFTP destination profile, read before any
// network work.
//
//   auto settings = settings::read(connection);   // host, port, user, ...

#include <cstdint>
#include <optional>
#include <string>

#include "qel-protocol/json.h"
#include "qel-protocol/plugin/server.h"
#include "result/result.h"

namespace destination_sftp::settings {

inline constexpr std::uint16_t kDefaultPort = 22;

/// `host`, `port` and `username` as every plugin that logs in reads them,
/// then this protocol's own keys.
struct Settings : qel_protocol::plugin::Server {
  std::optional<std::string> password;
  std::optional<std::string> private_key_path;
  std::optional<std::string> private_key_passphrase;
  std::optional<std::string> known_hosts_path;
  std::optional<std::string> host_key_fingerprint;
  bool accept_unknown_host = false;
};

/// Reads `host`, the port and `username` in that order, failing with the
/// first problem; the other keys are optional.
[[nodiscard]] result::Result<Settings> read(const qel_protocol::Json& connection);

}  // namespace destination_sftp::settings
