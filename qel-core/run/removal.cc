/*
 * Clears folders below target/ by renaming them out of the way and deleting them on threads. Both
 * public calls first pass the path through `checked_below_target` and do nothing if it is refused.
 * Each accepted path then goes to `in_background`, whose threads collect in `threads_` until
 * `wait` joins them.
 */
#include "qel-core/run/removal.h"

#include <unistd.h>

#include <atomic>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "qel-core/run/binding_run.h"

namespace qel_core::run {
namespace {

namespace fs = std::filesystem;

// Shared by the whole process: with the process id it makes each aside name distinct, as in
// `.default.old-4242-0`, then `.default.old-4242-1`.
std::atomic<unsigned> counter{0};

// Hidden siblings of `path` that hold a former `path` waiting to go.
std::string aside_prefix(const fs::path& path) { return fmt::format(".{}.old-", path.filename().string()); }

}  // namespace

void Removal::set_aside(const fs::path& target, const fs::path& path) {
  const auto checked = checked_below_target(target, path);
  if (!checked) return;
  std::vector<fs::path> doomed;
  std::error_code error;
  const std::string prefix = aside_prefix(*checked);
  // Leftovers are listed before the rename, so the new aside folder isn't queued twice.
  for (fs::directory_iterator it(checked->parent_path(), error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with(prefix)) doomed.push_back(it->path());
  }
  const auto aside = checked->parent_path() / fmt::format("{}{}-{}", prefix, ::getpid(), counter.fetch_add(1));
  // The new name is in the same folder, so this is a plain rename that frees the path at once,
  // whatever its size.
  fs::rename(*checked, aside, error);
  if (error) fs::remove_all(*checked, error);
  else doomed.push_back(aside);
  for (auto& path : doomed) in_background(std::move(path));
}

void Removal::remove(const fs::path& target, const fs::path& path) {
  const auto checked = checked_below_target(target, path);
  if (!checked) return;
  in_background(*checked);
}

void Removal::in_background(fs::path path) {
  const auto remove = [path = std::move(path)] {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  };
  try {
    // Passes a copy of `remove`, so the original still holds its path if starting the thread
    // throws.
    threads_.emplace_back(remove);
  } catch (const std::system_error&) {
    remove();  // no thread to be had: here and now
  }
}

void Removal::wait() {
  for (auto& thread : threads_) thread.join();
  // A thread can be joined only once; emptying the list lets the destructor call `wait` again.
  threads_.clear();
}

}  // namespace qel_core::run
