/*
 * Runs `sync` against temporary projects, registries and a fake GitHub server, then inspects the
 * returned list, the reports, the files and the lock on disk. The fixture redirects the
 * environment so that no test touches the user's home or a real registry. Several tests call
 * `sync` repeatedly on one project, because what matters is how the state left by one run steers
 * the next.
 */
#include "qel-core/manager/sync.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "qel-core/lock.h"
#include "qel-core/manager/install.h"
#include "qel-core/manager/tests/peers.h"

namespace qel_core::manager {
namespace {

namespace fs = std::filesystem;
using project::PluginRequirement;
using project::PluginSource;
using testing::Registry;
using testing::ScopedEnv;
using testing::TempDir;

// Dereferences without a check, so pass only text that parses.
semver::Version ver(std::string_view text) { return *semver::Version::parse(text); }

// Holds one project with its own home and registry, offering `testsource` in 1.0.0 and 1.1.0.
// Member order matters: the temporary folders and the registry must exist before the `ScopedEnv`
// members that take their paths and address, and being declared earlier they also outlive them.
class Sync : public ::testing::Test {
 protected:
  void SetUp() override {
    project_.root = root_.path();
    registry_.add(Kind::Source, "testsource", "1.0.0", exe_);
    registry_.add(Kind::Source, "testsource", "1.1.0", exe_);
  }
  void declare(std::string name, std::string version, PluginSource source = {}) {
    project_.plugins.push_back({Kind::Source, std::move(name), std::move(version), {}, std::move(source)});
  }
  tl::expected<std::vector<Synced>, std::vector<std::string>> sync(bool auto_install = true,
                                                                   bool pin_unlocked = false) {
    // Each run starts with no reports, so a later check sees only the latest call.
    reports_.clear();
    return manager::sync(project_, auto_install, pin_unlocked, [&](const std::string& t) { reports_.push_back(t); });
  }
  // Reads the file anew each time, so the tests see what was saved rather than what `sync` held in
  // memory.
  lock::Lock lock() { return *lock::Lock::load(root_.path()); }
  fs::path installed(std::string_view name, std::string_view version) {
    return root_ / "qel_deps/plugins/source" / name / version / ("qel-source-" + std::string(name));
  }

