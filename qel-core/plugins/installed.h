#pragma once
// Installed plugin executables: where the plugins directory is, what is in
// it, which executable a declared plugin uses, and how one is placed there.
//
//   auto dir = plugins::plugins_dir(project_dir);            // Result<path>
//   auto found = plugins::find(*dir, Kind::Source, "postgres", requirement, pinned);
//   if (found && found->warning) ... show it ...
//   start(found->plugin.path, ...);
//
// Layout below a plugins directory, both forms side by side:
//   qel-<kind>-<name>                              flat, no version
//   <kind>/<name>/<version>/qel-<kind>-<name>      versioned (singular kind word)
//
// Every call reads the file system afresh; nothing is cached. Thread-safe.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel-protocol/kind.h"
#include "result/result.h"
#include "semver/requirement.h"
#include "semver/version.h"

namespace qel_core::plugins {

using qel_protocol::Kind;

struct InstalledPlugin {
  Kind kind;
  std::string name;
  std::optional<semver::Version> version;  // none for a flat executable
  std::filesystem::path path;

  friend bool operator==(const InstalledPlugin&, const InstalledPlugin&) = default;
};

/// `QEL_PLUGINS_DIR` when set and non-empty; else `<project>/qel_deps/plugins`;
/// else (outside a project) the shared cache, which fails as `cache_dir` does.
[[nodiscard]] result::Result<std::filesystem::path> plugins_dir(
    const std::optional<std::filesystem::path>& project_dir);

/// `QEL_PLUGINS_DIR` when set and non-empty, else `<home>/.qel/plugins`, the
/// home from HOME or the user database. With no home directory at all there
/// is no shared cache and this fails, rather than pointing at a directory
/// relative to wherever the program happens to run.
[[nodiscard]] result::Result<std::filesystem::path> cache_dir();

/// Flat executables in file-name order, then versioned installs of sources,
/// formats and destinations, names in file-name order, versions ascending.
/// Only regular files (after links) with an execute bit count. A directory
/// that can't be read lists nothing.
std::vector<InstalledPlugin> discover(const std::filesystem::path& directory);

struct Found {
  InstalledPlugin plugin;
  /// Set when a pinned version isn't installed and a flat executable stands
  /// in for it: the caller shows it, since the run then uses an unpinned build.
  std::optional<std::string> warning;
};

/// The executable for a declared plugin: the pinned `exact_version` (or, failing
/// that, a flat executable, with a warning); without a pin, the best version
/// for `requirement` (stable first), else a flat executable. None when nothing fits.
std::optional<Found> find(const std::filesystem::path& directory, Kind kind, std::string_view name,
                          const std::optional<semver::Requirement>& requirement,
                          const std::optional<semver::Version>& exact_version);

/// Creates the missing folders of `dir`. A `.qel` folder made directly in
/// the home directory is 0700, as `qel init` makes it: it holds profiles.yml
/// and its secrets, whichever of the two creates it first.
[[nodiscard]] result::Result<void> create_dirs(const std::filesystem::path& dir);

/// Places the executable `source` at `target` by a hard link, or by a copy
/// with mode 0755 across file systems. Both go to a temporary name beside the
/// target first and are renamed into place, so a failure leaves any plugin
/// already at `target` untouched.
[[nodiscard]] result::Result<void> link_or_copy(const std::filesystem::path& source,
                                                const std::filesystem::path& target);

namespace detail {
/// `cache_dir` with the environment and home directory given: `plugins_env`
/// is QEL_PLUGINS_DIR (null when unset), `home` the home directory found.
[[nodiscard]] result::Result<std::filesystem::path> cache_dir(const char* plugins_env,
                                                              const std::optional<std::string>& home);
}  // namespace detail

}  // namespace qel_core::plugins
