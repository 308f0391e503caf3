/*
 * Compares each declared git package with its pin in the lock file and with the commit recorded in
 * its installed directory, and reinstalls it when they disagree. sync makes the decision;
 * install_git clones into a temporary directory and lets clone_and_place check out, name and copy
 * the package. The pins and the map of name owners change as packages are installed, so later
 * declarations see the results of earlier ones. The lock file is written at most once, after the
 * last package.
 */
#include "qel-core/packages/sync.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "qel-core/lock.h"
#include "qel-core/packages/declared.h"
#include "qel-core/packages/git.h"
#include "qel-core/packages/resolve.h"
#include "qel-core/packages/tree.h"
#include "qel-core/slash.h"

namespace qel_core::packages {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCommitFile = ".qel_commit";

using Pins = std::map<std::string, lock::LockedPackage>;

/// The first pin, in key order, of the package from `url`.
Pins::const_iterator pin_of(const Pins& pins, const std::string& url) {
  // Pins are keyed by package name, which is unknown until the manifest has been cloned, so a
  // declaration finds its pin by URL.
  return std::find_if(pins.begin(), pins.end(), [&](const auto& entry) { return entry.second.git == url; });
}

// Nothing when the file can't be opened or read, an empty string when it is blank. An absent value
// equals no pinned commit, so sync treats a missing install as out of date.
std::optional<std::string> read_commit(const fs::path& dir) {
  std::ifstream in(dir / kCommitFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string s = text.str();
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string::npos) return std::string();
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

result::Result<Installed> clone_and_place(const fs::path& root, const std::string& url, const std::string& revision,
                                          const fs::path& clone,
                                          const std::function<bool(const std::string& name)>& taken) {
  // `--` ends git's options: the URL and the revision are only ever data.
  if (auto cloned = git({"clone", "--quiet", "--", url, clone.string()}, std::nullopt); !cloned)
    return tl::unexpected(cloned.error());
  if (auto checked = git({"checkout", "--quiet", revision, "--"}, clone); !checked)
    return tl::unexpected(checked.error());
  auto commit = git({"rev-parse", "HEAD"}, clone);
  if (!commit) return tl::unexpected(commit.error());
  auto name = manifest_name(clone);
  if (!name) return tl::unexpected(name.error());
  if (taken(*name))
    return result::fail("another declared package is already named `{}`; two packages can't share a name", *name);

  // Clearing the directory first drops files that the new revision no longer has, which a copy on
  // top would leave behind.
  const auto dir = installed_dir(root, *name);
  (void)remove_dir_force(dir);
  if (auto copied = copy_tree(clone, dir); !copied)
    return result::fail("can't install into {}: {}", shown(dir), copied.error().message);
  // Written after the tree is copied, since sync takes a matching commit here as the sign of a
  // finished install.
  std::ofstream out(dir / kCommitFile, std::ios::binary | std::ios::trunc);
  out << *commit;
  // Closing flushes the stream, so a write that fails late, as on a full disk, shows in the check
  // below.
  out.close();
  if (!out) return result::fail("{}: {}", (dir / kCommitFile).string(), std::strerror(errno));
  return Installed{std::move(*name), std::move(*commit)};
}

}  // namespace

std::string url_base_name(std::string_view url) {
  while (!url.empty() && (url.back() == '/' || url.back() == '\\')) url.remove_suffix(1);
  // Trailing separators are gone by now, so `o/util.git/` loses its suffix too.
  // `git@h:o/my.pkg.git` becomes `git@h:o/my.pkg`, then `my.pkg` after the cut, then `mypkg` after
  // the filter.
  if (url.ends_with(".git")) url.remove_suffix(4);
  const auto cut = url.find_last_of("/\\:");
  if (cut != std::string_view::npos) url.remove_prefix(cut + 1);
  std::string out;
  for (const char c : url)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
      out += c;
  return out;
}

result::Result<Installed> install_git(const fs::path& root, const std::string& url, const std::string& revision,
                                      const std::function<bool(const std::string& name)>& taken) {
  // git would read these as options, whatever comes before them.
  if (url.starts_with('-')) return result::fail("the git URL `{}` starts with `-`; refusing it", url);
  if (revision.starts_with('-')) return result::fail("the revision `{}` starts with `-`; refusing it", revision);

  const auto packages_dir = root / "qel_deps" / "packages";
  std::error_code ec;
  fs::create_directories(packages_dir, ec);
  if (ec) return result::fail("can't create {}: {}", shown(packages_dir), ec.message());

  auto clone = make_temp_dir(fmt::format("qel-package-{}-{}", ::getpid(), url_base_name(url)));
  if (!clone) return tl::unexpected(clone.error());
  auto installed = clone_and_place(root, url, revision, *clone, taken);
  (void)remove_dir_force(*clone);
  return installed;
}

tl::expected<void, std::vector<std::string>> sync(const fs::path& root, const Report& report) {
  diag::Diagnostics scratch;
  const auto declarations = declared(root, scratch);
  if (scratch.has_errors()) return {};
  auto lock = lock::Lock::load(root);
  if (!lock) return tl::unexpected(std::vector<std::string>{lock.error().message});

  // Which declared URL owns each pinned name: a second package that calls
  // itself by a taken name would otherwise replace the first on every sync.
  std::map<std::string, std::string> owners;
  for (const auto& d : declarations) {
    const auto* source = std::get_if<GitSource>(&d.source);
    if (!source) continue;
    // Say b and a both call themselves `util` and a is pinned: even with b declared first, the
    // name goes to a before b is tried. Pins whose URL is no longer declared own nothing, so their
    // names are free.
    if (const auto pin = pin_of(lock->packages, source->url); pin != lock->packages.end())
      owners.emplace(pin->first, source->url);
  }

  std::vector<std::string> errors;
  bool changed = false;
  for (const auto& d : declarations) {
    const auto* source = std::get_if<GitSource>(&d.source);
    if (!source) continue;
    const auto pin = pin_of(lock->packages, source->url);
    const bool same_revision = pin != lock->packages.end() && pin->second.revision == source->revision;
    if (same_revision && read_commit(installed_dir(root, pin->first)) == pin->second.commit) continue;

    // With the revision unchanged, the pinned commit is restored even if a tag has since moved; a
    // new revision is resolved afresh.
    const std::string checkout = same_revision ? pin->second.commit : source->revision;
    const auto taken = [&](const std::string& name) {
      const auto owner = owners.find(name);
      return owner != owners.end() && owner->second != source->url;
    };
    auto installed = install_git(root, source->url, checkout, taken);
    if (!installed) {
      errors.push_back(fmt::format("package from {}: {}", source->url, installed.error().message));
      continue;
    }
    report(fmt::format("package `{}` from {} at {} ({})", installed->name, source->url, source->revision,
                       installed->commit.substr(0, 12)));
    // Claimed at once, so that a later declaration in this run can't take the same name.
    owners[installed->name] = source->url;
    // The manifest gave a new name: the old one is given up and its pin dropped, or pin_of could
    // still find the stale entry by URL.
    if (pin != lock->packages.end() && pin->first != installed->name) {
      if (const auto old = owners.find(pin->first); old != owners.end() && old->second == source->url)
        owners.erase(old);
      lock->packages.erase(pin);
      changed = true;
    }
    lock::LockedPackage entry{source->url, source->revision, installed->commit};
    auto& slot = lock->packages[installed->name];
    // A restored install yields the same entry, which leaves the lock file untouched.
    if (slot != entry) {
      slot = std::move(entry);
      changed = true;
    }
  }
  // Saved even when some packages failed, so that the ones that did install keep their pins.
  if (changed) {
    if (auto saved = lock->save(root); !saved) errors.push_back(saved.error().message);
  }
  if (!errors.empty()) return tl::unexpected(std::move(errors));
  return {};
}

}  // namespace qel_core::packages
