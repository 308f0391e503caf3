#include "qel-core/run/project_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace qel_core::run {

result::Result<ProjectLock> ProjectLock::acquire(const std::filesystem::path& project_dir) {
  const auto target = project_dir / "target";
  std::error_code error;
  const bool made_target = std::filesystem::create_directories(target, error);
  if (error) return result::fail("can't create {}: {}", target.string(), error.message());
  auto path = target / ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return result::fail("can't open {}: {}", path.string(), std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int why = errno;
    std::string holder;
    if (why == EWOULDBLOCK) {
      char buffer[32];
      const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
      if (n > 0) holder.assign(buffer, static_cast<std::size_t>(n));
      while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
    }
    ::close(fd);
    if (why != EWOULDBLOCK) return result::fail("can't lock {}: {}", path.string(), std::strerror(why));
    return result::fail("another qel command ({}) is working on this project; try again when it has finished",
                        holder.empty() ? std::string("pid unknown") : "pid " + holder);
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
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