  const fs::path exe_ = testing::test_plugin("qel-source-testsource");
  Registry registry_;
  TempDir root_, home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  // Unset, so plugins go to the project's own `qel_deps` folder, where `installed` looks.
  ScopedEnv plugins_env_{"QEL_PLUGINS_DIR", std::nullopt};
  ScopedEnv registry_env_{"QEL_REGISTRY_URL", registry_.url()};
  project::Project project_;
  std::vector<std::string> reports_;
};

TEST_F(Sync, InstallsPinsAndThenReuses) {
  declare("testsource", "^1.0");
  auto first = sync();
  ASSERT_TRUE(first) << first.error().at(0);
  // `^1.0` admits both registry versions, and the newer one wins.
  EXPECT_EQ(*first, (std::vector<Synced>{{Kind::Source, "testsource", ver("1.1.0"), true}}));
  EXPECT_EQ(reports_, std::vector<std::string>{"installed source plugin `testsource` 1.1.0"});
  EXPECT_TRUE(fs::exists(installed("testsource", "1.1.0")));
  const auto pinned = lock();
  ASSERT_NE(pinned.get(Kind::Source, "testsource"), nullptr);
  EXPECT_EQ(pinned.get(Kind::Source, "testsource")->version, ver("1.1.0"));
  // The default registry is recorded as no source at all.
  EXPECT_EQ(pinned.get(Kind::Source, "testsource")->from, std::nullopt);

  // Present at the pinned version: nothing downloaded, lock untouched.
  const auto written = fs::last_write_time(root_ / "qel.lock");
  // With auto-install off, anything that needed a download would be an error, so success proves
  // the copy was reused.
  auto second = sync(false);
  ASSERT_TRUE(second) << second.error().at(0);
  EXPECT_FALSE(second->at(0).installed);
  EXPECT_TRUE(reports_.empty());
  EXPECT_EQ(fs::last_write_time(root_ / "qel.lock"), written);

  // Gone from the project but still in the shared cache: linked back.
  fs::remove_all(root_ / "qel_deps");
  // The pin survives in `qel.lock`, which lies outside the removed folder, and tells the sync
  // which cached version to link.
  auto linked = sync(false);
  ASSERT_TRUE(linked) << linked.error().at(0);
  EXPECT_TRUE(reports_.empty());
  EXPECT_TRUE(fs::exists(installed("testsource", "1.1.0")));
}

TEST_F(Sync, WithoutAutoInstallNamesWhatsMissing) {
  declare("testsource", "^1.0");
  declare("other", "^2");
  auto lk = lock();
  // Gives one of the two plugins a pin, because the message names the locked version when there is
  // one and the declared requirement otherwise. The checksum plays no part, as nothing is
  // downloaded.
  lk.sources["testsource"] = {ver("1.0.0"), lock::Checksums::legacy_only("ab"), std::nullopt};
  ASSERT_TRUE(lk.save(root_.path()));
  auto got = sync(false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), (std::vector<std::string>{
                             "the source plugin `testsource` (locked at 1.0.0) isn't installed and auto-install is "
                             "off; run `qel deps`",
                             "the source plugin `other` (^2) isn't installed and auto-install is off; run `qel deps`"}));
}

TEST_F(Sync, LocalPlugins) {
  testing::write_file(root_ / "bin/mine", "#!/bin/sh\n");
  declare("mine", "*", {PluginSource::Local{"bin/mine"}});
  declare("ghost", "*", {PluginSource::Local{"bin/ghost"}});
  auto lk = lock();
  // A leftover pin from before the plugin became local; the sync must remove it.
  lk.sources["mine"] = {ver("1.0.0"), lock::Checksums::legacy_only("ab"), std::nullopt};
  ASSERT_TRUE(lk.save(root_.path()));
  auto got = sync();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), std::vector<std::string>{
                             "the source plugin `ghost` is declared `local: bin/ghost`, but there's no file there"});
  // The changes for `mine` were saved although `ghost` failed in the same run.
  const auto after = lock();
  EXPECT_EQ(after.local.at("source/mine"), "bin/mine");
  EXPECT_FALSE(after.sources.contains("mine"));

  testing::write_file(root_ / "qel.lock", "not: [a lock");
  project_.plugins.clear();
  // Fails even with no plugins declared, since the lock is loaded before the loop.
  EXPECT_FALSE(sync());
}

// One registry failing must not lose the pins of what this sync installed.
TEST_F(Sync, PinsSurviveAnUnreachableDefaultRegistry) {
  Registry other;
  other.add(Kind::Source, "elsewhere", "2.0.0", testing::test_plugin("qel-source-testsource"));
  // Declared first on purpose: it must be installed and pinned before the default registry fails
  // and ends the sync.
  declare("elsewhere", "*", {PluginSource::Registry{other.url()}});
  declare("testsource", "^1.0");
  // Overrides the fixture's registry for the rest of the test; nothing answers at this port.
  ScopedEnv gone("QEL_REGISTRY_URL", "http://127.0.0.1:1/index.json");
  auto got = sync();
  ASSERT_FALSE(got);
  ASSERT_EQ(got.error().size(), 1u);
  EXPECT_TRUE(got.error()[0].starts_with("can't download http://127.0.0.1:1/index.json: ")) << got.error()[0];
  const auto after = lock();
  const auto* pin = after.get(Kind::Source, "elsewhere");
  ASSERT_NE(pin, nullptr);
  EXPECT_EQ(pin->version, ver("2.0.0"));
  // A named registry is recorded with its address, unlike the default one.
  EXPECT_EQ(pin->from, "registry:" + other.url());
  // Another source's failure is one error among others.
  declare("broken", "*", {PluginSource::Registry{"http://127.0.0.1:1/other.json"}});
  // Removes `testsource`, leaving `elsewhere` and `broken`. No plugin needs the default registry
  // now, so the failure is collected instead of ending the run.
  project_.plugins.erase(project_.plugins.begin() + 1);
  auto collected = sync();
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error().size(), 1u);
}

