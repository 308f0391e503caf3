/*
 * Runs the plugin lookup against a temporary project whose installed plugins are stub scripts,
 * laid out by kind, name and version. The fixture's `install` writes a build and `installed` gives
 * the path expected for it, so both must spell the same layout. Nothing is started: the tests
 * compare paths and the exact error messages.
 */
#include "qel-core/run/plugin_lookup.h"

#include <gtest/gtest.h>

#include "qel-core/lock.h"
#include "qel-core/run/tests/fixture.h"
#include "qel-core/slash.h"

namespace qel_core::run {
namespace {

using qel_protocol::Kind;
namespace fs = std::filesystem;

class PluginLookup : public ::testing::Test {
 protected:
  // A value inherited from the shell could point the lookup at another folder than the one under
  // `dir_`.
  PluginLookup() { ::unsetenv("QEL_PLUGINS_DIR"); }
  void install(const std::string& version) {
    const auto rel = fs::path("qel_deps/plugins/source/pg") / version / "qel-source-pg";
    dir_.write(rel, "#!/bin/sh\n");
    // Gives the owner read, write and execute permission, so that the stub passes for an
    // executable.
    fs::permissions(dir_.path() / rel, fs::perms::owner_all);
  }
  // `source.where` keeps its default, which leads to the installed builds; the test for local
  // files overwrites it.
  project::PluginRequirement declared(std::string version) {
    project::PluginRequirement p;
    p.kind = Kind::Source;
    p.name = "pg";
    p.version = std::move(version);
    return p;
  }
  fs::path installed(const std::string& version) {
    return dir_.path() / "qel_deps/plugins/source/pg" / version / "qel-source-pg";
  }
  testing::TempDir dir_;
};

TEST_F(PluginLookup, TheLockedVersionWinsOverTheBestOne) {
  install("1.0.0");
  install("1.2.0");
  // Without a lock, the highest version wins; `<1.1` then rules out 1.2.0 and leaves 1.0.0.
  EXPECT_EQ(find_plugin_in(dir_.path(), {}, Kind::Source, "pg"), installed("1.2.0"));
  EXPECT_EQ(find_plugin_in(dir_.path(), {declared("<1.1")}, Kind::Source, "pg"), installed("1.0.0"));
  // A requirement that doesn't read allows every version.
  EXPECT_EQ(find_plugin_in(dir_.path(), {declared("not a requirement")}, Kind::Source, "pg"), installed("1.2.0"));
  lock::Lock lock;
  // Pins the older build while 1.2.0 stays installed, so the next result can come only from the
  // lock. It holds even though the plugin isn't declared.
  lock.sources["pg"] = {*semver::Version::parse("1.0.0"), lock::Checksums::legacy_only("ab"), std::nullopt};
  ASSERT_TRUE(lock.save(dir_.path()));
  EXPECT_EQ(find_plugin_in(dir_.path(), {}, Kind::Source, "pg"), installed("1.0.0"));
  // An unreadable lock counts as no pin.
  dir_.write("qel.lock", "sources: [");
  EXPECT_EQ(find_plugin_in(dir_.path(), {}, Kind::Source, "pg"), installed("1.2.0"));
}

TEST_F(PluginLookup, LocalDeclarationsAreUsedInPlaceOrFail) {
  // An installed build is there on purpose: a missing local file must fail rather than fall back
  // to it.
  install("1.0.0");
  auto local = declared("*");
  local.source.where = project::PluginSource::Local{"bin/pg"};
  auto missing = find_plugin_in(dir_.path(), {local}, Kind::Source, "pg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            fmt::format("the source plugin `pg` is declared `local: bin/pg`, but there's no file at {}",
                        (dir_.path() / "bin/pg").string()));
  // Shown under the project directory as the user wrote it.
  set_shown_root(dir_.path(), ".");
  EXPECT_EQ(find_plugin_in(dir_.path(), {local}, Kind::Source, "pg").error().message,
            "the source plugin `pg` is declared `local: bin/pg`, but there's no file at ./bin/pg");
  EXPECT_EQ(find_plugin_in(dir_.path(), {}, Kind::Format, "csv").error().message,
            "the format plugin `csv` isn't installed (looked in ./qel_deps/plugins); run `qel deps` to install the "
            "project's plugins");
  // The shown root outlasts a single call, so it is reset here; the test below expects full paths
  // in its message.
  set_shown_root({}, {});
  // Being a regular file is enough; neither the content nor the mode is looked at.
  dir_.write("bin/pg", "not even executable");
  EXPECT_EQ(find_plugin_in(dir_.path(), {local}, Kind::Source, "pg"), dir_.path() / "bin/pg");
}

TEST_F(PluginLookup, NothingInstalled) {
  // This test installs nothing, and the message still names the folder that was searched.
  auto got = find_plugin_in(dir_.path(), {}, Kind::Format, "csv");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            fmt::format("the format plugin `csv` isn't installed (looked in {}); run `qel deps` to install the "
                        "project's plugins",
                        (dir_.path() / "qel_deps/plugins").string()));
}

}  // namespace
}  // namespace qel_core::run
