/*
 * Runs installs end to end against a test registry that serves a real plugin executable, and
 * checks both the files left on disk and the digests returned for the lock file. Each test
 * publishes its plugins first and loads the index afterwards, because an index is a snapshot that
 * later additions don't reach. The `Install` fixture gives every test its own registry, target
 * directory and home directory, so nothing is shared between tests. Refusals are checked by their
 * messages, and in places by the absence of a file.
 */
#include "qel-core/manager/install.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "qel-core/manager/tests/peers.h"

namespace qel_core::manager {
namespace {

namespace fs = std::filesystem;
using testing::Registry;
using testing::ScopedEnv;
using testing::TempDir;

// The member order matters: `home_env_` reads `home_`, so it must be declared after it. It is also
// destroyed first, which ends the change to `HOME` while the directory still exists.
class Install : public ::testing::Test {
 protected:
  // Uses EXPECT because gtest's ASSERT macros can't be used in a function that returns a value.
  // After a failed load it returns an empty index, in which lookups find nothing.
  Index index() {
    auto got = Index::load_from(registry_.url());
    EXPECT_TRUE(got) << got.error().message;
    return got.value_or(Index{});
  }
  // Returns a reference into `index`, which must outlive it. Neither lookup is checked for null,
  // so name and version must have been published before the index was loaded.
  const IndexVersion& version(const Index& index, std::string_view name, std::string_view text) {
    return *index.plugin(Kind::Source, name)->exact(*semver::Version::parse(text));
  }
  // Builds the expected path with `install_path` itself; the layout is spelled out literally in
  // `InstallOneByPinOrRequirement`.
  fs::path target(std::string_view name, std::string_view version) {
    return *install_path(dir_.path(), Kind::Source, name, *semver::Version::parse(version));
  }

  const fs::path exe_ = testing::test_plugin("qel-source-testsource");
  Registry registry_;
  TempDir dir_, home_;
  // `HOME` moves the shared plugin cache into a temporary directory, so that tests don't touch the
  // real one. `QEL_PLUGINS_DIR` is given no value, which leaves the cache at its place under
  // `HOME`.
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv plugins_env_{"QEL_PLUGINS_DIR", std::nullopt};
};

TEST_F(Install, PlacesTheCheckedExecutable) {
  // Three ways of publishing: an archive with its digest in the index, an archive with a separate
  // checksum file, and a bare executable (the final `false`).
  registry_.add(Kind::Source, "inline", "1.0.0", exe_, Registry::Checksum::Inline);
  registry_.add(Kind::Source, "file", "1.0.0", exe_, Registry::Checksum::File);
  registry_.add(Kind::Source, "plain", "1.0.0", exe_, Registry::Checksum::Inline, false);
  const auto idx = index();
  for (std::string name : {"inline", "file", "plain"}) {
    const auto* plugin = idx.plugin(Kind::Source, name);
    auto locked = install(dir_.path(), *plugin, version(idx, name, "1.0.0"), std::nullopt);
    ASSERT_TRUE(locked) << name << ": " << locked.error().message;
    const auto path = target(name, "1.0.0");
    // Equality with the original shows that the archives were unpacked and not placed as they
    // came.
    EXPECT_EQ(testing::read_file(path), testing::read_file(exe_)) << name;
    // The mask leaves the permission bits alone to be compared with the mode that `place` sets.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(locked->version.to_string(), "1.0.0");
    const auto& entries = locked->sha256.entries();
    ASSERT_EQ(entries.size(), 1u);
    // The digest of what was downloaded: the archive, or the bare file.
    EXPECT_EQ(entries.at(platform()).size(), 64u);
    // The temporary name carries this process's id, since the install ran in this process; the
    // rename must have used it up.
    EXPECT_FALSE(fs::exists(path.parent_path() / fmt::format(".download-{}", ::getpid())));
  }
  // Installing again replaces the file.
  const auto* plain = idx.plugin(Kind::Source, "plain");
  EXPECT_TRUE(install(dir_.path(), *plain, version(idx, "plain", "1.0.0"), std::nullopt));
}

TEST_F(Install, RefusesDownloadsThatCantBeTrusted) {
  registry_.add(Kind::Source, "wrong", "1.0.0", exe_, Registry::Checksum::Wrong);
  registry_.add(Kind::Source, "none", "1.0.0", exe_, Registry::Checksum::None);
  registry_.add(Kind::Source, "good", "1.0.0", exe_, Registry::Checksum::Inline);
  const auto idx = index();
  const auto attempt = [&](std::string_view name, const std::optional<lock::Checksums>& locked) {
    return install(dir_.path(), *idx.plugin(Kind::Source, name), version(idx, name, "1.0.0"), locked);
  };
  // A well-formed digest that matches nothing published, for use as a wrong pin.
  lock::Checksums other;
  other.insert(platform(), std::string(64, 'a'));

  auto wrong = attempt("wrong", std::nullopt);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message.starts_with(
      fmt::format("checksum mismatch for source `wrong` 1.0.0 (expected {}, got ", std::string(64, '0'))));
  EXPECT_TRUE(wrong.error().message.ends_with("); the download was discarded"));

