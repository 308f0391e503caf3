#pragma once
// The connection object of a source profile, read and checked before any
// network work: where to connect, as whom, how to secure it, and what the
// session does first.
//
//   auto settings = settings::read(connection);   // fails on a bad `port`,
//   settings->address();                          // "db.example:5432/sales"

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "result/result.h"

namespace source_postgres::settings {

/// PostgreSQL's usual `sslmode` meanings.
enum class SslMode { Disable, Prefer, Require, VerifyCa, VerifyFull };

inline constexpr std::uint16_t kDefaultPort = 5432;

struct Settings {
  /// A TCP host name or address, or the folder of the server's socket when
  /// it starts with "/".
  std::string host = "localhost";
  std::uint16_t port = kDefaultPort;
  /// The port as the profile wrote it, for messages ("6543", "+6543").
  std::string port_text = "5432";
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> database;
  std::optional<std::uint64_t> connect_timeout_s;
  /// `connect_timeout_s`, else 30 s: a server that accepts the connection and
  /// never answers must not hang the run (0 waits for ever, when asked for).
  std::uint64_t connect_timeout() const { return connect_timeout_s.value_or(30); }
  SslMode sslmode = SslMode::Prefer;
  /// Path of an extra trusted root certificate and the file's PEM text.
  std::optional<std::string> sslrootcert;
  std::string sslrootcert_pem;
  std::optional<std::string> role;
  std::optional<std::string> schema;

  /// "{host}:{port}/{database}", the database empty when none was given.
  std::string address() const;
};

/// Reads `connection` (a JSON object), checking in this order: the port,
/// the `sslrootcert` file (read and parsed, whatever the mode), the mode.
/// Failures: "invalid `port` `{}`", "`port` must be a number", "can't read
/// sslrootcert {}: {}", the TLS library's text for a file that holds no PEM
/// certificate, "unknown `sslmode` `{}` (disable, prefer, require,
/// verify-ca, verify-full)".
[[nodiscard]] result::Result<Settings> read(const nlohmann::ordered_json& connection);

}  // namespace source_postgres::settings