TEST_F(Sync, DepsPinsAnInstalledPlugin) {
  Registry plain;
  plain.add(Kind::Source, "testsource", "1.0.0", exe_, Registry::Checksum::Inline, false);
  ScopedEnv url("QEL_REGISTRY_URL", plain.url());
  declare("testsource", "^1.0");
  fs::create_directories(installed("testsource", "1.0.0").parent_path());
  // Places the plugin by hand, giving an installed copy that no lock entry knows about.
  fs::copy_file(exe_, installed("testsource", "1.0.0"));
  auto run = sync(true, false);  // `run`: used as it is, nothing pinned
  ASSERT_TRUE(run);
  EXPECT_FALSE(fs::exists(root_ / "qel.lock"));
  // With `pin_unlocked` the same copy is no longer accepted without a pin, so it goes through the
  // index. Empty reports show that the file was adopted, not fetched again.
  auto deps = sync(true, true);  // `deps`: resolved and pinned, adopted without download
  ASSERT_TRUE(deps) << deps.error().at(0);
  EXPECT_TRUE(reports_.empty());
  EXPECT_EQ(lock().get(Kind::Source, "testsource")->version, ver("1.0.0"));
}

TEST_F(Sync, FromGithubReleasesOverHttps) {
  TempDir certs, site;
  testing::make_certificates(certs.path());
  const std::string asset = fmt::format("qel-source-testsource-1.3.0-{}.tar.gz", platform());
  testing::make_tar_gz(site / "files" / asset, exe_, "qel-source-testsource");
  // Uses the `sha256sum` layout, the hash, two spaces and the file name; the second checksum file
  // below has the hash alone.
  testing::write_file(site / "files" / (asset + ".sha256"),
                      sha256_hex(testing::read_file(site / "files" / asset)) + "  " + asset + "\n");
  // Doubled braces come out of `fmt` as single ones, so `{api}` stays in the written file as text,
  // while `{0}` becomes the asset name.
  testing::write_file(site / "acme/tools/releases.json",
                      fmt::format(R"([{{"tag_name": "v1.3.0", "assets": [
                          {{"name": "{0}", "url": "{{api}}/repos/acme/tools/releases/assets/{0}"}},
                          {{"name": "{0}.sha256", "url": "{{api}}/repos/acme/tools/releases/assets/{0}.sha256"}}]}}])",
                                  asset));
  auto server = testing::fake_github(certs.path(), site.path());
  ScopedEnv ca("SSL_CERT_FILE", (certs / "ca.pem").string());
  // The port is known only once the server runs, so this can't be set earlier.
  ScopedEnv api("QEL_GITHUB_API_URL", fmt::format("https://127.0.0.1:{}", server->port()));
  ScopedEnv token("GITHUB_TOKEN", "s3cret");
  declare("testsource", "^1", {PluginSource::Github{"acme/tools"}});

  auto got = sync();
  ASSERT_TRUE(got) << got.error().at(0);
  EXPECT_TRUE(got->at(0).installed);
  EXPECT_TRUE(fs::exists(installed("testsource", "1.3.0")));
  EXPECT_FALSE(fs::exists(home_ / ".qel"));  // straight into the project, not the shared cache
  EXPECT_EQ(lock().get(Kind::Source, "testsource")->from, "github:acme/tools");
  // The authorization header must be present on requests to the API host and absent on requests to
  // any other host, so the token doesn't follow a download elsewhere.
  for (const auto& request : testing::github_requests(site.path()))
    EXPECT_EQ(request["authorization"].is_null(), request["host"] != "127.0.0.1") << request.dump();

  // A corrupt asset behind a matching checksum file fails cleanly, pin kept.
  testing::write_file(site / "files" / asset, "garbage");
  // The checksum matches the corrupt bytes, so the failure has to come from unpacking and not from
  // the hash comparison.
  testing::write_file(site / "files" / (asset + ".sha256"), sha256_hex("garbage") + "\n");
  // Without this the installed copy would match the pin and nothing would be downloaded.
  fs::remove_all(root_ / "qel_deps");
  auto broken = sync();
  ASSERT_FALSE(broken);
  // A failed install moves on to the next plugin before the lock entry is touched.
  EXPECT_EQ(lock().get(Kind::Source, "testsource")->version, ver("1.3.0"));
}

}  // namespace
}  // namespace qel_core::manager
