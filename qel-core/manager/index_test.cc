/*
 * Checks how registry documents and GitHub release replies become an `Index`, and which version
 * that index then offers. Most documents are built in memory by `one_plugin` and `version`, so
 * parsing and selection run without a network; the loading test uses files in a temporary
 * directory and sets environment variables for the length of a scope. Error texts are part of what
 * is checked, in full or by a fragment, so rewording a message means changing the tests too.
 */
#include "qel-core/manager/index.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "qel-core/manager/fetch.h"
#include "qel-core/manager/tests/peers.h"

namespace qel_core::manager {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Dereferences the parse result unchecked, so `text` must be a valid requirement.
semver::Requirement req(std::string_view text) { return *semver::Requirement::parse(text); }

// `versions` is pasted in as the inside of a JSON array: pass one object, several joined by
// commas, or nothing. Doubled braces are fmt's escape for a literal brace.
std::string one_plugin(std::string_view versions) {
  return fmt::format(R"({{"schema": 1, "plugins": [{{"kind": "source", "name": "pg", "versions": [{}]}}]}})",
                     versions);
}

// Without `where` the artifact is keyed by the running machine's platform, which lets `best`
// consider it on whatever host runs the tests. The URL is "u" plus the version, such as "u1.2.0".
std::string version(std::string_view v, int protocol = 0, std::string_view where = "") {
  return fmt::format(R"({{"version": "{}", "protocol": {}, "artifacts": {{"{}": {{"url": "u{}"}}}}}})", v, protocol,
                     where.empty() ? platform() : where, v);
}

TEST(Platform, NamesThisMachine) {
#if defined(__linux__) && defined(__x86_64__)
  // Checked on this one combination; on other systems the test body is empty and passes.
  EXPECT_EQ(platform(), "linux-x86_64");
#endif
}

TEST(IndexParse, ReadsRecordsStrictly) {
  // Unknown fields (`extra`, `more`) are skipped, a null `sha256_url` is accepted, and the absent
  // `protocol` reads as 0. The digest "AB" keeps its case here; lower-casing happens later, at
  // install time.
  auto index = Index::parse(R"({"schema": 3, "extra": 1, "plugins": [{"kind": "format", "name": "csv",
      "versions": [{"version": "1.2.0", "artifacts": {"linux-x86_64": {"url": "a", "more": true},
      "macos-x86_64": {"url": "b", "sha256": "AB", "sha256_url": null}}}]}]})");
  ASSERT_TRUE(index) << index.error().message;
  EXPECT_EQ(index->schema, 3u);
  const auto& v = index->plugins.at(0).versions.at(0);
  EXPECT_EQ(index->plugins[0].kind, Kind::Format);
  EXPECT_EQ(v.protocol, 0u);
  EXPECT_EQ(v.artifacts.at("linux-x86_64"), (Artifact{"a", "", std::nullopt}));
  EXPECT_EQ(v.artifacts.at("macos-x86_64").sha256, "AB");

  // Each message is matched as a fragment, since the reader may add more text around it. Note that
  // `v1.0.0` is refused here, while a release tag with a leading `v` is accepted in the GitHub
  // test below.
  const struct {
    std::string json, error;
  } bad[] = {
      {R"({"plugins": []})", "missing field `schema`"},
      {R"({"schema": 1, "schema": 1, "plugins": []})", "duplicate field `schema`"},
      {R"({"schema": "1", "plugins": []})", "invalid type: string \"1\", expected u32"},
      {R"([1])", "invalid type: sequence, expected struct Index"},
      {R"({"schema": 1, "plugins": [3]})", "invalid type: integer `3`, expected struct IndexPlugin"},
      {one_plugin(R"({"version": "v1.0.0", "artifacts": {}})"), "invalid version `v1.0.0`"},
      {one_plugin(R"({"version": "1.0.0", "artifacts": {"x": {"sha256": ""}}})"), "missing field `url`"},
      {R"({"schema": 1, "plugins": [{"kind": "sink", "name": "x", "versions": []}]})", "unknown variant `sink`"},
  };
  for (const auto& [json, error] : bad) {
    auto got = Index::parse(json);
    ASSERT_FALSE(got) << json;
    EXPECT_NE(got.error().message.find(error), std::string::npos) << got.error().message;
  }
  // A platform given twice keeps the later value.
  auto twice = Index::parse(one_plugin(R"({"version": "1.0.0", "artifacts": {"p": {"url": "a"}, "p": {"url": "b"}}})"));
  ASSERT_TRUE(twice) << twice.error().message;
  EXPECT_EQ(twice->plugins[0].versions[0].artifacts.at("p").url, "b");
}

