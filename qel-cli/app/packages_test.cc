/*
 * Runs the built program's `deps` and `compile` commands in scratch directories and checks their
 * exit status, output and lock file. The git packages come from package_repo, which makes a small
 * tagged repository on disk, so cloning needs no network.
 */
#include "qel-cli/app/packages.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "qel-cli/tests/run_program.h"

namespace qel_cli::app {
namespace {

using namespace testing_support;

// Tests never reach the public registry.
const EnvChanges kEnv = {{"QEL_REGISTRY_URL", "file:///nonexistent/index.json"}};

/// A git repository holding a package named `name`; its file:// URL and the
/// commit of its tag v1.
std::pair<std::string, std::string> package_repo(const std::filesystem::path& dir, const std::string& name) {
  write_file(dir / "qel_package.yml", "name: " + name + "\n");
  write_file(dir / "macros" / "m.sql", "{% macro hello() %}hi{% endmacro %}\n");
  // User name and email are set in the repository itself, so the commit works on a machine without
  // a git identity. The other commands are quiet, which leaves the hash from `git rev-parse HEAD`
  // as the output.
  const auto ran = run_program(
      {"sh", "-c",
       "git init --quiet -b main . && git config user.email t@example.com && git config user.name t && "
       "git add -A && git commit --quiet -m one && git tag v1 && git rev-parse HEAD"},
      dir);
  EXPECT_EQ(ran.status, 0) << ran.err;
  // Drops the newline after the hash. If the command printed nothing, size() - 1 wraps to the
  // largest value and substr still returns an empty string.
  return {"file://" + dir.string(), ran.out.substr(0, ran.out.size() - 1)};
}

TEST(Deps, InstallsPackagesAndSaysWhatIsSynced) {
  const auto dir = with_fixture("good");
  const auto [url, commit] = package_repo(dir / "repo", "util");
  write_file(dir / "good" / "local_pkg" / "qel_package.yml", "name: helpers\n");
  write_file(dir / "good" / "packages.yml",
             fmt::format("packages:\n  - git: {}\n    revision: v1\n  - local: local_pkg\n", url));

  const auto ran = run_qel({"deps", "--project-dir", "good"}, dir, kEnv);
  EXPECT_EQ(ran.status, 0) << ran.out;
  // "Installed" has nine letters, so a width of ten puts one space before it. The local package
  // gets no such line but is counted: one git and one local make 2.
  EXPECT_EQ(ran.out, fmt::format("{:>10}  package `util` from {} at v1 ({})\n"
                                 "{:>10}  2 plugin(s) and 2 package(s); qel.lock is up to date\n",
                                 "Installed", url, commit.substr(0, 12), "Synced"));
  // The lock file must hold the full commit, not the 12 characters shown on screen.
  EXPECT_NE(read_file(dir / "good" / "qel.lock").find(commit), std::string::npos);

  // Installed packages are what the next load resolves; a second sync is quiet.
  const auto again = run_qel({"deps", "--project-dir", "good"}, dir, kEnv);
  EXPECT_EQ(again.out, fmt::format("{:>10}  2 plugin(s) and 2 package(s); qel.lock is up to date\n", "Synced"));
}

TEST(Deps, FailedSyncOrNoProjectIsStatusOne) {
  const auto dir = scratch_dir();
  write_file(dir / "p" / "packages.yml", "packages:\n  - git: file:///nowhere/at/all\n    revision: v1\n");
  const auto ran = run_qel({"deps", "--project-dir", "p"}, dir, kEnv);
  EXPECT_EQ(ran.status, 1);
  // Only the start is compared, up to the space after the URL, so the rest of the clone command
  // and git's own message may vary.
  EXPECT_TRUE(ran.out.starts_with("     Error  package from file:///nowhere/at/all: git clone --quiet -- "
                                  "file:///nowhere/at/all "))
      << ran.out;

  // Without packages.yml there is nothing to sync, so the command gets as far as the load, which
  // names the missing project file.
  std::filesystem::remove(dir / "p" / "packages.yml");
  const auto no_project = run_qel({"deps", "--project-dir", "p"}, dir, kEnv);
  EXPECT_EQ(no_project.status, 1);
  EXPECT_NE(no_project.out.find("qel_project.yml"), std::string::npos) << no_project.out;
}

// `run` syncs before it loads; with --no-auto-install it doesn't, and the load
// says what is missing.
TEST(Deps, RunSyncsUnlessTold) {
  const auto dir = with_fixture("good");
  const auto [url, commit] = package_repo(dir / "repo", "util");
  write_file(dir / "good" / "packages.yml", fmt::format("packages:\n  - git: {}\n    revision: v1\n", url));
  // `compile` loads through the same load_for_run as `run`, so it covers the sync step of both.
  const auto skipped = run_qel({"compile", "--project-dir", "good", "--no-auto-install"}, dir, kEnv);
  EXPECT_EQ(skipped.status, 1);
  EXPECT_NE(skipped.out.find(fmt::format("the package from {} isn't installed; run `qel deps`", url)),
            std::string::npos)
      << skipped.out;
  const auto synced = run_qel({"compile", "--project-dir", "good"}, dir, kEnv);
  EXPECT_TRUE(synced.out.starts_with(fmt::format("{:>10}  package `util` from {} at v1", "Installed", url)))
      << synced.out;
}

}  // namespace
}  // namespace qel_cli::app
