#pragma once
// Running the `git` program for git packages. Arguments go to git as an
// argument vector, never through a shell, with an empty standard input.
//
//   auto commit = packages::git({"rev-parse", "HEAD"}, clone_dir);
//   if (!commit) return tl::unexpected(commit.error());   // "git rev-parse HEAD: ..."
//
// Blocks until git ends. Thread-compatible.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "result/result.h"

namespace qel_core::packages {

inline constexpr std::string_view kNoGit =
    "git isn't installed (needed for git packages); install git, or use a `local:` package";

/// git's standard output, trimmed, when it exits successfully; otherwise
/// "git {args}: {detail}" with its standard error (or its exit status when
/// that is empty), or kNoGit when there is no git to run.
[[nodiscard]] result::Result<std::string> git(const std::vector<std::string>& args,
                                              const std::optional<std::filesystem::path>& working_directory);

}  // namespace qel_core::packages
