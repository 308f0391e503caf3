/*
 * Drives the `qel plugin` commands as a user would and checks exit status, printed lines, the lock
 * and the files on disk. Each test starts from an emptied scratch directory and a registry filled
 * in SetUp, with a project that declares `duckdb` as `^1`. The commands run as child processes
 * pointed at that registry, while pins are written and read directly through the lock library, so
 * the lock is checked independently of what the program prints. The validate test instead calls
 * the plugin functions in its own process.
 */
#include "qel-cli/plugins.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "qel-cli/tests/captured_console.h"
#include "qel-cli/tests/run_program.h"
#include "qel-core/lock.h"
#include "qel-core/manager/tests/peers.h"

namespace qel_cli::plugins {
namespace {

namespace fs = std::filesystem;
using qel_core::manager::testing::Registry;
using qel_protocol::Kind;
using testing_support::run_qel;

class PluginCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto source = qel_core::manager::testing::test_plugin("qel-source-testsource");
    const auto format = qel_core::manager::testing::test_plugin("qel-format-testformat");
    // The project's `^1` admits 1.0.0 and 1.1.0, so 1.1.0 is its newest match; 2.0.0 shows where
    // that constraint doesn't apply or is contradicted.
    for (const char* v : {"1.0.0", "1.1.0", "2.0.0"}) registry_.add(Kind::Source, "duckdb", v, source);
    // The same name under two kinds makes a bare `csv` ambiguous.
    registry_.add(Kind::Source, "csv", "1.0.0", source);
    registry_.add(Kind::Format, "csv", "1.0.0", format);
    dir_ = testing_support::scratch_dir();
    fs::create_directories(dir_ / "home");
    project_ = dir_ / "project";
    testing_support::write_file(project_ / "qel_project.yml", "name: demo\n");
    // Nothing creates bin/mine, and the validate test relies on that for its second problem.
    testing_support::write_file(project_ / "dependencies.yml",
                                "sources:\n  - name: duckdb\n    version: \"^1\"\n  - name: mine\n    local: bin/mine\n");
  }
  // HOME moves under the scratch directory so the shared cache lands there, and QEL_PLUGINS_DIR is
  // removed so a value from the developer's shell can't reach the program.
  testing_support::Ran qel(std::vector<std::string> args, const fs::path& cwd) {
    return run_qel(std::move(args), cwd,
                   {{"QEL_REGISTRY_URL", registry_.url()}, {"HOME", (dir_ / "home").string()},
                    {"QEL_PLUGINS_DIR", std::nullopt}});
  }
  // Starts from an empty lock, so saving leaves this pin as the only entry. `version` must parse,
  // and an empty `sha` records no checksum.
  void pin(std::string_view version, std::string_view sha = "") {
    qel_core::lock::Lock lock;
    lock.sources["duckdb"] = {*semver::Version::parse(version), {}, std::nullopt};
    if (!sha.empty()) lock.sources["duckdb"].sha256.insert(qel_core::manager::platform(), sha);
    ASSERT_TRUE(lock.save(project_));
  }
  // None means either that the lock didn't load or that it has no `duckdb` source entry.
  std::optional<std::string> pinned() {
    auto lock = qel_core::lock::Lock::load(project_);
    const auto* e = lock ? lock->get(Kind::Source, "duckdb") : nullptr;
    return e ? std::optional(e->version.to_string()) : std::nullopt;
  }
  fs::path installed(std::string_view version) {
    return project_ / "qel_deps/plugins/source/duckdb" / version / "qel-source-duckdb";
  }

  Registry registry_;
  fs::path dir_, project_;
};

// `dir_` itself holds no project file, so neither the constraint nor a pin applies and the newest
// version, 2.0.0, is chosen.
TEST_F(PluginCommands, OutsideAProjectInstallsIntoTheSharedCache) {
  const auto ran = qel({"plugin", "install", "duckdb"}, dir_);
  EXPECT_EQ(ran.status, 0) << ran.out;
  EXPECT_EQ(ran.out, " Installed  source plugin `duckdb` 2.0.0\n");
  EXPECT_TRUE(fs::exists(dir_ / "home/.qel/plugins/source/duckdb/2.0.0/qel-source-duckdb"));
}