TEST(IndexPlugin, BestPrefersStableThenPrerelease) {
  // Only the first three entries are candidates for `best`: 1.9.0 speaks protocol 1 and 1.8.0 is
  // built for another platform.
  auto index = Index::parse(one_plugin(fmt::format("{},{},{},{},{}", version("1.0.0"), version("1.2.0"),
                                                   version("2.0.0-beta.1"), version("1.9.0", 1),
                                                   version("1.8.0", 0, "other-platform"))));
  ASSERT_TRUE(index) << index.error().message;
  const auto& plugin = index->plugins[0];
  // An empty `want` stands for a null result. `*` gives 1.2.0 although 2.0.0-beta.1 is higher,
  // because a stable match comes first; `^2.0` gives the beta because no stable version matches;
  // `=1.8.0` gives nothing although the index lists it.
  const struct {
    std::string req, want;
  } cases[] = {{"^1.0", "1.2.0"}, {"^2.0", "2.0.0-beta.1"}, {"^3.0", ""}, {"*", "1.2.0"}, {"=1.8.0", ""}};
  for (const auto& [r, want] : cases) {
    const auto* got = plugin.best(req(r));
    EXPECT_EQ(got ? got->version.to_string() : "", want) << r;
  }
  // exact applies no protocol or platform filter.
  EXPECT_NE(plugin.exact(*semver::Version::parse("1.9.0")), nullptr);
  EXPECT_NE(plugin.exact(*semver::Version::parse("1.8.0")), nullptr);
  // Equal versions: the later entry wins.
  auto dup = Index::parse(one_plugin(fmt::format("{},{}", version("1.0.0"), version("1.0.0"))));
  // Compares addresses, because the two entries are equal in value and a comparison by value
  // couldn't tell which one was chosen.
  EXPECT_EQ(dup->plugins[0].best(req("*")), &dup->plugins[0].versions[1]);
}

