/*
 * Installs plugin executables after checking their bytes against a SHA-256 digest, and reports
 * what to pin for them. `install_one` picks a version, by pin or by requirement, then goes through
 * `install_linked` for the default registry or straight to `install` for other sources. `install`
 * settles which digest to expect before it downloads, hashes the bytes as they arrived, unpacks an
 * archive and hands the executable to `place`. The resulting `lock::Locked` is only returned;
 * storing it is up to the caller. `explain_undeclared` stands apart and uses the registry just to
 * improve messages.
 */
#include "qel-core/manager/install.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "codec/digest.h"
#include "codec/hex.h"
#include "qel-core/manager/archive.h"
#include "qel-core/manager/fetch.h"
#include "qel-core/plugins/installed.h"
#include "utf8/utf8.h"

namespace qel_core::manager {

namespace fs = std::filesystem;

namespace {

// An index may spell a digest in either case, while `sha256_hex` gives lower case.
bool same_digest(std::string_view a, std::string_view b) { return utf8::ascii_lower(a) == utf8::ascii_lower(b); }

// Goes by the end of the URL and is case-sensitive: a file called `upper.TGZ` counts as a bare
// executable.
bool is_archive(std::string_view url) { return url.ends_with(".tar.gz") || url.ends_with(".tgz"); }

// The name becomes a directory and part of a file name, so dots and slashes must not pass. The
// empty check is needed because `all_of` is true for an empty range.
bool valid_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

/// The first whitespace-separated word of a checksum file.
std::string first_word(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const auto start = text.find_first_not_of(kBlank);
  if (start == std::string_view::npos) return "";
  return std::string(text.substr(start, text.find_first_of(kBlank, start) - start));
}

// Compares spelling after folding `.` and `..`, so `a/./b` equals `a/b`. The disk isn't consulted,
// and symbolic links aren't resolved.
bool same_path(const fs::path& a, const fs::path& b) {
  return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
}

result::Result<void> place(const fs::path& target, std::string_view bytes) {
  const fs::path dir = target.parent_path();
  std::error_code ec;
  if (auto made = plugins::create_dirs(dir); !made) return made;
  // The temporary file lies in the target's own directory because a rename is atomic only within
  // one filesystem. The process id keeps two processes installing the same version from writing to
  // one file.
  const fs::path temp = dir / fmt::format(".download-{}", ::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the stream's buffer, so a full disk shows up here, before the rename, and
    // not unnoticed in the destructor.
    if (out) out.close();
    if (!out) return result::fail("can't write {}: {}", temp.string(), std::strerror(errno));
  }
  // The mode is set before the rename, so the file is already executable when it appears under its
  // final name. It doesn't depend on the umask.
  fs::permissions(temp, fs::perms(0755), fs::perm_options::replace, ec);
  if (ec) return result::fail("{}", ec.message());
  fs::rename(temp, target, ec);
  if (ec) return result::fail("can't install {}: {}", target.string(), ec.message());
  return {};
}

}  // namespace

std::string sha256_hex(std::string_view bytes) { return codec::hex(codec::digest::sha256(bytes)); }

result::Result<fs::path> install_path(const fs::path& directory, Kind kind, std::string_view name,
                                      const semver::Version& version) {
  // Checked before the name is joined to a path: `../../escape` would otherwise climb out of
  // `directory`.
  if (!valid_name(name))
    return result::fail("`{}` isn't a valid plugin name (lower-case letters, digits and underscores)", name);
  return directory / kind.word() / name / version.to_string() / qel_protocol::executable_name(kind, name);
}

lock::Checksums published_checksums(const IndexVersion& version) {
  // Covers inline digests only. An artifact that has just a `sha256_url` is left out, so an empty
  // result doesn't mean that nothing is published.
  lock::Checksums sums;
  for (const auto& [platform, artifact] : version.artifacts)
    if (!artifact.sha256.empty()) sums.insert(platform, utf8::ascii_lower(artifact.sha256));
  return sums;
}

result::Result<lock::Locked> install(const fs::path& directory, const IndexPlugin& plugin,
                                     const IndexVersion& version, const std::optional<lock::Checksums>& locked) {
  const std::string here = platform();
  const auto kind = plugin.kind.word();
  const auto v = version.version.to_string();
  // Computed first so that a bad name fails before any request is made.
  auto target = install_path(directory, plugin.kind, plugin.name, version.version);
  if (!target) return tl::unexpected(target.error());
  const auto found = version.artifacts.find(here);
  if (found == version.artifacts.end())
    return result::fail("{} `{}` {} has no build for {}", kind, plugin.name, v, here);
  const Artifact& artifact = found->second;

  // An inline digest wins over a checksum file, which is then not fetched. A blank checksum file
  // still sets `expected`, to an empty string that no digest equals, so the install fails rather
  // than going on as if none were published.
  std::optional<std::string> expected;
  if (!artifact.sha256.empty()) {
    expected = artifact.sha256;
  } else if (artifact.sha256_url) {
    auto text = fetch(*artifact.sha256_url, kMaxIndexBytes);
    if (!text) return tl::unexpected(text.error());
    expected = first_word(*text);
  }

  const auto refuse = [&] {
    return result::fail("{} `{}` {}: the registry's checksum doesn't match qel.lock; refusing to install", kind,
                        plugin.name, v);
  };
  std::optional<std::string> pinned;
  if (locked && !locked->entries().empty()) {
    const auto& entries = locked->entries();
    // This platform's pin comes first. It must agree with the registry's digest if there is one,
    // and a disagreement ends the install before the download.
    if (auto it = entries.find(here); it != entries.end() && !here.empty()) {
      if (expected && !same_digest(*expected, it->second)) return refuse();
      pinned = it->second;
    } else if (auto legacy = entries.find(""); legacy != entries.end()) {
      // A legacy digest doesn't say which platform it belongs to. When the index has inline
      // digests, it is enough that one of them equals it; when it has none, the legacy digest
      // itself becomes the pin.
      const auto published = published_checksums(version);
      if (published.entries().empty()) {
        pinned = legacy->second;
      } else if (!published.contains(legacy->second)) {
        return refuse();
      }
    }
  }
  // Code that nobody vouched for is never installed: a download is checked
  // against the registry's digest or the pinned one, and with neither there
  // is nothing to check it against.
  if (!expected && !pinned)
    return result::fail(
        "{} `{}` {} has no published checksum for {} and qel.lock pins none; refusing to install a download "
        "that can't be checked. To pin one, add it to qel.lock under `{}s:` `{}:` as `version: {}` and "
        "`sha256: {{{}: <sha256>}}`, then install again",
        kind, plugin.name, v, here, kind, plugin.name, v, here);

  auto bytes = fetch(artifact.url);
  if (!bytes) return tl::unexpected(bytes.error());
  // The digest covers the download as it came: for an archive, the archive and not the executable
  // inside. It must be taken before the bytes are moved out below.
  const std::string actual = sha256_hex(*bytes);
  const std::string& reference = expected ? *expected : *pinned;
  if (!same_digest(reference, actual))
    return result::fail("checksum mismatch for {} `{}` {} (expected {}, got {}); the download was discarded", kind,
                        plugin.name, v, reference, actual);

  std::string executable = std::move(*bytes);
  if (is_archive(artifact.url)) {
    // The archive must hold an entry with the plugin's executable name, such as
    // `qel-source-postgres`.
    auto inside = archive::executable(executable, qel_protocol::executable_name(plugin.kind, plugin.name));
    if (!inside) return tl::unexpected(inside.error());
    executable = std::move(*inside);
  }
  if (auto placed = place(*target, executable); !placed) return tl::unexpected(placed.error());

  // Published digests and existing pins are combined so that a lock file shared between platforms
  // keeps the others' entries. The digest just computed goes in last, as this platform's value.
  lock::Checksums sums = published_checksums(version);
  if (locked) sums.merge(*locked);
  sums.insert(here, actual);
  return lock::Locked{version.version, std::move(sums), std::nullopt};
}

result::Result<lock::Locked> install_linked(const fs::path& directory, const IndexPlugin& plugin,
                                            const IndexVersion& version,
                                            const std::optional<lock::Checksums>& locked) {
  // `install` downloads even when the cache already holds this version; the cache serves as the
  // common place that project directories link to.
  auto cache = plugins::cache_dir();
  if (!cache) return tl::unexpected(cache.error());
  auto done = install(*cache, plugin, version, locked);
  // When `directory` is the cache itself, the file is already in place and there is nothing to
  // link.
  if (!done || same_path(directory, *cache)) return done;
  // install() has checked the name, so both paths are sound.
  auto from = install_path(*cache, plugin.kind, plugin.name, version.version);
  auto to = install_path(directory, plugin.kind, plugin.name, version.version);
  if (auto linked = plugins::link_or_copy(*from, *to); !linked) return tl::unexpected(linked.error());
  return done;
}

result::Result<Installed> install_one(const fs::path& directory, const Index& index,
                                      const project::PluginRequirement& requirement,
                                      const std::optional<lock::Locked>& locked) {
  const auto kind = requirement.kind.word();
  const IndexPlugin* plugin = index.plugin(requirement.kind, requirement.name);
  if (!plugin) return result::fail("the registry has no {} plugin `{}`", kind, requirement.name);

  const IndexVersion* version = nullptr;
  std::optional<lock::Checksums> pinned;
  // A pin decides alone: `exact` ignores the requirement, the platform and the protocol. A pinned
  // version without a build for this platform therefore fails later, in `install`.
  if (locked) {
    version = plugin->exact(locked->version);
    if (!version)
      return result::fail("qel.lock pins {} `{}` {}, which the registry doesn't list", kind, requirement.name,
                          locked->version.to_string());
    pinned = locked->sha256;
  } else {
    version = plugin->best(requirement.req());
    if (!version)
      return result::fail("no version of the {} plugin `{}` matches `{}` for {}", kind, requirement.name,
                          requirement.version, platform());
    // A plain executable already in place with the registry's digest is the
    // very file a download would give.
    const auto artifact = version->artifacts.find(platform());
    auto target = install_path(directory, requirement.kind, requirement.name, version->version);
    if (!target) return tl::unexpected(target.error());
    // Adoption needs a digest that describes the file on disk. An archive's digest covers the
    // archive, so it can't be compared with the unpacked executable, and without an inline digest
    // there is nothing to compare.
    if (artifact != version->artifacts.end() && !is_archive(artifact->second.url) &&
        !artifact->second.sha256.empty()) {
      // `fetch` also reads file paths. A missing, unreadable or different file is no error here;
      // it just leads to a normal install.
      if (auto present = fetch(target->string());
          present && same_digest(sha256_hex(*present), artifact->second.sha256))
        return Installed{lock::Locked{version->version, published_checksums(*version), std::nullopt}, false};
    }
  }
  // `install_path` doesn't include the source, so in the shared cache a plugin from another source
  // would take the same path as the default registry's plugin of that name and version. Other
  // sources therefore go directly into `directory`.
  auto done = requirement.source.is_default() ? install_linked(directory, *plugin, *version, pinned)
                                              : install(directory, *plugin, *version, pinned);
  if (!done) return tl::unexpected(done.error());
  return Installed{std::move(*done), true};
}

void explain_undeclared(diag::Diagnostics& diagnostics) {
  // Without a diagnostic that names a plugin, the registry isn't fetched at all.
  if (std::none_of(diagnostics.items.begin(), diagnostics.items.end(),
                   [](const diag::Diagnostic& d) { return d.plugin.has_value(); }))
    return;
  const auto index = Index::load();
  if (!index) return;
  for (auto& d : diagnostics.items) {
    if (!d.plugin || index->plugin(d.plugin->kind, d.plugin->name)) continue;
    // Cuts off an earlier hint, so repeated calls replace it instead of adding another. Without a
    // dash `find` gives `npos` and the whole message stays.
    const std::string base = d.message.substr(0, d.message.find(" \u2014 "));
    const auto others = index->by_name(d.plugin->name);
    if (others.empty()) {
      d.message = fmt::format("{} \u2014 QEL's plugin registry has no {} plugin called `{}`; check the spelling", base,
                              d.plugin->kind.word(), d.plugin->name);
      continue;
    }
    // Kinds are joined in the order `by_name` gives them, as in "source and format".
    std::string kinds;
    for (const auto* p : others) kinds += fmt::format("{}{}", kinds.empty() ? "" : " and ", p->kind.word());
    d.message = fmt::format("{} \u2014 `{}` in QEL's plugin registry is a {} plugin, not a {}", base, d.plugin->name,
                            kinds, d.plugin->kind.word());
  }
}

}  // namespace qel_core::manager
