#pragma once
// Putting one registry plugin version on disk for this platform and saying
// what `qel.lock` should pin for it.
//
//   auto locked = manager::install(dir, *plugin, *version, pinned_checksums);
//   if (!locked) return tl::unexpected(locked.error());   // nothing was damaged
//   lock.section(kind)[name] = *locked;
//
// Downloaded code is never placed unchecked: the bytes must match the
// registry's published digest or the one `qel.lock` pins, and with neither
// the install is refused. The executable reaches its place by one rename, so
// an installed version is never half-written. Single-threaded per call; two
// processes installing the same version each finish with a whole file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qel-core/diag.h"
#include "qel-core/lock.h"
#include "qel-core/manager/index.h"
#include "qel-core/project/model.h"
#include "result/result.h"

namespace qel_core::manager {

/// The SHA-256 digest of `bytes` in lower-case hexadecimal.
std::string sha256_hex(std::string_view bytes);

/// `<directory>/<kind>/<name>/<version>/qel-<kind>-<name>`. Names come from
/// registries and the command line, so only `[a-z0-9_]+` becomes a path;
/// anything else fails with "`{}` isn't a valid plugin name ...".
[[nodiscard]] result::Result<std::filesystem::path> install_path(const std::filesystem::path& directory, Kind kind,
                                                                 std::string_view name,
                                                                 const semver::Version& version);

/// The digests the version's artifacts publish, by platform, lower case.
lock::Checksums published_checksums(const IndexVersion& version);

/// Downloads, checks and places `version` of `plugin` under `directory`.
/// `locked` is the plugin's pinned checksums, when it has a pin.
[[nodiscard]] result::Result<lock::Locked> install(const std::filesystem::path& directory, const IndexPlugin& plugin,
                                                   const IndexVersion& version,
                                                   const std::optional<lock::Checksums>& locked);

/// `install` into the shared plugin cache, then a link (or copy) into `directory`.
[[nodiscard]] result::Result<lock::Locked> install_linked(const std::filesystem::path& directory,
                                                          const IndexPlugin& plugin, const IndexVersion& version,
                                                          const std::optional<lock::Checksums>& locked);

struct Installed {
  lock::Locked locked;
  bool downloaded = false;  // false when an executable already in place was adopted
};

/// Resolves a declared plugin to a version of `index` (by its pin `locked`,
/// else by its requirement) and installs it.
[[nodiscard]] result::Result<Installed> install_one(const std::filesystem::path& directory, const Index& index,
                                                    const project::PluginRequirement& requirement,
                                                    const std::optional<lock::Locked>& locked);

/// Adds a hint from the default registry to each diagnostic about an
/// undeclared plugin; leaves them all as they are when the registry can't
/// be read.
void explain_undeclared(diag::Diagnostics& diagnostics);

}  // namespace qel_core::manager
