/*
 * Walks the declared plugins once and takes each through a chain of ever costlier options: a local
 * file, a copy already in the plugins directory, the shared cache, and last an install from the
 * plugin's index. The first option that works adds to `synced` and moves on to the next plugin.
 * The loaded lock is edited in memory along the way, with `changed` recording whether it must be
 * written back. Indexes are kept for the whole pass, so plugins that share a registry load it
 * once.
 */
#include "qel-core/manager/sync.h"

#include <map>
#include <system_error>

#include <fmt/format.h>

#include "qel-core/lock.h"
#include "qel-core/manager/index.h"
#include "qel-core/manager/install.h"
#include "qel-core/plugins/installed.h"

namespace qel_core::manager {

namespace fs = std::filesystem;

namespace {

// Compares spelling only, without touching the disk: `a/./b` equals `a/b`, but a symlink and its
// target differ.
bool same_path(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

tl::expected<std::vector<Synced>, std::vector<std::string>> sync(const project::Project& project, bool auto_install,
                                                                 bool pin_unlocked, const Report& report) {
  using project::PluginSource;
  auto dir = plugins::plugins_dir(project.root);
  // Without a plugins directory or a readable lock no plugin can be handled, so these two failures
  // end the sync before the loop.
  if (!dir) return tl::unexpected(std::vector{dir.error().message});
  auto loaded = lock::Lock::load(project.root);
  if (!loaded) return tl::unexpected(std::vector{loaded.error().message});
  lock::Lock& lock = *loaded;

  std::vector<std::string> errors;
  std::vector<Synced> synced;
  std::map<std::string, Index> indexes;
  bool changed = false;
  const auto cache = plugins::cache_dir();

  for (const auto& r : project.plugins) {
    const auto kind = r.kind.word();
    const std::string key = fmt::format("{}/{}", kind, r.name);
    auto& section = lock.section(r.kind);

    if (const auto* local = std::get_if<PluginSource::Local>(&r.source.where)) {
      if (!regular_file(project.root / local->path)) {
        errors.push_back(fmt::format("the {} plugin `{}` is declared `local: {}`, but there's no file there", kind,
                                     r.name, local->path));
        continue;
      }
      // Marks the lock as changed only for a new or different path, so a repeated sync leaves the
      // file alone.
      if (auto it = lock.local.find(key); it == lock.local.end() || it->second != local->path) {
        lock.local[key] = local->path;
        changed = true;
      }
      // A plugin that used to come from a registry may still have a pin, which no longer applies
      // to a local file. The reverse switch is handled after this block.
      changed |= section.erase(r.name) > 0;
      synced.push_back({r.kind, r.name, std::nullopt, false});
      continue;
    }

    changed |= lock.local.erase(key) > 0;
    const auto source_key = r.source.lock_key();
    std::optional<lock::Locked> pin;
    bool other_source = false;
    if (const auto* entry = lock.get(r.kind, r.name)) {
      // A pin counts only for the source it was made from. After a change of source, the old pin
      // is ignored and so is the installed copy, which may have come from the former source.
      if (entry->from == source_key) pin = *entry;
      else other_source = true;
    }

    if (!other_source) {
      const auto found = plugins::find(*dir, r.kind, r.name, r.req(),
                                       pin ? std::optional(pin->version) : std::nullopt);
      if (found) {
        const auto& version = found->plugin.version;
        // A found copy is turned down when its version differs from the pin, say 1.1.0 against
        // 1.0.0, or when there is no pin and the caller wants one; the install step below then
        // supplies it. An executable without a version can't be compared and is accepted.
        const bool refused = version && ((pin && *version != pin->version) || (!pin && pin_unlocked));
        if (!refused) {
          synced.push_back({r.kind, r.name, version, false});
          continue;
        }
      }
    }

    // Only pins of the default registry are looked up in the shared cache. When the plugins
    // directory is the cache itself there is nothing to link. This runs before the auto-install
    // check, so a cached plugin is usable with downloads off, and a failed link simply falls
    // through.
    if (pin && r.source.is_default() && cache && !same_path(*dir, *cache)) {
      auto from = install_path(*cache, r.kind, r.name, pin->version);
      auto to = install_path(*dir, r.kind, r.name, pin->version);
      if (from && to && regular_file(*from) && plugins::link_or_copy(*from, *to)) {
        synced.push_back({r.kind, r.name, pin->version, false});
        continue;
      }
    }

    if (!auto_install) {
      errors.push_back(fmt::format("the {} plugin `{}` ({}) isn't installed and auto-install is off; run `qel deps`",
                                   kind, r.name,
                                   pin ? fmt::format("locked at {}", pin->version.to_string()) : r.version));
      continue;
    }

    // Identifies the index to share. A GitHub index is made for one plugin, so the plugin is part
    // of its key, as in `github:acme/tools#source/testsource`; otherwise two plugins of one
    // repository would get the same index.
    const std::string cache_key = r.source.is_default() ? ""
                                  : std::holds_alternative<PluginSource::Github>(r.source.where)
                                      ? fmt::format("{}#{}", source_key.value_or(""), key)
                                      : source_key.value_or("");
    auto cached = indexes.find(cache_key);
    if (cached == indexes.end()) {
      auto index = Index::for_source(r.source, r.kind, r.name);
      if (!index) {
        if (r.source.is_default()) {
          // Without the default registry nothing more can be installed, but
          // what this sync did install stays pinned.
          std::vector<std::string> fatal{index.error().message};
          if (changed)
            if (auto saved = lock.save(project.root); !saved) fatal.push_back(saved.error().message);
          return tl::unexpected(std::move(fatal));
        }
        errors.push_back(index.error().message);
        continue;
      }
      cached = indexes.emplace(cache_key, std::move(*index)).first;
    }

    auto done = install_one(*dir, cached->second, r, pin);
    if (!done) {
      errors.push_back(done.error().message);
      continue;
    }
    // Set before the comparison below, so that a change of source alone also updates the lock.
    done->locked.from = source_key;
    // The plugin was already on disk and is only being pinned: no report, and `installed` stays
    // false.
    if (!done->downloaded) {
      section[r.name] = done->locked;
      changed = true;
      synced.push_back({r.kind, r.name, done->locked.version, false});
      continue;
    }
    if (report) report(fmt::format("installed {} plugin `{}` {}", kind, r.name, done->locked.version.to_string()));
    if (auto it = section.find(r.name); it == section.end() || !(it->second == done->locked)) {
      section[r.name] = done->locked;
      changed = true;
    }
    synced.push_back({r.kind, r.name, done->locked.version, true});
  }

  if (changed)
    if (auto saved = lock.save(project.root); !saved) errors.push_back(saved.error().message);
  // One error is enough to withhold the whole `synced` list, even though the other plugins are in
  // place and pinned.
  if (!errors.empty()) return tl::unexpected(std::move(errors));
  return synced;
}

}  // namespace qel_core::manager
