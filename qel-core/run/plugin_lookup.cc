/*
 * Finds a plugin's executable in steps: the declaration first, then the lock file, then the
 * installed builds. A `local:` declaration settles the matter either way and never reaches the
 * lock or the installed builds. Otherwise the declared requirement and the locked version, each
 * possibly absent, go together to `plugins::find`, which picks the build.
 */
#include "qel-core/run/plugin_lookup.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/std.h>

#include "qel-core/lock.h"
#include "qel-core/plugins/installed.h"
#include "qel-core/slash.h"
#include "semver/requirement.h"

namespace qel_core::run {

result::Result<std::filesystem::path> find_plugin_in(const std::filesystem::path& root,
                                                     const std::vector<project::PluginRequirement>& plugins,
                                                     qel_protocol::Kind kind, std::string_view name) {
  // The first declaration with this kind and name counts. A plugin that isn't declared is still
  // looked up, with no requirement.
  const auto declared = std::find_if(plugins.begin(), plugins.end(), [&](const auto& p) {
    return p.kind == kind && p.name == name;
  });
  std::optional<semver::Requirement> requirement;
  if (declared != plugins.end()) {
    if (const auto* local = std::get_if<project::PluginSource::Local>(&declared->source.where)) {
      // An absolute `local:` path replaces `root` in this join; a relative one is taken from the
      // project directory.
      const auto path = root / local->path;
      std::error_code error;
      // The `error` overload keeps a file system error from throwing; it ends in the same failure
      // as a missing file. Execute permission is not checked.
      if (std::filesystem::is_regular_file(path, error)) return path;
      return result::fail("the {} plugin `{}` is declared `local: {}`, but there's no file at {}", kind.word(), name,
                          local->path, shown(path));
    }
    auto parsed = semver::Requirement::parse(declared->version);
    requirement = parsed ? std::move(*parsed) : *semver::Requirement::parse("*");
  }
  std::optional<semver::Version> pinned;
  // When loading fails, its error is dropped and `pinned` stays empty, so the search goes by the
  // requirement alone.
  if (auto lock = lock::Lock::load(root)) pinned = lock->version(kind, name);

  auto dir = plugins::plugins_dir(root);
  if (!dir) return tl::unexpected(dir.error());
  if (auto found = plugins::find(*dir, kind, name, requirement, pinned)) return found->plugin.path;
  return result::fail("the {} plugin `{}` isn't installed (looked in {}); run `qel deps` to install the project's plugins",
                      kind.word(), name, shown(*dir));
}

}  // namespace qel_core::run
