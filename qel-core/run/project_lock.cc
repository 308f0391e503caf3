#include "qel-core/run/project_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace qel_core::run {
namespace {

// The holder's process id, padded to one length for every id, so that a
// record written over another replaces it whole.
std::string holder_record() { return fmt::format("{:<10}\n", ::getpid()); }

// A lock file comes into being with the id of its creator already in it
// (written under a name of its own, then linked into place), so a command
// that finds it locked never reads it empty. Another command creating it
// at the same moment is no failure: one of the two files wins.
result::Result<void> create_holding(const std::filesystem::path& path, const std::string& record) {
  const auto draft = path.parent_path() / fmt::format(".lock.{}.tmp", ::getpid());
  const int fd = ::open(draft.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return result::fail("can't create {}: {}", path.string(), std::strerror(errno));
  const bool written = ::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
  const int write_error = errno;
  ::close(fd);
  const int linked = written ? ::link(draft.c_str(), path.c_str()) : -1;
  const int link_error = errno;
  ::unlink(draft.c_str());
  if (!written) return result::fail("can't create {}: {}", path.string(), std::strerror(write_error));
  if (linked != 0 && link_error != EEXIST)
    return result::fail("can't create {}: {}", path.string(), std::strerror(link_error));
  return {};
}

}  // namespace

result::Result<ProjectLock> ProjectLock::acquire(const std::filesystem::path& project_dir) {
  const auto target = project_dir / "target";
  std::error_code error;
  const bool made_target = std::filesystem::create_directories(target, error);
  if (error) return result::fail("can't create {}: {}", target.string(), error.message());
  auto path = target / ".lock";
  const std::string record = holder_record();
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) {
    if (auto made = create_holding(path, record); !made) return tl::unexpected(made.error());
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) return result::fail("can't open {}: {}", path.string(), std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int why = errno;
    std::string holder;
    if (why == EWOULDBLOCK) {
      char buffer[32];
      const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
      if (n > 0) holder.assign(buffer, static_cast<std::size_t>(n));
      holder = holder.substr(0, holder.find_first_of(" \n"));
    }
    ::close(fd);
    if (why != EWOULDBLOCK) return result::fail("can't lock {}: {}", path.string(), std::strerror(why));
    return result::fail("another qel command ({}) is working on this project; try again when it has finished",
                        holder.empty() ? std::string("pid unknown") : "pid " + holder);
  }
  // One write of a record as long as every other replaces the last
  // holder's id whole; the file is never empty or half written.
  if (::pwrite(fd, record.data(), record.size(), 0) != static_cast<ssize_t>(record.size()) ||
      ::ftruncate(fd, static_cast<off_t>(record.size())) != 0) {
    // The lock holds without the id; only the message of a second command loses it.
  }
  return ProjectLock(fd, std::move(path), made_target);
}

ProjectLock::ProjectLock(ProjectLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), made_target_(other.made_target_) {}

ProjectLock::~ProjectLock() {
  if (fd_ < 0) return;
  if (made_target_) {
    // Still holding the lock: nobody else works on target/ meanwhile.
    const auto target = path_.parent_path();
    std::error_code error;
    std::filesystem::directory_iterator it(target, error), end;
    bool only_lock = !error;
    for (; only_lock && it != end; it.increment(error)) only_lock = !error && it->path() == path_;
    if (only_lock && std::filesystem::remove(path_, error)) std::filesystem::remove(target, error);
  }
  ::close(fd_);
}

}  // namespace qel_core::run
