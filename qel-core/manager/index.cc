/*
 * Builds an index of plugins, their versions and their artifacts per platform, either from a
 * registry's own JSON or from GitHub's list of releases. for_source decides where to look;
 * load_from fetches, parses and resolves relative artifact paths, while index_from_releases works
 * out the same structures from asset names. The lookups return pointers into the index, so it must
 * outlive them and not change while they are in use.
 */
#include "qel-core/manager/index.h"

#include <sys/utsname.h>

#include <filesystem>

#include <fmt/format.h>

#include "qel-core/manager/fetch.h"
#include "qel-core/manager/json_read.h"
#include "qel-protocol/json.h"
#include "qel-protocol/msg.h"
#include "semver/choose.h"

namespace qel_core::manager {

namespace {

using json_read::Json;
using json_read::Record;

// Declares var in the surrounding scope and returns from the function on failure. It expands to
// two statements, so it needs a braced block and a name not yet used there. Afterwards var is
// still the result and has to be unwrapped.
#define QEL_TRY(var, expr)                 \
  auto var = (expr);                       \
  if (!var) return tl::unexpected(var.error())

result::Result<Artifact> read_artifact(const Json& value) {
  QEL_TRY(r, Record::of(value, "struct Artifact"));
  QEL_TRY(url, r->text("url", true));
  QEL_TRY(sha256, r->text("sha256", false));
  QEL_TRY(sha256_url, r->field("sha256_url", false));
  // The double star unwraps the result and then the optional value. That is done unchecked only
  // for url, which was read as required.
  Artifact a{**url, sha256->value_or(""), std::nullopt};
  // An explicit null means the same as a missing field, so the raw value is looked at before it's
  // read as text.
  if (*sha256_url && !(*sha256_url)->is_null()) {
    QEL_TRY(text, r->text("sha256_url", false));
    a.sha256_url = *text;
  }
  return a;
}

result::Result<IndexVersion> read_version(const Json& value) {
  QEL_TRY(r, Record::of(value, "struct IndexVersion"));
  QEL_TRY(text, r->text("version", true));
  QEL_TRY(protocol, r->u32("protocol", false));
  QEL_TRY(artifacts, r->object("artifacts", true));
  auto version = semver::Version::parse(**text);
  if (!version) return result::fail("invalid version `{}`: {}", **text, version.error().message);
  // A missing protocol is stored as 0, and best() then drops the version unless that equals
  // PROTOCOL_VERSION.
  IndexVersion v{*version, protocol->value_or(0), {}};
  for (const auto& [platform, artifact] : (*artifacts)->items()) {
    // Such keys aren't platforms. They are skipped before their value is read, so it needn't have
    // the shape of an artifact.
    if (json_read::bookkeeping_key(platform)) continue;
    QEL_TRY(a, read_artifact(artifact));
    v.artifacts[platform] = std::move(*a);
  }
  return v;
}

result::Result<IndexPlugin> read_plugin(const Json& value) {
  QEL_TRY(r, Record::of(value, "struct IndexPlugin"));
  // Read as a raw value so that a wrong type and an unknown word can get different messages.
  QEL_TRY(kind_json, r->field("kind", true));
  QEL_TRY(name, r->text("name", true));
  QEL_TRY(description, r->text("description", false));
  QEL_TRY(versions, r->array("versions", true));
  const Json& k = **kind_json;
  std::optional<Kind> kind;
  if (k.is_string()) {
    const auto word = k.get<std::string>();
    for (Kind candidate : {Kind::Source, Kind::Format, Kind::Destination})
      if (candidate.word() == word) kind = candidate;
    if (!kind)
      return result::fail("unknown variant `{}`, expected one of `source`, `format`, `destination`", word);
  } else {
    return result::fail("invalid type: {}, expected a plugin kind", qel_protocol::describe(k));
  }
  IndexPlugin p{*kind, **name, description->value_or(""), {}};
  // One bad version fails the whole plugin, and through parse() the whole index.
  for (const auto& v : **versions) {
    QEL_TRY(version, read_version(v));
    p.versions.push_back(std::move(*version));
  }
  return p;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Repeats, so a.exe.exe becomes a. The suffix must not be empty: an empty one matches forever and
// the loop wouldn't end.
void strip_all(std::string& text, std::string_view suffix) {
  while (ends_with(text, suffix)) text.resize(text.size() - suffix.size());
}

}  // namespace

// The result must match the artifact keys of an index letter for letter. Darwin on arm64 becomes
// macos-aarch64, and Linux on x86_64 becomes linux-x86_64, which is also the answer when uname
// fails.
std::string platform() {
  utsname names{};
  std::string os = "linux";
  std::string arch = "x86_64";
  if (::uname(&names) == 0) {
    os = names.sysname;
    arch = names.machine;
  }
  for (auto& c : os) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (os == "darwin") os = "macos";
  if (arch == "arm64") arch = "aarch64";
  return fmt::format("{}-{}", os, arch);
}

// Versions for another protocol or without an artifact for this platform are removed before the
// choice, so a newer one that can't run here doesn't hide an older one that can. Null when nothing
// fits.
const IndexVersion* IndexPlugin::best(const semver::Requirement& req) const {
  const std::string here = platform();
  std::vector<const IndexVersion*> candidates;
  for (const auto& v : versions)
    if (v.protocol == qel_protocol::PROTOCOL_VERSION && v.artifacts.contains(here)) candidates.push_back(&v);
  const auto* const* pick = semver::prefer_stable(
      std::span<const IndexVersion* const>(candidates),
      [](const IndexVersion* v) -> const semver::Version& { return v->version; }, req);
  // pick points into the local candidates list, but the pointer stored there leads into versions,
  // so it stays good after the return.
  return pick ? *pick : nullptr;
}

// Neither protocol nor platform is looked at, so the version found may have no artifact for this
// machine.
const IndexVersion* IndexPlugin::exact(const semver::Version& version) const {
  for (const auto& v : versions)
    if (v.version == version) return &v;
  return nullptr;
}

result::Result<Index> Index::parse(std::string_view json) {
  QEL_TRY(doc, json_read::parse(json));
  QEL_TRY(r, Record::of(*doc, "struct Index"));
  QEL_TRY(schema, r->u32("schema", true));
  QEL_TRY(plugins, r->array("plugins", true));
  Index index{**schema, {}};
  for (const auto& p : **plugins) {
    QEL_TRY(plugin, read_plugin(p));
    index.plugins.push_back(std::move(*plugin));
  }
  return index;
}

result::Result<Index> Index::load() {
  // A path the user never typed needs its source beside it.
  auto index = load_from(registry_url());
  if (!index) return result::fail("{} (the plugin registry from {})", index.error().message, registry_origin());
  return index;
}

result::Result<Index> Index::load_from(std::string_view location) {
  QEL_TRY(bytes, fetch(location, kMaxIndexBytes));
  auto index = parse(*bytes);
  if (!index) return result::fail("the plugin registry at {} isn't a valid index: {}", location, index.error().message);
  // An index that came from a URL keeps its paths as written.
  if (!is_url(location)) {
    // A registry folder lists its artifacts by paths relative to itself, so
    // it can be moved or unpacked anywhere as a whole.
    const auto folder = std::filesystem::path(strip_file_scheme(location)).parent_path();
    const auto anchor = [&](std::string& path) {
      if (!path.empty() && !is_url(path) && !path.starts_with("file://") && path.front() != '/')
        path = (folder / path).string();
    };
    for (auto& plugin : index->plugins)
      for (auto& version : plugin.versions)
        for (auto& [platform, artifact] : version.artifacts) {
          anchor(artifact.url);
          if (artifact.sha256_url) anchor(*artifact.sha256_url);
        }
  }
  return index;
}

result::Result<Index> Index::for_source(const project::PluginSource& source, Kind kind, std::string_view name) {
  using project::PluginSource;
  if (std::holds_alternative<PluginSource::Default>(source.where)) return load();
  if (const auto* registry = std::get_if<PluginSource::Registry>(&source.where)) return load_from(registry->url);
  if (const auto* local = std::get_if<PluginSource::Local>(&source.where))
    return result::fail("{} plugin `{}` is used from {}; there's nothing to install", kind.word(), name, local->path);
  // The other alternatives have returned by now. std::get throws for anything but Github, so a new
  // kind of source needs its own branch above.
  const auto& repo = std::get<PluginSource::Github>(source.where).repo;
  // One page of up to 100 releases, the most GitHub gives at once; further pages aren't requested.
  const std::string url = fmt::format("{}/repos/{}/releases?per_page=100", github_api(), repo);
  QEL_TRY(bytes, fetch(url, kMaxIndexBytes));
  return index_from_releases(*bytes, url, repo, kind, name);
}

result::Result<Index> index_from_releases(std::string_view json, std::string_view url, std::string_view repo,
                                          Kind kind, std::string_view name) {
  const auto unexpected = [&](const result::Error& e) {
    return result::fail("{}: unexpected reply from GitHub: {}", url, e.message);
  };
  struct Asset {
    std::string name, url;
  };
  auto doc = json_read::parse(json);
  if (!doc) return unexpected(doc.error());
  if (!doc->is_array()) return result::fail("{}: unexpected reply from GitHub: invalid type: {}, expected a sequence",
                                            url, qel_protocol::describe(*doc));
  std::string base = qel_protocol::executable_name(kind, name);
  // In an asset name .exe comes after the platform, so it mustn't stay in the base.
  strip_all(base, ".exe");

  std::vector<IndexVersion> versions;
  for (const auto& release_json : *doc) {
    auto r = Record::of(release_json, "struct GithubRelease");
    if (!r) return unexpected(r.error());
    auto tag = r->text("tag_name", true);
    auto draft = r->boolean("draft", false);
    auto assets_json = r->array("assets", false);
    if (!tag) return unexpected(tag.error());
    if (!draft) return unexpected(draft.error());
    if (!assets_json) return unexpected(assets_json.error());
    std::vector<Asset> assets;
    // A release without an assets field is treated as one with no assets.
    if (*assets_json)
      for (const auto& a : **assets_json) {
        auto ar = Record::of(a, "struct GithubAsset");
        if (!ar) return unexpected(ar.error());
        auto asset_name = ar->text("name", true);
        auto asset_url = ar->text("url", true);
        if (!asset_name) return unexpected(asset_name.error());
        if (!asset_url) return unexpected(asset_url.error());
        assets.push_back({**asset_name, **asset_url});
      }
    // Drafts are dropped only after their fields are read, so a malformed draft still fails the
    // reply.
    if (draft->value_or(false)) continue;

    std::string_view tag_text = **tag;
    while (tag_text.starts_with('v')) tag_text.remove_prefix(1);
    auto version = semver::Version::parse(tag_text);
    // A tag such as nightly is no version and drops just this release.
    if (!version) continue;
    // Built from the parsed version, not from the tag, so a leading v doesn't matter. The closing
    // dash keeps 1.2.1 from matching 1.2.10.
    const std::string prefix = fmt::format("{}-{}-", base, version->to_string());
    IndexVersion v{*version, 0, {}};
    for (const auto& asset : assets) {
      if (!asset.name.starts_with(prefix)) continue;
      std::string rest = asset.name.substr(prefix.size());
      // The archive ending goes first, as it may hide an .exe: windows-x86_64.exe.tar.gz becomes
      // windows-x86_64.
      strip_all(rest, ".tar.gz");
      strip_all(rest, ".tgz");
      strip_all(rest, ".exe");
      // A dot that is left means another sort of file, such as the checksum
      // linux-x86_64.tar.gz.sha256.
      if (rest.empty() || rest.find('.') != std::string::npos) continue;
      std::optional<std::string> checksum;
      // The checksum file is found by the full asset name, archive ending included.
      for (const auto& other : assets)
        if (other.name == asset.name + ".sha256") {
          checksum = other.url;
          break;
        }
      // If two assets come down to the same platform, the later one in the list replaces the
      // earlier.
      v.artifacts[rest] = Artifact{asset.url, "", checksum};
    }
    if (!v.artifacts.empty()) versions.push_back(std::move(v));
  }
  if (versions.empty())
    return result::fail("no release of the GitHub repository {} has a `{}-<version>-<platform>` asset for any platform",
                        repo, base);
  return Index{1, {IndexPlugin{kind, std::string(name), fmt::format("from the GitHub repository {}", repo),
                               std::move(versions)}}};
}

const IndexPlugin* Index::plugin(Kind kind, std::string_view name) const {
  for (const auto& p : plugins)
    if (p.kind == kind && p.name == name) return &p;
  return nullptr;
}

// Plugins of different kinds may share a name, so all matches are returned in index order; the
// list is empty when there are none.
std::vector<const IndexPlugin*> Index::by_name(std::string_view name) const {
  std::vector<const IndexPlugin*> found;
  for (const auto& p : plugins)
    if (p.name == name) found.push_back(&p);
  return found;
}

}  // namespace qel_core::manager
