/*
 * Runs sync on real git repositories made in a scratch directory and checks the reports, the
 * errors, the lock file and the installed tree. A typical test makes a repository, writes its URL
 * and revision with declare, calls run_sync, then changes the repository or the install and syncs
 * again. The fixture points TMPDIR into the scratch directory, so leftover clones can be seen.
 * url_base_name has a table of its own and needs no fixture.
 */
#include "qel-core/packages/sync.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qel-core/lock.h"
#include "qel-core/packages/git.h"
#include "qel-core/packages/resolve.h"
#include "qel-core/packages/tests/support.h"
#include "testsupport/scoped_env.h"

namespace qel_core::packages {
namespace {

namespace fs = std::filesystem;
using testing::Scratch;

using testsupport::ScopedEnv;

class PackageSync : public Scratch {
 protected:
  // The base SetUp comes first: it creates dir_, and does so under the outer TMPDIR.
  void SetUp() override {
    Scratch::SetUp();
    fs::create_directories(dir_ / "tmp");
    tmp_ = std::make_unique<ScopedEnv>("TMPDIR", (dir_ / "tmp").string());
  }
  // The TMPDIR override ends before the directory it names is deleted.
  void TearDown() override {
    tmp_.reset();
    Scratch::TearDown();
  }

  // Replaces the whole file, so each call states the full set of declarations, in order. Values go
  // into single-quoted YAML, which lets them start with `-` but not contain a single quote.
  void declare(const std::vector<std::pair<std::string, std::string>>& git) {
    std::string text = "packages:\n";
    for (const auto& [url, revision] : git) text += fmt::format("  - git: '{}'\n    revision: '{}'\n", url, revision);
    write(root_ / "dependencies.yml", text);
  }

  struct Outcome {
    std::vector<std::string> reports;
    std::vector<std::string> errors;
  };
  Outcome run_sync() {
    Outcome out;
    auto done = sync(root_, [&](const std::string& m) { out.reports.push_back(m); });
    if (!done) out.errors = done.error();
    return out;
  }
  // Reads the file again on each call, so it shows what was saved. value() throws if the file
  // can't be loaded, which fails the test.
  lock::Lock lock() { return lock::Lock::load(root_).value(); }

  std::unique_ptr<ScopedEnv> tmp_;
};

TEST_F(PackageSync, InstallsPinsAndStaysPut) {
  const auto url = make_repo("util", "util");
  const auto v1 = tag("util", "v1");
  declare({{url, "v1"}});

  auto first = run_sync();
  EXPECT_TRUE(first.errors.empty());
  EXPECT_EQ(first.reports, std::vector<std::string>{fmt::format("package `util` from {} at v1 ({})", url, v1.substr(0, 12))});
  const auto installed = installed_dir(root_, "util");
  EXPECT_EQ(read(installed / ".qel_commit"), v1);
  EXPECT_TRUE(fs::exists(installed / "macros/m.sql"));
  EXPECT_FALSE(fs::exists(installed / ".git"));
  EXPECT_EQ(lock().packages, (std::map<std::string, lock::LockedPackage>{{"util", {url, "v1", v1}}}));
  // The clone went to a private temporary directory and is gone again.
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));

  // Nothing changed: no git, no report, the lock file untouched.
  const auto lock_time = fs::last_write_time(root_ / "qel.lock");
  // The declared revision and the recorded commit both match the pin, so sync skips the package.
  EXPECT_TRUE(run_sync().reports.empty());
  EXPECT_EQ(fs::last_write_time(root_ / "qel.lock"), lock_time);

  // The tag moves on, the install is damaged: the pinned commit comes back.
  write(repo_dir("util") / "macros/m.sql", "changed\n");
  commit("util", "two");
  // The variable v1 keeps the first commit's hash, while the tag in the repository now names the
  // second.
  tag("util", "v1");
  fs::remove_all(installed);
  const auto restore = run_sync();
  EXPECT_EQ(restore.reports, first.reports);
  EXPECT_EQ(read(installed / ".qel_commit"), v1);
  EXPECT_NE(read(installed / "macros/m.sql"), "changed\n");
  EXPECT_EQ(fs::last_write_time(root_ / "qel.lock"), lock_time);

  // A new revision is checked out and pinned.
  const auto v2 = tag("util", "v2");
  declare({{url, "v2"}});
  EXPECT_EQ(run_sync().reports.size(), 1u);
  EXPECT_EQ(lock().packages.at("util"), (lock::LockedPackage{url, "v2", v2}));
  // The v2 tag was set on the second commit, so its changed file arrives now.
  EXPECT_EQ(read(installed / "macros/m.sql"), "changed\n");
}

