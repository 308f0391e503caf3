#pragma once
// STOR over a data connection, passive or active, protected with TLS when
// the control connection is.
//
//   auto stored = store::store(control, "r.csv", fd, {passive, tls, host});
//   if (!stored && stored.error().created) ... DELE r.csv

#include <optional>
#include <string>

#include "plugins/destination-ftp/control.h"
#include "plugins/destination-ftp/tls.h"

namespace destination_ftp::store {

/// Pieces read from the local file and written to the data connection.
inline constexpr std::size_t kPieceBytes = 256 * 1024;

struct Mode {
  bool passive = true;
  /// Set when data connections must be TLS (PROT P), with the server name.
  std::optional<tls::Config> tls;
  std::string host;
};

struct Failure {
  std::string text;
  /// Whether the server may hold a file of ours now: it accepted the STOR
  /// or bytes went out. Only then may the caller delete the name.
  bool created = false;
  /// Whether the server stopped answering: its connections are no use for
  /// cleaning up.
  bool stalled = false;
};

/// Streams `local_fd` (already open; `local_path` names it in messages) to
/// `name` in the current directory and reads the server's final reply.
/// Stops between pieces once a signal asked to stop.
[[nodiscard]] tl::expected<void, Failure> store(control::Control& control, const std::string& name, int local_fd,
                                                const std::string& local_path, const Mode& mode);

}  // namespace destination_ftp::store