  // Nothing published, nothing pinned: refused, saying how to pin.
  auto none = attempt("none", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message.find("source `none` 1.0.0 has no published checksum for " + platform() +
                                      " and qel.lock pins none; refusing"),
            std::string::npos);
  // The advice must name the lock file's section, which is the kind with an "s" added.
  EXPECT_NE(none.error().message.find("sources:"), std::string::npos);
  // The pin alone checks it: a wrong pin is a mismatch, the right one installs.
  auto pinned_wrong = attempt("none", other);
  ASSERT_FALSE(pinned_wrong);
  EXPECT_TRUE(pinned_wrong.error().message.starts_with("checksum mismatch for source `none` 1.0.0 (expected aaaa"));
  lock::Checksums right;
  // A pin covers the download, so the right value is the digest of the published archive, not of
  // the executable inside it.
  right.insert(platform(), testing::sha256_of_published(registry_, "qel-source-none-1.0.0.tar.gz"));
  EXPECT_TRUE(attempt("none", right));

  // The registry and the lock disagree: refused before downloading.
  auto disagree = attempt("good", other);
  ASSERT_FALSE(disagree);
  EXPECT_EQ(disagree.error().message,
            "source `good` 1.0.0: the registry's checksum doesn't match qel.lock; refusing to install");
  // A compromised mirror serving other bytes under a published digest.
  registry_.tamper("qel-source-good-1.0.0.tar.gz", "evil");
  auto tampered = attempt("good", std::nullopt);
  ASSERT_FALSE(tampered);
  EXPECT_TRUE(tampered.error().message.starts_with("checksum mismatch for source `good` 1.0.0"));
  // A failed check must leave no file at the target. `none` isn't listed here because its last
  // attempt, with the right pin, succeeded.
  EXPECT_FALSE(fs::exists(target("wrong", "1.0.0")));
  EXPECT_FALSE(fs::exists(target("good", "1.0.0")));
}

TEST_F(Install, LockChecksumsMerge) {
  registry_.add(Kind::Source, "good", "1.0.0", exe_, Registry::Checksum::Inline);
  const auto idx = index();
  const auto& ver = version(idx, "good", "1.0.0");
  // Read from the index so that the legacy pin below equals a digest that the registry does
  // publish.
  const std::string published = ver.artifacts.at(platform()).sha256;
  // A legacy digest that the registry publishes gives way to the platform's.
  auto legacy = install(dir_.path(), *idx.plugin(Kind::Source, "good"), ver,
                        lock::Checksums::legacy_only(published));
  ASSERT_TRUE(legacy) << legacy.error().message;
  // One entry remains: the legacy digest isn't carried along beside the platform's own.
  EXPECT_EQ(legacy->sha256.entries(), (std::map<std::string, std::string>{{platform(), published}}));
  // Other platforms' pins are kept.
  lock::Checksums others;
  others.insert("macos-x86_64", "aa");
  others.insert("windows-x86_64", "bb");
  // The pins say nothing about the running platform, so the registry's digest alone checks the
  // download. The two foreign entries and the new one make three.
  auto merged = install(dir_.path(), *idx.plugin(Kind::Source, "good"), ver, others);
  ASSERT_TRUE(merged) << merged.error().message;
  EXPECT_EQ(merged->sha256.entries().size(), 3u);
  // A legacy digest the registry doesn't publish is refused.
  auto stale = install(dir_.path(), *idx.plugin(Kind::Source, "good"), ver, lock::Checksums::legacy_only("ff"));
  ASSERT_FALSE(stale);
  EXPECT_NE(stale.error().message.find("refusing to install"), std::string::npos);
}

TEST_F(Install, BrokenArchivesAndUnsafeNames) {
  registry_.add_raw(Kind::Source, "corrupt", "1.0.0", "corrupt.tar.gz", "this is no gzip stream");
  TempDir other;
  testing::write_file(other / "readme", "hi");
  // A well-formed archive whose single entry, `doc/readme`, isn't the plugin's executable.
  // Unpacking works, and the search for the executable fails.
  testing::make_tar_gz(other / "empty.tar.gz", other / "readme", "doc/readme");
  registry_.add_raw(Kind::Source, "empty", "1.0.0", "empty.tar.gz", testing::read_file(other / "empty.tar.gz"));
  // The upper-case suffix isn't taken for an archive, so these bytes are installed as they are.
  registry_.add_raw(Kind::Source, "upper", "1.0.0", "upper.TGZ", "#!/bin/sh\n");
  registry_.add_raw(Kind::Source, "bad_name", "1.0.0", "evil", "#!/bin/sh\n");
  const auto idx = index();
  const auto attempt = [&](std::string_view name) {
    return install(dir_.path(), *idx.plugin(Kind::Source, name), version(idx, name, "1.0.0"), std::nullopt);
  };
  auto corrupt = attempt("corrupt");
  ASSERT_FALSE(corrupt);
  // The wording comes from the unpacking code, so the test asks only for some message.
  EXPECT_FALSE(corrupt.error().message.empty());
  EXPECT_EQ(attempt("empty").error().message, "the archive doesn't contain `qel-source-empty`");
  ASSERT_TRUE(attempt("upper"));  // not an archive: the bytes are the executable
  EXPECT_EQ(testing::read_file(target("upper", "1.0.0")), "#!/bin/sh\n");

  // A name from an index is checked before it becomes a path.
  IndexPlugin evil = *idx.plugin(Kind::Source, "bad_name");
  // A climbing path, a separator, an upper-case letter and the empty name each break the rule in a
  // different way.
  for (std::string name : {"../../escape", "a/b", "Upper", ""}) {
    evil.name = name;
    auto got = install(dir_.path(), evil, evil.versions[0], std::nullopt);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().message,
              fmt::format("`{}` isn't a valid plugin name (lower-case letters, digits and underscores)", name));
  }
  // Joined unchecked, the name would give `<dir>/source/../../escape`, which is `escape` beside
  // the test directory.
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "escape"));
}

