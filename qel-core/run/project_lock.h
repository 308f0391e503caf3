#pragma once
// One qel command at a time per project: `run`, `compile`, `validate` and
// `clean` hold an exclusive lock on `target/.lock` for as long as they work
// on `target/`, and `deps` while it rewrites the packages and plugins they
// use. The kernel releases it when the process ends, however it ends, so a
// crashed command never leaves the project locked.
//
//   auto lock = run::ProjectLock::acquire(project_dir);
//   if (!lock) { printer.error(lock.error().message); return 1; }
//
// A second command fails at once, naming the holder's process id. The lock
// file holds that id as text; nothing else reads it.

#include <filesystem>

#include "result/result.h"

namespace qel_core::run {

class ProjectLock {
 public:
  /// Creates `target/` when missing, opens `target/.lock` (never through a
  /// link) and takes the lock without waiting. Fails with "another qel
  /// command (pid N) is working on this project; try again when it has
  /// finished" while another process holds it, or with the system's error.
  [[nodiscard]] static result::Result<ProjectLock> acquire(const std::filesystem::path& project_dir);

  ProjectLock(ProjectLock&& other) noexcept;
  ProjectLock& operator=(ProjectLock&&) = delete;
  /// Releases the lock; a `target/` that `acquire` created and that holds
  /// nothing but the lock file goes too.
  ~ProjectLock();

  /// The lock file, which `clean` keeps until it has removed everything else.
  const std::filesystem::path& path() const { return path_; }

 private:
  ProjectLock(int fd, std::filesystem::path path, bool made_target)
      : fd_(fd), path_(std::move(path)), made_target_(made_target) {}
  int fd_;
  std::filesystem::path path_;
  bool made_target_;  // target/ didn't exist: a command that put nothing else there leaves none
};

}  // namespace qel_core::run