TEST(IndexFromReleases, TurnsAssetsIntoArtifacts) {
  // One release survives. `vv1.2.0` loses both of its `v`s, `nightly` is no version, 2.0.0 is a
  // draft, and the upper-case `V` of `V1.1.0` isn't stripped. Within 1.2.0 the `.sha256` asset
  // becomes the macOS archive's `sha256_url`, and the `.zip` is passed over for the bare
  // executable A4.
  const std::string releases = R"([
    {"tag_name": "vv1.2.0", "assets": [
      {"name": "qel-source-postgres-1.2.0-macos-x86_64.tar.gz", "url": "A1"},
      {"name": "qel-source-postgres-1.2.0-macos-x86_64.tar.gz.sha256", "url": "A2"},
      {"name": "qel-source-postgres-1.2.0-linux-x86_64.zip", "url": "A3"},
      {"name": "qel-source-postgres-1.2.0-linux-x86_64", "url": "A4"}]},
    {"tag_name": "nightly", "assets": [{"name": "qel-source-postgres-nightly-linux-x86_64", "url": "N"}]},
    {"tag_name": "v2.0.0", "draft": true, "assets": [{"name": "qel-source-postgres-2.0.0-linux-x86_64", "url": "D"}]},
    {"tag_name": "V1.1.0", "assets": [{"name": "qel-source-postgres-1.1.0-linux-x86_64", "url": "U"}]}])";
  auto index = index_from_releases(releases, "URL", "acme/pg", Kind::Source, "postgres");
  ASSERT_TRUE(index) << index.error().message;
  EXPECT_EQ(index->schema, 1u);
  ASSERT_EQ(index->plugins.size(), 1u);
  EXPECT_EQ(index->plugins[0].description, "from the GitHub repository acme/pg");
  ASSERT_EQ(index->plugins[0].versions.size(), 1u);
  const auto& v = index->plugins[0].versions[0];
  EXPECT_EQ(v.version.to_string(), "1.2.0");
  EXPECT_EQ(v.artifacts.size(), 2u);
  EXPECT_EQ(v.artifacts.at("macos-x86_64"), (Artifact{"A1", "", "A2"}));
  EXPECT_EQ(v.artifacts.at("linux-x86_64"), (Artifact{"A4", "", std::nullopt}));

  // A readable reply without a usable asset is an error rather than an empty index, so the user
  // learns which asset name was looked for.
  auto none = index_from_releases(R"([{"tag_name": "v1.0.0", "assets": []}])", "URL", "acme/pg", Kind::Source,
                                  "postgres");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message,
            "no release of the GitHub repository acme/pg has a `qel-source-postgres-<version>-<platform>` asset for "
            "any platform");
  // GitHub reports its own errors as a JSON object where a list of releases was expected; the
  // message must then start with the URL that was asked.
  auto bad = index_from_releases(R"({"message": "x"})", "URL", "acme/pg", Kind::Source, "postgres");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("URL: unexpected reply from GitHub: invalid type: map"))
      << bad.error().message;
}

TEST(IndexLoad, ReadsFilesAndReportsTheLocation) {
  TempDir dir;
  testing::write_file(dir / "index.json", R"({"schema": 1, "plugins": []})");
  testing::write_file(dir / "broken.json", R"({"schema": 1)");
  ScopedEnv empty("QEL_REGISTRY_URL", "");
  EXPECT_TRUE(registry_url().ends_with("share/qel/registry/index.json"));
  {
    ScopedEnv file("QEL_REGISTRY_URL", "file://" + (dir / "index.json").string());
    EXPECT_TRUE(Index::load());
  }
  {
    // `load` adds where the location came from to the error; `load_from`, given the same missing
    // file below, reports the bare reason.
    ScopedEnv unreachable("QEL_REGISTRY_URL", (dir / "none.json").string());
    EXPECT_EQ(Index::load().error().message,
              fmt::format("can't read {}: No such file or directory (the plugin registry from QEL_REGISTRY_URL)",
                          (dir / "none.json").string()));
  }
  // The inner scopes have ended, so their values no longer count as the origin.
  EXPECT_EQ(registry_origin(), "the built-in default");
  auto broken = Index::load_from((dir / "broken.json").string());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with(
      fmt::format("the plugin registry at {} isn't a valid index: ", (dir / "broken.json").string())));
  auto missing = Index::load_from((dir / "none.json").string());
  EXPECT_EQ(missing.error().message, fmt::format("can't read {}: No such file or directory", (dir / "none.json").string()));

  // A local plugin is used from its path, so asking for its index is an error and no registry is
  // consulted.
  project::PluginSource local{project::PluginSource::Local{"bin/x"}};
  EXPECT_EQ(Index::for_source(local, Kind::Format, "x").error().message,
            "format plugin `x` is used from bin/x; there's nothing to install");
  // All trailing slashes are dropped, so that a path can be appended with a single one.
  ScopedEnv api("QEL_GITHUB_API_URL", "https://api.example//");
  EXPECT_EQ(github_api(), "https://api.example");
}

}  // namespace
}  // namespace qel_core::manager