TEST_F(PackageSync, RenamedPackageMovesItsPin) {
  const auto url = make_repo("r", "old_name");
  tag("r", "v1");
  declare({{url, "v1"}});
  ASSERT_TRUE(run_sync().errors.empty());
  write(repo_dir("r") / "qel_package.yml", "name: new_name\n");
  commit("r", "rename");
  tag("r", "v2");
  declare({{url, "v2"}});
  ASSERT_TRUE(run_sync().errors.empty());
  const auto pins = lock().packages;
  EXPECT_FALSE(pins.contains("old_name"));
  EXPECT_TRUE(pins.contains("new_name"));
  EXPECT_TRUE(fs::exists(installed_dir(root_, "old_name")));  // left on disk
}

// Two repositories whose manifests give the same name would replace each
// other's install and pin on every sync; the second is refused instead.
TEST_F(PackageSync, TwoPackagesWithOneNameAreAnError) {
  const auto a = make_repo("a", "util");
  const auto b = make_repo("b", "util");
  declare({{a, "main"}});
  ASSERT_TRUE(run_sync().errors.empty());
  const auto pinned = lock().packages;

  // b comes first here, yet a holds the name through its pin, so the order of declarations doesn't
  // decide.
  declare({{b, "main"}, {a, "main"}});
  // The second round shows that a refusal leaves nothing behind that would change the next result.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto again = run_sync();
    EXPECT_TRUE(again.reports.empty());
    EXPECT_EQ(again.errors, std::vector<std::string>{fmt::format(
                                "package from {}: another declared package is already named `util`; two packages "
                                "can't share a name",
                                b)});
    EXPECT_EQ(lock().packages, pinned);
  }
}

TEST_F(PackageSync, OnlyLocalOrBrokenDeclarationsDoNothing) {
  write(root_ / "dependencies.yml", "packages:\n  - local: somewhere\n");
  EXPECT_TRUE(run_sync().reports.empty());
  // Without a git source no pin changes, so no lock file is written.
  EXPECT_FALSE(fs::exists(root_ / "qel.lock"));

  // The git entry here is complete, but the error in the other file holds back the whole sync.
  const auto url = make_repo("util", "util");
  write(root_ / "dependencies.yml", fmt::format("packages:\n  - git: {}\n    revision: main\n", url));
  write(root_ / "packages.yml", "packages:\n  - git: x\n");  // no revision: an error elsewhere
  const auto out = run_sync();
  EXPECT_TRUE(out.reports.empty() && out.errors.empty());
  EXPECT_FALSE(fs::exists(root_ / "qel_deps"));
}

TEST_F(PackageSync, BrokenLockInstallsNothing) {
  const auto url = make_repo("util", "util");
  declare({{url, "main"}});
  write(root_ / "qel.lock", "packages:\n  util: {git: x, revision: y}\n");
  const auto out = run_sync();
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_TRUE(out.errors[0].starts_with("qel.lock: ")) << out.errors[0];
  EXPECT_NE(out.errors[0].find("missing field `commit`"), std::string::npos) << out.errors[0];
  // install_git creates this directory before it clones, so its absence shows that sync stopped at
  // the lock.
  EXPECT_FALSE(fs::exists(root_ / "qel_deps"));
}

TEST_F(PackageSync, OptionLikeUrlsAndRevisionsAreRefused) {
  const auto url = make_repo("util", "util");
  declare({{"--upload-pack=touch /tmp/qel-pwned", "v1"}, {url, "--output=/tmp/qel-pwned"}});
  const auto out = run_sync();
  EXPECT_EQ(out.errors,
            (std::vector<std::string>{
                "package from --upload-pack=touch /tmp/qel-pwned: the git URL `--upload-pack=touch /tmp/qel-pwned` "
                "starts with `-`; refusing it",
                fmt::format("package from {}: the revision `--output=/tmp/qel-pwned` starts with `-`; refusing it",
                            url)}));
  EXPECT_FALSE(fs::exists("/tmp/qel-pwned"));
}

// A revision is only ever a revision: before `--`, git would take a path
// named like it and restore that file instead.
TEST_F(PackageSync, RevisionNamingAFileIsNoPath) {
  // make_repo commits a file with this very name, so git has a path it could mistake for the
  // revision.
  const auto url = make_repo("util", "util");
  declare({{url, "qel_package.yml"}});
  const auto out = run_sync();
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_TRUE(out.errors[0].starts_with(fmt::format("package from {}: git checkout --quiet qel_package.yml --: ", url)))
      << out.errors[0];
  EXPECT_FALSE(fs::exists(root_ / "qel_deps/packages/util"));
}