TEST_F(Install, UnreachableRegistry) {
  registry_.add(Kind::Source, "good", "1.0.0", exe_);
  const auto idx = index();
  Index moved = idx;
  // Only the URL changes. The published digest stays, so the install gets past the checksum rules
  // and fails at the download itself. Nothing is expected to listen on port 1 of the local
  // machine.
  moved.plugins[0].versions[0].artifacts[platform()].url = "http://127.0.0.1:1/gone.tar.gz";
  auto got = install(dir_.path(), moved.plugins[0], moved.plugins[0].versions[0], std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("can't download http://127.0.0.1:1/gone.tar.gz: "));
}

TEST_F(Install, InstallOneByPinOrRequirement) {
  // Both versions are bare executables, because an unpacked archive can't be recognised by its
  // published digest and would be downloaded again.
  registry_.add(Kind::Source, "plain", "1.0.0", exe_, Registry::Checksum::Inline, false);
  registry_.add(Kind::Source, "plain", "1.1.0", exe_, Registry::Checksum::Inline, false);
  const auto idx = index();
  // The default source sends the install through the shared cache. `^1` matches both versions, and
  // the higher one, 1.1.0, is chosen.
  project::PluginRequirement req{Kind::Source, "plain", "^1", {}, {}};
  auto first = install_one(dir_.path(), idx, req, std::nullopt);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->downloaded);
  EXPECT_EQ(first->locked.version.to_string(), "1.1.0");
  // Installed through the shared cache and linked into the project's folder.
  EXPECT_TRUE(fs::exists(home_ / ".qel/plugins/source/plain/1.1.0/qel-source-plain"));
  EXPECT_TRUE(fs::exists(target("plain", "1.1.0")));
  // Already in place with the registry's digest: adopted, not downloaded.
  auto again = install_one(dir_.path(), idx, req, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->downloaded);
  // An adopted file gives the registry's digests, since no download took place from which to
  // compute one.
  EXPECT_EQ(again->locked.sha256, published_checksums(version(idx, "plain", "1.1.0")));
  // A pin always downloads, and must be listed.
  auto pinned = install_one(dir_.path(), idx, req, first->locked);
  ASSERT_TRUE(pinned);
  EXPECT_TRUE(pinned->downloaded);
  // 0.9.0 was not published. The error names the pin, although `^1` could have been met by another
  // version: a pin doesn't fall back to the requirement.
  lock::Locked gone{*semver::Version::parse("0.9.0"), {}, std::nullopt};
  EXPECT_EQ(install_one(dir_.path(), idx, req, gone).error().message,
            "qel.lock pins source `plain` 0.9.0, which the registry doesn't list");
  req.version = "^2";
  EXPECT_EQ(install_one(dir_.path(), idx, req, std::nullopt).error().message,
            fmt::format("no version of the source plugin `plain` matches `^2` for {}", platform()));
  // The requirement is still `^2`, but the plugin is looked up before its versions, so the missing
  // plugin is what gets reported.
  req.name = "nothing";
  EXPECT_EQ(install_one(dir_.path(), idx, req, std::nullopt).error().message,
            "the registry has no source plugin `nothing`");
}

