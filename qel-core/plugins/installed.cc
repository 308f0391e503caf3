/*
 * Works out which plugins directory applies, lists the executables in it, picks one for a declared
 * plugin and puts new ones in place. `find` filters what `discover` returns, and `discover` builds
 * on `list` and `is_executable_file`, so an entry that can't be read or run is skipped and not
 * reported. Placing a plugin goes through `create_dirs` first, then a temporary file, then a
 * rename. State is kept only in the environment and the file system.
 */
#include "qel-core/plugins/installed.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <span>
#include <system_error>

#include <fmt/core.h>

#include "semver/choose.h"
#include "utf8/utf8.h"

namespace qel_core::plugins {
namespace fs = std::filesystem;
namespace {

// A variable set to the empty string counts as unset.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> home_dir() {
  if (auto home = env("HOME")) return home;
  // sysconf returns -1 when the system names no limit, hence the fallback size.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives return value 0 and a null `found`, so both are checked.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0')
    return std::nullopt;
  // `pw_dir` points into `buffer`, which dies with this call, so the text is copied out.
  return std::string(found->pw_dir);
}

// File names become text with invalid UTF-8 replaced, as names are shown and
// compared as text everywhere else.
std::string name_text(const fs::path& path) { return utf8::lossy(path.filename().string()); }

// Entries of a directory sorted by file name (byte order); nothing when it
// can't be listed.
std::optional<std::vector<fs::path>> list(const fs::path& directory) {
  std::error_code error;
  fs::directory_iterator it(directory, error);
  if (error) return std::nullopt;
  std::vector<fs::path> paths;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    // A failure to open the directory gives nothing at all, but a failure part way keeps the
    // entries read so far.
    if (error) break;
    paths.push_back(it->path());
  }
  // The system returns entries in no particular order; sorting makes the results repeatable.
  std::sort(paths.begin(), paths.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  return paths;
}

// Follows links, so a link to an executable counts and a dangling one doesn't. One execute bit for
// owner, group or others is enough; whether the current user may run the file isn't asked.
bool is_executable_file(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::string system_text(const std::error_code& error) { return error.message(); }

}  // namespace

// An explicit plugins directory wins even when there is no home; an empty one is treated like a
// null one.
result::Result<fs::path> detail::cache_dir(const char* plugins_env, const std::optional<std::string>& home) {
  if (plugins_env != nullptr && *plugins_env != '\0') return fs::path(plugins_env);
  // Without a home there is no shared cache: a directory relative to wherever
  // the program runs would pick up (or install) plugins from there.
  if (!home)
    return result::fail(
        "no home directory for the shared plugin cache: set HOME, or QEL_PLUGINS_DIR to the plugins directory");
  return fs::path(*home) / ".qel" / "plugins";
}

result::Result<fs::path> cache_dir() {
  // Checked before `home_dir` is called, so an override works without a home and without a look
  // into the user database.
  if (auto dir = env("QEL_PLUGINS_DIR")) return fs::path(*dir);
  return detail::cache_dir(nullptr, home_dir());
}

result::Result<fs::path> plugins_dir(const std::optional<fs::path>& project_dir) {
  if (auto dir = env("QEL_PLUGINS_DIR")) return fs::path(*dir);
  if (project_dir) return *project_dir / "qel_deps" / "plugins";
  return cache_dir();
}

std::vector<InstalledPlugin> discover(const fs::path& directory) {
  std::vector<InstalledPlugin> found;
  auto entries = list(directory);
  if (!entries) return found;

  for (const auto& entry : *entries) {
    auto parsed = qel_protocol::parse_executable_name(name_text(entry));
    if (!parsed || !is_executable_file(entry)) continue;
    found.push_back({parsed->first, std::move(parsed->second), std::nullopt, entry});
  }

  // The order of this array is the order of the kinds in the result.
  for (Kind kind : {Kind::Source, Kind::Format, Kind::Destination}) {
    auto names = list(directory / std::string(kind.word()));
    if (!names) continue;
    for (const auto& name_dir : *names) {
      const std::string name = name_text(name_dir);
      auto versions = list(name_dir);
      // A stray file where a name directory belongs can't be listed and is passed over here.
      if (!versions) continue;
      std::vector<InstalledPlugin> installs;
      for (const auto& version_dir : *versions) {
        // A folder whose name doesn't parse as a version is ignored, even if it holds an
        // executable.
        auto version = semver::Version::parse(version_dir.filename().string());
        if (!version) continue;
        // The file name must repeat the kind and name of its folders, as in
        // `source/postgres/1.0.0/qel-source-postgres`.
        auto executable = version_dir / qel_protocol::executable_name(kind, name);
        if (!is_executable_file(executable)) continue;
        installs.push_back({kind, name, std::move(*version), std::move(executable)});
      }
      // `list` sorted by bytes, which puts 1.10.0 before 1.9.0, so the versions are compared again
      // as versions. The path decides between equal ones. Entries in `installs` have a version, so
      // the dereference holds.
      std::sort(installs.begin(), installs.end(), [](const InstalledPlugin& a, const InstalledPlugin& b) {
        if (auto order = *a.version <=> *b.version; order != 0) return order < 0;
        return a.path < b.path;
      });
      std::move(installs.begin(), installs.end(), std::back_inserter(found));
    }
  }
  return found;
}

std::optional<Found> find(const fs::path& directory, Kind kind, std::string_view name,
                          const std::optional<semver::Requirement>& requirement,
                          const std::optional<semver::Version>& exact_version) {
  std::vector<InstalledPlugin> kept;
  for (auto& plugin : discover(directory))
    if (plugin.kind == kind && plugin.name == name) kept.push_back(std::move(plugin));
  // The first flat executable in file-name order. The iterator stays valid because `kept` isn't
  // changed after this.
  const auto flat = std::find_if(kept.begin(), kept.end(), [](const auto& p) { return !p.version; });

  // With a pin the requirement isn't consulted: a different installed version is not used, even if
  // it would satisfy it.
  if (exact_version) {
    for (const auto& plugin : kept)
      if (plugin.version && *plugin.version == *exact_version) return Found{plugin, std::nullopt};
    if (flat == kept.end()) return std::nullopt;
    // The lock file pins a version the directory doesn't hold; a local or
    // development set-up may still run its own build, but never silently.
    return Found{*flat, fmt::format("{} `{}` is pinned to {}, which isn't installed; using the "
                                    "unversioned executable {} instead",
                                    kind.word(), name, exact_version->to_string(), flat->path.string())};
  }

  std::vector<InstalledPlugin> versioned;
  // Flat entries must be left out, since the accessor passed to `prefer_stable` dereferences the
  // version.
  std::copy_if(kept.begin(), kept.end(), std::back_inserter(versioned), [](const auto& p) { return p.version.has_value(); });
  const semver::Requirement any;
  const InstalledPlugin* chosen = semver::prefer_stable(
      std::span<const InstalledPlugin>(versioned),
      [](const InstalledPlugin& p) -> const semver::Version& { return *p.version; },
      requirement ? *requirement : any);
  // `chosen` points into the local `versioned`, so the plugin is copied into the result.
  if (chosen) return Found{*chosen, std::nullopt};
  if (flat != kept.end()) return Found{*flat, std::nullopt};
  return std::nullopt;
}

result::Result<void> create_dirs(const fs::path& dir) {
  std::error_code error;
  if (const auto home = home_dir(); home && !fs::exists(fs::path(*home) / ".qel", error)) {
    const auto qel = fs::path(*home) / ".qel";
    // Compared as text, without touching the disk. With home `/home/ann`, `/home/ann/.qel/plugins`
    // gives `plugins` and is inside; `/home/ann/project` gives `../project` and is not.
    const auto inside = dir.lexically_normal().lexically_relative(qel);
    // Has to come before create_directories, which would make `.qel` with the mode the umask
    // leaves. EEXIST is accepted because another process may have made the folder since the check
    // above.
    if (!inside.empty() && *inside.begin() != ".." && ::mkdir(qel.c_str(), 0700) != 0 && errno != EEXIST)
      return result::fail("can't create {}: {}", qel.string(), std::strerror(errno));
  }
  fs::create_directories(dir, error);
  if (error) return result::fail("can't create {}: {}", dir.string(), system_text(error));
  return {};
}

result::Result<void> link_or_copy(const fs::path& source, const fs::path& target) {
  const fs::path parent = target.parent_path();
  std::error_code error;
  if (auto made = create_dirs(parent); !made) return made;

  // Built beside the target and renamed over it, so the plugin that is there
  // keeps working until the new one is complete.
  const fs::path temporary = parent / fmt::format(".{}.{}.tmp", target.filename().string(), ::getpid());
  // A leftover under the same process id would make the link below fail with EEXIST.
  fs::remove(temporary, error);

  // Whatever the reason for a failed link, a copy is tried next; a missing source therefore ends
  // in the copy's error. A link shares the source's inode and so its mode, which is why only the
  // copy gets a chmod.
  if (::link(source.c_str(), temporary.c_str()) != 0) {
    fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, error);
    if (error) {
      // Taken before the clean-up, which overwrites `error`.
      const std::string reason = system_text(error);
      fs::remove(temporary, error);
      return result::fail("can't copy {} to {}: {}", source.string(), target.string(), reason);
    }
    if (::chmod(temporary.c_str(), 0755) != 0) {
      const int saved = errno;
      fs::remove(temporary, error);
      return result::fail("{}", std::strerror(saved));
    }
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    // The clean-up may change errno, so it is saved first.
    const int saved = errno;
    fs::remove(temporary, error);
    return result::fail("can't copy {} to {}: {}", source.string(), target.string(), std::strerror(saved));
  }
  return {};
}

}  // namespace qel_core::plugins
