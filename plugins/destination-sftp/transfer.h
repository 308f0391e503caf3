#pragma once
// The SFTP work of a delivery once the session is open: the missing
// directories of the remote path, then the file itself.
//
//   transfer::make_directories(sftp, "/data/out/r.txt");   // /data, /data/out
//   auto copied = transfer::copy(sftp, "/tmp/r.txt", "/data/out/r.txt");
//   if (!copied && copied.error().created) transfer::remove(sftp, "/data/out/r.txt");

#include <cstddef>
#include <string>

#include <libssh/sftp.h>

#include "result/result.h"

namespace destination_sftp::transfer {

/// Each SFTP write waits for the server's answer, so pieces are as large
/// as OpenSSH's server takes comfortably (it refuses messages over 256 KiB).
inline constexpr std::size_t kPieceBytes = 128 * 1024;

/// Visits every directory piece of `remote_path` in order and creates the
/// ones the server doesn't have. "/" is never queried; a doubled "/" is
/// skipped. Fails with "can't create directory {}: {}" naming the path
/// built so far.
[[nodiscard]] result::Result<void> make_directories(sftp_session sftp, const std::string& remote_path);

struct Failure {
  std::string text;
  /// Whether the remote file was opened (created or truncated): only then
  /// is there a partial file of ours to remove.
  bool created = false;
};

/// Writes the local file to `remote_path` (created or truncated), streamed
/// piece by piece, and stops between pieces once a signal asked to stop.
/// Fails with "can't read {}: {}" or "can't create {}: {}" (nothing
/// created), or with the reason alone once the remote file is open; the
/// caller removes the partial file and says so.
[[nodiscard]] tl::expected<void, Failure> copy(sftp_session sftp, const std::string& local_path,
                                               const std::string& remote_path);

/// Removes `remote_path`; whether that worked.
bool remove(sftp_session sftp, const std::string& remote_path);

/// The text of the last SFTP failure on this session.
std::string error_text(sftp_session sftp);

}  // namespace destination_sftp::transfer