TEST_F(PluginCommands, InstallKeepsThePinUpdateMovesIt) {
  // Pinning below the newest match tells the two commands apart: install stays at 1.0.0, update
  // goes to 1.1.0 but not past `^1` to 2.0.0.
  pin("1.0.0");
  auto ran = qel({"plugin", "install", "duckdb", "--project-dir", "project"}, dir_);
  EXPECT_EQ(ran.status, 0) << ran.out;
  EXPECT_EQ(ran.out, " Installed  source plugin `duckdb` 1.0.0\n    Locked  qel.lock pins `duckdb` to 1.0.0\n");
  EXPECT_TRUE(fs::exists(installed("1.0.0")));
  ran = qel({"plugin", "update", "duckdb", "--project-dir", "project"}, dir_);
  EXPECT_EQ(ran.out, " Installed  source plugin `duckdb` 1.1.0\n    Locked  qel.lock pins `duckdb` to 1.1.0\n");
  EXPECT_EQ(pinned(), "1.1.0");
  ran = qel({"plugin", "install", "duckdb@^2", "--project-dir", "project"}, dir_);
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "     Error  `^2` contradicts the project's declared constraint `^1` for `duckdb`\n");
  EXPECT_EQ(pinned(), "1.1.0");
}

TEST_F(PluginCommands, PinnedReinstallChecksTheLockedChecksum) {
  // The checksum is stored for the running platform and differs from the registry's, so the
  // install must stop before it leaves a program on disk.
  pin("1.0.0", std::string(64, 'b'));
  const auto ran = qel({"plugin", "install", "duckdb", "--project-dir", "project"}, dir_);
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out,
            "     Error  source `duckdb` 1.0.0: the registry's checksum doesn't match qel.lock; refusing to install\n");
  EXPECT_FALSE(fs::exists(installed("1.0.0")));
}

TEST_F(PluginCommands, ArgumentsThatNameNothingSingle) {
  // `out` is only the start of the message, because some messages go on with parser details or the
  // platform.
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"install", "csv"}, "`csv` is ambiguous; use one of: source/csv, format/csv"},
      {{"install", "nothing"}, "the registry has no plugin called `nothing`"},
      {{"install", "sourcex/duckdb"}, "unknown plugin kind `sourcex` (source, format, destination)"},
      {{"install", "duckdb@^x"}, "invalid version `^x`: "},
      {{"install", "duckdb@~1.5"}, "no version of source `duckdb` matches `^1, ~1.5` for "},
      {{"remove", "duckdb@1.2"}, "`1.2` isn't an exact version: "},
      {{"remove", "sourcex/duckdb"}, "unknown plugin kind `sourcex` (source, format, destination)"},
      {{"remove", "ghost"}, "no installed plugin matches `ghost`"},
  };
  // Installs 1.1.0 first, so that a remove with a wrong kind has something it could wrongly
  // delete. `~1.5` overlaps `^1`, so that case fails for lack of a published version rather than
  // as a contradiction.
  ASSERT_EQ(qel({"plugin", "install", "duckdb", "--project-dir", "project"}, dir_).status, 0);
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.begin(), "plugin");
    args.insert(args.end(), {"--project-dir", "project"});
    const auto ran = qel(args, dir_);
    EXPECT_EQ(ran.status, 1) << c.out;
    EXPECT_TRUE(ran.out.starts_with("     Error  " + c.out)) << ran.out;
  }
  // A wrong kind word deletes nothing.
  EXPECT_TRUE(fs::exists(installed("1.1.0")));
  // Naming the kind settles the ambiguity.
  EXPECT_EQ(qel({"plugin", "install", "format/csv"}, dir_).out, " Installed  format plugin `csv` 1.0.0\n");
}

