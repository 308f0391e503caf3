#pragma once
// Making every plugin a project declares usable in one pass: `local:` files
// must exist, the others are taken from the plugins directory, linked from
// the shared cache or downloaded, and `qel.lock` records what is in use.
//
//   auto synced = manager::sync(project, auto_install, pin_unlocked,
//                               [&](const std::string& text) { show("Installed", text); });
//   if (!synced) for (const auto& e : synced.error()) show_error(e);
//
// Every problem is collected rather than stopping at the first. `qel.lock`
// is loaded once and saved at most once, at the end, also after failures,
// so what did install stays pinned. Single-threaded.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qel-core/project/model.h"
#include "semver/version.h"
#include "tl/expected.hpp"

namespace qel_core::manager {

/// One declared plugin that is usable after the sync.
struct Synced {
  qel_protocol::Kind kind;
  std::string name;
  std::optional<semver::Version> version;  // none for `local:` and unversioned executables
  bool installed = false;                  // downloaded by this sync
  friend bool operator==(const Synced&, const Synced&) = default;
};

using Report = std::function<void(const std::string&)>;

/// The declared plugins in declaration order, or every error text in the
/// order they arose. `report` hears "installed {kind} plugin `{name}` {version}"
/// for each download.
[[nodiscard]] tl::expected<std::vector<Synced>, std::vector<std::string>> sync(const project::Project& project,
                                                                               bool auto_install, bool pin_unlocked,
                                                                               const Report& report);

}  // namespace qel_core::manager
