#pragma once
// Files replaced whole or not at all. The new content goes to a temporary
// file beside the target (created fresh, never through a link), is flushed
// to disk, then renamed over the target: a reader, a crash or a full disk
// finds the old file or the whole new one, never a part, and a link planted
// in the target's place is replaced, not written through. Files that every
// run writes again may skip the flush (`Durability::Readers`).
//
//   if (auto done = replace_file::write(dir / "run_results.json", text); !done) ...
//   if (auto done = replace_file::copy(output, destination); !done) ...
//
// Errors are the system's texts ("No space left on device"). Safe from any
// thread for distinct targets.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "result/result.h"

namespace qel_core::run::replace_file {

/// What a replacement withstands.
enum class Durability {
  /// Readers and a crash: the new content is on disk before the rename.
  Crash,
  /// Readers and a full disk only: no wait for the disk, which costs more
  /// than the write itself for a small file. For files every run writes
  /// again, such as the compiled SQL.
  Readers,
};

/// Replaces `target` with `contents`. With `mode`, the new file has exactly
/// those permission bits from the moment it exists (files holding secrets);
/// without, 0644 less the umask.
[[nodiscard]] result::Result<void> write(const std::filesystem::path& target, std::string_view contents,
                                         std::optional<mode_t> mode = std::nullopt,
                                         Durability durability = Durability::Crash);

/// Removes from `dir` the temporary files of replacements whose process is
/// gone (one killed mid-copy leaves its `.<name>.<pid>-<n>.tmp` behind).
/// Failures are ignored: what stays is tried again next time.
void remove_leftovers(const std::filesystem::path& dir);

/// Replaces `target` with a copy of the file `from`.
[[nodiscard]] result::Result<void> copy(const std::filesystem::path& from, const std::filesystem::path& target);

}  // namespace qel_core::run::replace_file
