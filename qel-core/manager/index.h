#pragma once
// The plugin registry index (`index.json`) and the other places a plugin
// comes from: another registry's index, or a GitHub repository's releases
// turned into a one-plugin index. Read-only: nothing here writes to disk.
//
//   auto index = manager::Index::for_source(requirement.source, Kind::Source, "postgres");
//   if (!index) return tl::unexpected(index.error());
//   const IndexPlugin* plugin = index->plugin(Kind::Source, "postgres");
//   const IndexVersion* version = plugin ? plugin->best(requirement.req()) : nullptr;
//
// Every load fetches anew; callers that need an index twice keep it.
// Plain values: thread-compatible.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel-core/project/model.h"
#include "qel-protocol/kind.h"
#include "result/result.h"
#include "semver/requirement.h"
#include "semver/version.h"

namespace qel_core::manager {

using qel_protocol::Kind;

/// The platform this program runs on, "{os}-{arch}": artifacts are chosen
/// and lock-file checksums keyed by it.
std::string platform();

struct Artifact {
  std::string url;                        // http(s) URL or file path
  std::string sha256;                     // hexadecimal, any case; empty when none is given
  std::optional<std::string> sha256_url;  // a checksum file, used when `sha256` is empty
  friend bool operator==(const Artifact&, const Artifact&) = default;
};

struct IndexVersion {
  semver::Version version;
  std::uint32_t protocol = 0;
  std::map<std::string, Artifact> artifacts;  // by platform
  friend bool operator==(const IndexVersion&, const IndexVersion&) = default;
};

struct IndexPlugin {
  Kind kind;
  std::string name;
  std::string description;
  std::vector<IndexVersion> versions;  // document order

  /// The version to install for `req` on this platform: of those built for
  /// it that speak this program's protocol, `semver::prefer_stable`'s choice.
  const IndexVersion* best(const semver::Requirement& req) const;
  /// The first version equal to `version` in all five parts; no filter.
  const IndexVersion* exact(const semver::Version& version) const;
};

struct Index {
  std::uint32_t schema = 0;
  std::vector<IndexPlugin> plugins;

  /// The default registry's index (`registry_url`).
  [[nodiscard]] static result::Result<Index> load();
  /// The index document at a URL or file path.
  [[nodiscard]] static result::Result<Index> load_from(std::string_view location);
  /// Reads an index document; the error is the reader's message.
  [[nodiscard]] static result::Result<Index> parse(std::string_view json);
  /// The index to install the named plugin from, whatever its source.
  [[nodiscard]] static result::Result<Index> for_source(const project::PluginSource& source, Kind kind,
                                                        std::string_view name);

  const IndexPlugin* plugin(Kind kind, std::string_view name) const;
  std::vector<const IndexPlugin*> by_name(std::string_view name) const;
};

/// The one-plugin index that a GitHub repository's releases reply (`json`)
/// describes; `url` is where it came from, for messages.
[[nodiscard]] result::Result<Index> index_from_releases(std::string_view json, std::string_view url,
                                                        std::string_view repo, Kind kind, std::string_view name);

}  // namespace qel_core::manager
