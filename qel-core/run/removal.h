#pragma once
// Folders below target/ removed on a thread of their own. Removing a large
// file takes the kernel tens of milliseconds (its cached pages and its
// blocks are freed), which a run need not wait for: the previous run's
// folder is renamed aside, so the new run starts in its place at once, and
// goes while the query runs; the spool goes while the files are delivered.
//
//   Removal removal;
//   removal.set_aside(target, run_dir);          // run_dir is free now
//   ...
//   removal.remove(target, run_dir / ".spool");  // after the last read of it
//   removal.wait();                            // the destructor waits too

#include <filesystem>
#include <thread>
#include <vector>

namespace qel_core::run {

/// Single-threaded: the removals run on their own threads, the calls come
/// from one. Failures are ignored, as `remove_below_target` ignores them.
class Removal {
 public:
  Removal() = default;
  Removal(const Removal&) = delete;
  Removal& operator=(const Removal&) = delete;
  ~Removal() { wait(); }

  /// Renames `path` (checked as `remove_below_target` checks it) to a hidden
  /// sibling and removes that in the background, together with any such
  /// sibling that a run ended before its removal was done left behind.
  /// Where the rename fails, `path` is removed here and now.
  void set_aside(const std::filesystem::path& target, const std::filesystem::path& path);
  /// Removes `path` (checked the same way) in the background.
  void remove(const std::filesystem::path& target, const std::filesystem::path& path);
  /// Waits until every removal asked for is done.
  void wait();

 private:
  void in_background(std::filesystem::path path);

  std::vector<std::thread> threads_;
};

}  // namespace qel_core::run