TEST_F(PluginCommands, RemoveDeletesAndUnpins) {
  ASSERT_EQ(qel({"plugin", "install", "duckdb", "--project-dir", "project"}, dir_).status, 0);
  // An exact requirement moves the pin down from 1.1.0 to 1.0.0 and leaves both versions
  // installed, which the two removals below need.
  ASSERT_EQ(qel({"plugin", "install", "duckdb@=1.0.0", "--project-dir", "project"}, dir_).status, 0);
  EXPECT_EQ(pinned(), "1.0.0");
  auto ran = qel({"plugin", "remove", "duckdb@1.1.0", "--project-dir", "project"}, dir_);
  EXPECT_EQ(ran.out, "   Removed  source plugin `duckdb` 1.1.0\n");  // not the pinned one
  EXPECT_EQ(pinned(), "1.0.0");
  // Without a version every installed one matches; only the pinned 1.0.0 is left, so the pin goes
  // too.
  ran = qel({"plugin", "remove", "source/duckdb", "--project-dir", "project"}, dir_);
  EXPECT_EQ(ran.out, "   Removed  source plugin `duckdb` 1.0.0\n  Unlocked  removed the pin from qel.lock\n");
  EXPECT_EQ(pinned(), std::nullopt);
  EXPECT_FALSE(fs::exists(project_ / "qel_deps/plugins/source/duckdb/1.0.0"));
}

// The registry has no `mine`, so success shows that a local declaration is settled without it.
TEST_F(PluginCommands, LocalPluginsHaveNothingToInstall) {
  const auto ran = qel({"plugin", "install", "mine", "--project-dir", "project"}, dir_);
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, "     Local  source plugin `mine` is used from bin/mine; there's nothing to install\n");
}

TEST_F(PluginCommands, ValidateTurnsSyncProblemsIntoDiagnostics) {
  testing_support::CapturedConsole console(dir_);
  output::Printer printer(output::Verbosity::Info, output::LogFormat::Text, output::ColorChoice::Never,
                          console.console());
  const auto project = project_at(project_);
  ASSERT_TRUE(project);
  qel_core::diag::Diagnostics diags;
  check_for_validate(*project, false, diags, printer);
  // One warning for each declared plugin; `diags` is kept across the calls below, so the counts
  // add up.
  ASSERT_EQ(diags.items.size(), 2u);
  EXPECT_EQ(diags.items[0].severity, qel_core::diag::Severity::Warning);
  EXPECT_EQ(diags.items[0].code, "plugin-not-installed");
  EXPECT_EQ(diags.items[0].message,
            "the source plugin `duckdb` (^1) isn't installed and auto-install is off; run `qel deps`");
  EXPECT_EQ(diags.items[1].message, "the source plugin `mine` is declared `local: bin/mine`, but there's no file there");
  // With auto-install the registry plugin installs; what fails is an error.
  qel_core::manager::testing::ScopedEnv url("QEL_REGISTRY_URL", registry_.url());
  qel_core::manager::testing::ScopedEnv home("HOME", (dir_ / "home").string());
  // Warnings don't stop the sync. `duckdb` now installs and `mine` still has no file, which adds
  // one error to the two warnings.
  check_for_validate(*project, true, diags, printer);
  ASSERT_EQ(diags.items.size(), 3u);
  EXPECT_EQ(diags.items[2].severity, qel_core::diag::Severity::Error);
  EXPECT_EQ(diags.items[2].code, "plugin-install-failed");
  EXPECT_EQ(console.out(), " Installed  source plugin `duckdb` 1.1.0\n");
  // Errors already found: no sync at all.
  check_for_validate(*project, true, diags, printer);
  // Another sync would have reported `mine` again as a fourth item.
  EXPECT_EQ(diags.items.size(), 3u);
}

}  // namespace
}  // namespace qel_cli::plugins
