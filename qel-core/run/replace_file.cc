#include "qel-core/run/replace_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace qel_core::run::replace_file {
namespace {

namespace fs = std::filesystem;

std::atomic<unsigned> counter{0};

tl::unexpected<result::Error> system_error(int error) { return result::fail(std::strerror(error)); }

// A temporary file beside `target`, open for writing, that the destructor
// removes unless it was renamed into place.
class Temporary {
 public:
  explicit Temporary(const fs::path& target, std::optional<mode_t> mode = std::nullopt)
      : path_(target.parent_path() /
              fmt::format(".{}.{}-{}.tmp", target.filename().string(), ::getpid(), counter.fetch_add(1))) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode.value_or(0644));
    // The umask may have taken bits the caller asked for.
    if (fd_ >= 0 && mode && ::fchmod(fd_, *mode) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Temporary() {
    if (fd_ >= 0) ::close(fd_);
    if (!placed_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }

  result::Result<void> write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return system_error(errno);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // Flushed, closed (a full disk may show only here), then renamed.
  result::Result<void> place(const fs::path& target, Durability durability = Durability::Crash) {
    if (durability == Durability::Crash && ::fsync(fd_) != 0 && errno != EINVAL) return system_error(errno);
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return system_error(errno);
    if (::rename(path_.c_str(), target.c_str()) != 0) return system_error(errno);
    placed_ = true;
    return {};
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool placed_ = false;
};

// The process id in the name of one of our temporary files:
// ".<name>.<pid>-<n>.tmp".
std::optional<pid_t> temporary_owner(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.starts_with('.') || !name.ends_with(kSuffix)) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  const auto dot = name.rfind('.');
  if (dot == 0 || dot == std::string_view::npos) return std::nullopt;
  const auto id = name.substr(dot + 1);
  const auto dash = id.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto digits = [](std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(id.substr(0, dash)) || !digits(id.substr(dash + 1))) return std::nullopt;
  pid_t pid = 0;
  if (std::from_chars(id.data(), id.data() + dash, pid).ec != std::errc() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

void remove_leftovers(const fs::path& dir) {
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const auto owner = temporary_owner(it->path().filename().string());
    // A process that still lives may be writing it.
    if (!owner || *owner == ::getpid() || ::kill(*owner, 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    if (it->symlink_status(ignored).type() == fs::file_type::regular) ::unlink(it->path().c_str());
  }
}

result::Result<void> write(const fs::path& target, std::string_view contents, std::optional<mode_t> mode,
                           Durability durability) {
  Temporary temporary(target, mode);
  if (temporary.fd() < 0) return system_error(errno);
  if (auto done = temporary.write(contents); !done) return done;
  return temporary.place(target, durability);
}

result::Result<void> copy(const fs::path& from, const fs::path& target) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return system_error(errno);
  Temporary temporary(target);
  if (temporary.fd() < 0) {
    const int error = errno;
    ::close(in);
    return system_error(error);
  }
  // In the kernel first: no copy through this process, and a clone of the
  // blocks where the file system shares them (btrfs, XFS). File systems and
  // kernels that can't (another file system, an old kernel) say so on the
  // first call, and the bytes go through a buffer from where it stopped.
  bool in_kernel = true;
  for (bool first = true;; first = false) {
    const ssize_t n = ::copy_file_range(in, nullptr, temporary.fd(), nullptr, std::size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) break;
    if (errno == EINTR) continue;
    const int error = errno;
    if (first && (error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EPERM)) {
      in_kernel = false;
      break;
    }
    ::close(in);
    return system_error(error);
  }
  if (in_kernel) {
    ::close(in);
    return temporary.place(target);
  }
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(in);
      return system_error(error);
    }
    if (n == 0) break;
    if (auto done = temporary.write({buffer, static_cast<std::size_t>(n)}); !done) {
      ::close(in);
      return done;
    }
  }
  ::close(in);
  return temporary.place(target);
}

}  // namespace qel_core::run::replace_file