TEST_F(Install, ExplainUndeclaredHintsFromTheRegistry) {
  registry_.add(Kind::Source, "csv", "1.0.0", exe_);
  diag::Diagnostics diags;
  // Builds a diagnostic that refers to a plugin, which is what `explain_undeclared` looks for.
  const auto undeclared = [&](Kind kind, std::string name, std::string message) {
    diags.push({diag::Severity::Error, "undeclared-plugin", std::move(message), std::nullopt, std::nullopt,
                diag::PluginRef{kind, std::move(name)}});
  };
  // One diagnostic for each outcome: `csv` exists under another kind, `csv2` doesn't exist and
  // already carries a hint to be replaced, and the source `csv` is in the registry, so its message
  // must stay.
  undeclared(Kind::Format, "csv", "format `csv` isn't declared");
  undeclared(Kind::Format, "csv2", "format `csv2` isn't declared \u2014 old hint");
  undeclared(Kind::Source, "csv", "source `csv` isn't declared");
  const auto before = diags.items;
  {
    // With the registry out of reach the call returns quietly and the message stays as it was.
    ScopedEnv gone("QEL_REGISTRY_URL", "http://127.0.0.1:1/index.json");
    explain_undeclared(diags);
    EXPECT_EQ(diags.items[0].message, before[0].message);
  }
  ScopedEnv url("QEL_REGISTRY_URL", registry_.url());
  explain_undeclared(diags);
  // The second call cuts the message at the dash and builds the same hint again.
  explain_undeclared(diags);  // twice gives the same
  EXPECT_EQ(diags.items[0].message,
            "format `csv` isn't declared \u2014 `csv` in QEL's plugin registry is a source plugin, not a format");
  EXPECT_EQ(diags.items[1].message,
            "format `csv2` isn't declared \u2014 QEL's plugin registry has no format plugin called `csv2`; check the "
            "spelling");
  EXPECT_EQ(diags.items[2].message, before[2].message);
}

}  // namespace
}  // namespace qel_core::manager
