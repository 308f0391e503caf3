#pragma once
// File-tree chores of package installation: a private temporary directory,
// copying a cloned working tree into the project, and removing a tree that
// may hold read-only entries.
//
//   auto temp = packages::make_temp_dir("qel-package-1234-util");
//   packages::copy_tree(*temp, installed);   // without .git, never leaving the tree
//   packages::remove_dir_force(*temp);
//
// Thread-compatible: callers own the trees they name.

#include <filesystem>
#include <string_view>
#include <system_error>

#include "result/result.h"

namespace qel_core::packages {

/// A new directory in the system's temporary directory, named `prefix`, a
/// hyphen and six random characters, readable by its owner only (mkdtemp),
/// so no other user can guess it, plant a link there or read the clone.
[[nodiscard]] result::Result<std::filesystem::path> make_temp_dir(std::string_view prefix);

/// Copies the entries of `source` into `target` (created with its parents),
/// leaving out every entry named `.git`. A symbolic link is never copied as a
/// link and never followed out of `source`: one that leads to a regular file
/// inside the tree is copied as that file, one that leads to a directory
/// inside is left out (its files are copied where they are), and any other
/// fails the copy, so a package can't bring in a file from elsewhere on the
/// machine. Permission bits are copied without set-id bits and without write
/// permission for group or others. The first failure ends the copy.
[[nodiscard]] result::Result<void> copy_tree(const std::filesystem::path& source,
                                             const std::filesystem::path& target);

/// Removes `path` with everything below it, first giving its owner write
/// and search permission on directories that lack them; nothing is ever made
/// writable by group or others. Links are removed, never followed.
std::error_code remove_dir_force(const std::filesystem::path& path);

}  // namespace qel_core::packages
