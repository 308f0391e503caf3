/*
 * Publishes real test plugins into temporary folders and consumes the result through the index and
 * install code, so both sides of the registry format are checked against each other. The other
 * tests cover a program without a handshake and the default registry location.
 */
#include "qel-core/manager/publish.h"

#include <gtest/gtest.h>

#include "qel-core/manager/fetch.h"
#include "qel-core/manager/index.h"
#include "qel-core/manager/install.h"
#include "qel-core/manager/tests/peers.h"

namespace qel_core::manager {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::test_plugin;

TEST(Publish, ARegistryThatInstallsWhereverItLies) {
  TempDir dir;
  ASSERT_TRUE(publish(dir / "made", {test_plugin("qel-source-testsource"), test_plugin("qel-format-testformat")}));
  // Moved as a whole: artifacts are found beside the index, not where it was made.
  fs::rename(dir / "made", dir / "moved");

  // Has to be set before `Index::load`, which is given no location of its own.
  ScopedEnv registry("QEL_REGISTRY_URL", "file://" + (dir / "moved" / "index.json").string());
  const auto index = Index::load();
  ASSERT_TRUE(index) << index.error().message;
  ASSERT_EQ(index->plugins.size(), 2u);
  const IndexPlugin* source = index->plugin(Kind::Source, "testsource");
  ASSERT_NE(source, nullptr);
  // One version was published, so an unconstrained requirement must select it.
  const IndexVersion* version = source->best(semver::Requirement{});
  ASSERT_NE(version, nullptr);
  const auto& artifact = version->artifacts.at(platform());
  // The index stores a bare file name; loading has turned it into a full path beside the moved
  // index.
  EXPECT_EQ(artifact.url, (dir / "moved" / fs::path(artifact.url).filename()).string());
  // SHA-256 is 32 bytes, written as 64 hex digits.
  EXPECT_EQ(artifact.sha256.size(), 64u);

  const auto installed = install(dir / "plugins", *source, *version, std::nullopt);
  ASSERT_TRUE(installed) << installed.error().message;
  const auto path = install_path(dir / "plugins", Kind::Source, "testsource", version->version);
  ASSERT_TRUE(path);
  // The artifact is the program itself, so installing must reproduce it byte for byte.
  EXPECT_EQ(testing::read_file(*path), testing::read_file(test_plugin("qel-source-testsource")));
}

TEST(Publish, AProgramThatIsntAPluginFails) {
  TempDir dir;
  // This program exits without a handshake, so `publish` returns from its loop before the index is
  // written.
  const auto failed = publish(dir / "registry", {"/bin/true"});
  ASSERT_FALSE(failed);
  EXPECT_FALSE(fs::exists(dir / "registry" / "index.json"));
}

TEST(RegistryUrl, TheBuiltInOneIsTheInstalledRegistry) {
  ScopedEnv unset("QEL_REGISTRY_URL", std::nullopt);
  // This test program stands where `qel` would: beside the install's bin/.
  const auto program = fs::read_symlink("/proc/self/exe");
  // Going up twice drops the file name and its directory: `/x/bin/prog` gives
  // `/x/share/qel/registry/index.json`.
  EXPECT_EQ(registry_url(), (program.parent_path().parent_path() / "share/qel/registry/index.json").string());
}

}  // namespace
}  // namespace qel_core::manager
