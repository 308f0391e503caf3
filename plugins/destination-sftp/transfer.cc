/*
 * Creates the directories a remote path lacks, then streams one local file into the remote one,
 * over an SFTP session the caller has already opened. make_directories has to run first, because
 * copy only opens the file and fails if its directory is missing. The functions share nothing but
 * the session, whose last error error_text reads, so that text must be taken before another SFTP
 * call replaces it.
 */
#include "plugins/destination-sftp/transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/core.h>
#include <libssh/libssh.h>

#include "qel-protocol/plugin/stop.h"
#include "qel-protocol/util.h"

namespace destination_sftp::transfer {
namespace {

// Built only after the open succeeded, so it closes a valid descriptor on each return from copy.
struct CloseFd {
  int fd;
  ~CloseFd() { ::close(fd); }
};

}  // namespace

std::string error_text(sftp_session sftp) {
  switch (sftp_get_error(sftp)) {
    case SSH_FX_EOF: return "end of file";
    case SSH_FX_NO_SUCH_FILE: return "no such file or directory";
    case SSH_FX_PERMISSION_DENIED: return "permission denied";
    case SSH_FX_BAD_MESSAGE: return "the server got a bad message";
    case SSH_FX_NO_CONNECTION: return "no connection";
    case SSH_FX_CONNECTION_LOST: return "connection lost";
    case SSH_FX_OP_UNSUPPORTED: return "the server doesn't support this";
    case SSH_FX_INVALID_HANDLE: return "invalid handle";
    case SSH_FX_NO_SUCH_PATH: return "no such path";
    case SSH_FX_FILE_ALREADY_EXISTS: return "a file of that name exists";
    case SSH_FX_WRITE_PROTECT: return "the file system is write-protected";
    case SSH_FX_NO_MEDIA: return "no medium";
    case SSH_FX_FAILURE:  // the server's own words say more
    // libssh keeps this text in the session; returning std::string copies it, so the message
    // survives later calls.
    default: return ssh_get_error(sftp->session);
  }
}

result::Result<void> make_directories(sftp_session sftp, const std::string& remote_path) {
  std::string directory;
  std::size_t start = 0;
  // What follows the last slash is the file name and is never visited: "/data/out/r.txt" checks
  // /data and /data/out, while "r.txt" makes no request.
  for (std::size_t slash; (slash = remote_path.find('/', start)) != std::string::npos; start = slash + 1) {
    const std::string piece = remote_path.substr(start, slash - start);
    if (piece.empty()) {
      // An empty piece at offset 0 is a leading slash and makes the path absolute; a later one, as
      // in "a//b/f", adds nothing.
      if (start == 0) directory.assign(1, '/');
      continue;
    }
    if (!directory.empty() && directory.back() != '/') directory += '/';
    directory += piece;
    // Any entry of that name will do: if it isn't a directory, the next
    // step says so in the server's words.
    if (sftp_attributes found = sftp_stat(sftp, directory.c_str())) {
      sftp_attributes_free(found);
      continue;
    }
    // A stat that failed for another reason than a missing entry also comes here, and mkdir's
    // error is then the one reported.
    if (sftp_mkdir(sftp, directory.c_str(), 0777) != SSH_OK)
      return result::fail("can't create directory {}: {}", directory, error_text(sftp));
  }
  return {};
}

tl::expected<void, Failure> copy(sftp_session sftp, const std::string& local_path, const std::string& remote_path) {
  using Fail = tl::unexpected<Failure>;
  const int fd = ::open(local_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Failure{fmt::format("can't read {}: {}", local_path, std::strerror(errno)), false});
  CloseFd closer{fd};

  // A stop that came before the open leaves an earlier file as it was.
  if (const auto signal = qel_protocol::plugin::stop::requested())
    return Fail(Failure{qel_protocol::util::interrupted_by(*signal), false});
  // 0666 with the server's umask: the server's usual file mode.
  sftp_file file = sftp_open(sftp, remote_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!file) return Fail(Failure{fmt::format("can't create {}: {}", remote_path, error_text(sftp)), false});

  std::string failure;
  std::vector<char> piece(kPieceBytes);
  for (;;) {
    if (const auto signal = qel_protocol::plugin::stop::requested()) {
      failure = qel_protocol::util::interrupted_by(*signal);
      break;
    }
    const ssize_t got = ::read(fd, piece.data(), piece.size());
    // Going back to the top looks at the stop request again before the next read.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      failure = fmt::format("can't read {}: {}", local_path, std::strerror(errno));
      break;
    }
    if (got == 0) break;
    if (sftp_write(file, piece.data(), static_cast<std::size_t>(got)) != got) {
      failure = error_text(sftp);
      break;
    }
  }
  // Each break above ends here, so the remote handle is closed on failure too. A failed close
  // counts as a failed copy, but never replaces an earlier cause.
  if (sftp_close(file) != SSH_OK && failure.empty()) failure = error_text(sftp);
  if (failure.empty()) return {};
  return Fail(Failure{std::move(failure), true});
}

bool remove(sftp_session sftp, const std::string& remote_path) {
  return sftp_unlink(sftp, remote_path.c_str()) == SSH_OK;
}

}  // namespace destination_sftp::transfer
