#pragma once
// A plugin registry made of plugin programs: each program is asked for its
// kind, name, version and protocol (its handshake), copied in as the
// artifact `qel-<kind>-<name>-<version>`, and listed for this platform in
// `index.json` with its SHA-256 and a path relative to the index. The
// artifacts are the programs themselves, not archives, so a package holding
// the registry has its library dependencies computed from them too. `cmake --install` publishes the built plugins this
// way, so an installed qel installs its own plugins as it installs any
// other: from a registry, checksums checked and pinned.
//
//   auto done = publish(prefix / "share/qel/registry", {build / "qel-format-csv"});

#include <filesystem>
#include <vector>

#include "result/result.h"

namespace qel_core::manager {

/// Writes the artifacts and `index.json` into `folder` (created when
/// missing). Fails with the program's handshake error or "can't write {}: {}".
[[nodiscard]] result::Result<void> publish(const std::filesystem::path& folder,
                                           const std::vector<std::filesystem::path>& programs);

}  // namespace qel_core::manager