TEST_F(PackageSync, LinksNeverLeadOutOfThePackage) {
  write(dir_ / "secret", "ssh key\n");
  const auto url = make_repo("util", "util");
  // The clone sits at the same depth below dir_ as the repository, one directory inside `tmp` as
  // this is inside `repos`, so `../../secret` names the existing file from both. The refusal is
  // thus about leaving the package, not about a dangling link.
  fs::create_symlink("../../secret", repo_dir("util") / "key");
  commit("util", "link out");
  declare({{url, "main"}});
  const auto out = run_sync();
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_NE(out.errors[0].find("key is a symbolic link that leads out of the package"), std::string::npos)
      << out.errors[0];
  EXPECT_FALSE(lock().packages.contains("util"));

  // Links that stay inside bring their file along as a plain file.
  fs::remove(repo_dir("util") / "key");
  fs::create_symlink("m.sql", repo_dir("util") / "macros/alias.sql");
  fs::create_directory_symlink("macros", repo_dir("util") / "again");
  commit("util", "inner links");
  ASSERT_TRUE(run_sync().errors.empty());
  const auto installed = installed_dir(root_, "util");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(installed / "macros/alias.sql")));
  EXPECT_EQ(read(installed / "macros/alias.sql"), read(installed / "macros/m.sql"));
  // Directory links are skipped by the copy. symlink_status looks at the name itself, so a
  // dangling link would be caught too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(installed / "again")));
}

TEST_F(PackageSync, ReadOnlyTreesAreReplacedAndModesAreTamed) {
  const auto url = make_repo("util", "util");
  fs::permissions(repo_dir("util") / "macros/m.sql", fs::perms(0777));
  commit("util", "mode");
  declare({{url, "main"}});
  ASSERT_TRUE(run_sync().errors.empty());
  const auto installed = installed_dir(root_, "util");
  const auto mode = fs::status(installed / "macros/m.sql").permissions();
  // Git records just the executable bit, so the clone's write bits depend on the umask; copy_one
  // masks them with 0755.
  EXPECT_EQ(mode & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);

  fs::permissions(installed / "macros/m.sql", fs::perms(0444));
  // Deleting a file needs write permission on its directory, so this tree can't be removed until
  // its modes are opened.
  fs::permissions(installed / "macros", fs::perms(0555));
  write(installed / ".qel_commit", "damaged");
  ASSERT_TRUE(run_sync().errors.empty());
  EXPECT_EQ(read(installed / ".qel_commit"), lock().packages.at("util").commit);
}

TEST_F(PackageSync, GitMissingOrSilent) {
  const auto url = make_repo("util", "util");
  declare({{url, "main"}});
  {
    ScopedEnv path("PATH", (dir_ / "no-bin").string());
    EXPECT_EQ(run_sync().errors, std::vector<std::string>{fmt::format("package from {}: {}", url, kNoGit)});
  }
  // A git that fails without a word: its exit status is the detail.
  write(dir_ / "bin/git", "#!/bin/sh\n[ \"$1\" = --version ] && { echo 'git version 2'; exit 0; }\nexit 3\n");
  fs::permissions(dir_ / "bin/git", fs::perms(0755));
  // Lasts until the test body ends; TearDown runs chmod through PATH and needs the real one back.
  ScopedEnv path("PATH", (dir_ / "bin").string());
  const auto errors = run_sync().errors;
  ASSERT_EQ(errors.size(), 1u);
  // The clone's path ends in random characters, so just the start and the end of the message are
  // compared.
  EXPECT_TRUE(errors[0].starts_with(fmt::format("package from {}: git clone --quiet -- {} ", url, url))) << errors[0];
  EXPECT_TRUE(errors[0].ends_with(": exited with exit status: 3")) << errors[0];
  const auto direct = git({"status"}, std::nullopt);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message, "git status: exited with exit status: 3");
}

TEST(UrlBaseName, Table) {
  // The suffix is matched by case: `util.GIT` keeps its ending and loses just the dot. Separators
  // alone, or one at the end as in `host:`, leave nothing.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://h/o/util.git", "util"}, {"https://h/o/util/", "util"}, {"C:\\x\\util\\", "util"},
      {"git@h:o/my.pkg.git", "mypkg"},  {"host:", ""},                 {"///", ""},
      {"util.GIT", "utilGIT"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(url_base_name(url), want) << url;
}

}  // namespace
}  // namespace qel_core::packages
