/*
 * Tests validation at two levels. The helpers `Collect`, `compile_diagnostics` and `summary_line`
 * are called directly with values built by hand, while the `ValidateProgram` tests run `qel` as a
 * separate program in a scratch directory and compare its exit status and output. Those program
 * tests pass an environment that points the plugin lookup into the scratch directory and the
 * registry at a file that doesn't exist. Within one test, later runs build on files that earlier
 * steps wrote, removed or committed, so the order of the steps matters.
 */
#include "qel-cli/app/validate.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "testsupport/missing_peer.h"
#include "qel-cli/tests/run_program.h"

namespace qel_cli::app {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;
using qel_core::run::BindingOutcome;
using qel_core::run::Status;

// One plan object is changed between the two calls. Finding two entries, the second named `stock`,
// shows that a later plan is appended and doesn't replace the earlier one.
TEST(Collect, KeepsPlansAndSaysNothing) {
  Collect collect;
  qel_core::run::BindingPlan plan;
  plan.report = "sales";
  collect.compiled(plan);
  plan.report = "stock";
  collect.compiled(plan);
  ASSERT_EQ(collect.plans.size(), 2u);
  EXPECT_EQ(collect.plans[1].report, "stock");
  // The answer has two layers: the outer value says that a choice was made, the inner one which
  // Set it is. ASSERT_TRUE has to come before the dereference, because an empty outer value must
  // not be read.
  const auto choice = collect.choose_set("sales", {"a", "b"});
  ASSERT_TRUE(choice);
  EXPECT_EQ(*choice, std::nullopt);  // every Set
  // Both sinks are invoked on the spot, so `Collect` has to hand out ones that can be called even
  // though it drops what they receive.
  collect.plugin_log()("qel-source-postgres", "line");
  collect.sql_log()("label", "select 1");
}

// Six outcomes go in and five diagnostics come out, in the same order: the DryRun outcome adds
// nothing, and the rest are sorted into error or warning by the text of their error.
TEST(CompileDiagnostics, FailedBindingsByCause) {
  // Every outcome belongs to `sales`, so the expected messages differ only by Set, status and
  // error text.
  const auto outcome = [](std::optional<std::string> set, Status status, std::optional<std::string> error) {
    BindingOutcome o;
    o.report = "sales";
    o.set = std::move(set);
    o.status = status;
    o.error = std::move(error);
    return o;
  };
  qel_core::run::RunSummary summary;
  // The fourth and fifth texts differ in a small but decisive way. With "`columns('t')` failed"
  // the quoted call is closed and followed by "failed", which makes it a warning; "`columns('t')
  // is odd" merely starts alike and stays an error. The last outcome has the status Error without
  // any text, and its message then ends right after the colon and space.
  summary.outcomes = {
      outcome(std::nullopt, Status::DryRun, std::nullopt),
      outcome("east", Status::Error, "reports/a.sql:3: unknown filter 'upcase'"),
      outcome(std::nullopt, Status::Error, "reports/a.sql:1: run_query() failed: connection refused"),
      outcome("west", Status::Error, "reports/a.sql:2: `columns('t')` failed: no such table"),
      outcome(std::nullopt, Status::Error, "reports/a.sql:2: `columns('t') is odd"),
      outcome(std::nullopt, Status::Error, std::nullopt),
  };
  qel_core::diag::Diagnostics diags;
  compile_diagnostics(summary, diags);
  std::vector<std::string> got;
  for (const auto& d : diags.items) got.push_back(qel_core::diag::to_text(d));
  // Comparing the whole vector pins the order and the number of diagnostics along with their
  // wording, including that the Set is named only when the outcome has one.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "error[compile-failed]: report `sales`, Set `east` doesn't compile: reports/a.sql:3: unknown "
                     "filter 'upcase'",
                     "warning[compile-needs-run]: report `sales` queries the database while rendering and can only "
                     "be checked by `qel run`: reports/a.sql:1: run_query() failed: connection refused",
                     "warning[compile-needs-run]: report `sales`, Set `west` queries the database while rendering "
                     "and can only be checked by `qel run`: reports/a.sql:2: `columns('t')` failed: no such table",
                     "error[compile-failed]: report `sales` doesn't compile: reports/a.sql:2: `columns('t') is odd",
                     "error[compile-failed]: report `sales` doesn't compile: ",
                 }));

  // A run-level error comes without outcomes, as when the selection fails before any binding is
  // compiled. `at(0)` throws if no diagnostic was made, so the test fails instead of reading past
  // the end.
  qel_core::run::RunSummary selection;
  selection.error = "no report matches `nope`";
  qel_core::diag::Diagnostics run_level;
  compile_diagnostics(selection, run_level);
  EXPECT_EQ(qel_core::diag::to_text(run_level.items.at(0)), "error[invalid-selector]: no report matches `nope`");
}

// The same `diags` grows through the test, so each expectation counts everything added before it:
// 0 and 0, then 0 and 1, 1 and 1, 2 and 2. Warnings alone leave the verdict at "passed"; the first
// error turns it to "failed". The singular is used for exactly 1, not for 0.
TEST(SummaryLine, CountsAndPlurals) {
  qel_core::diag::Diagnostics diags;
  EXPECT_EQ(summary_line(diags), "Validation passed: 0 errors, 0 warnings");
  diags.warning("w", std::nullopt, std::nullopt, "one");
  EXPECT_EQ(summary_line(diags), "Validation passed: 0 errors, 1 warning");
  diags.error("e", std::nullopt, std::nullopt, "one");
  EXPECT_EQ(summary_line(diags), "Validation failed: 1 error, 1 warning");
  diags.error("e", std::nullopt, std::nullopt, "two");
  diags.warning("w", std::nullopt, std::nullopt, "two");
  EXPECT_EQ(summary_line(diags), "Validation failed: 2 errors, 2 warnings");
}

// Tests never reach the public registry.
const std::pair<std::string, std::optional<std::string>> kNoRegistry{"QEL_REGISTRY_URL",
                                                                     "file:///nonexistent/index.json"};

// The plugins come from the build tree, so they must be built before the tests that copy them are
// run.
const fs::path kPlugins = fs::path(QEL_BINARY_DIR) / "plugins";

/// The "good" fixture with its real plugins installed for it in `plugins/`.
fs::path good_with_plugins() {
  // The plugins are copied next to the project, not into it, and a test can delete its copy
  // without touching the build tree. Callers still have to set QEL_PLUGINS_DIR to this directory.
  const auto dir = with_fixture("good");
  fs::create_directories(dir / "plugins");
  fs::copy_file(kPlugins / "format-csv" / "qel-format-csv", dir / "plugins" / "qel-format-csv");
  fs::copy_file(kPlugins / "source-postgres" / "qel-source-postgres", dir / "plugins" / "qel-source-postgres");
  return dir;
}

// Covers three runs over the same directory: all plugins there, one plugin gone with installing
// allowed, and the same plugin gone with installing switched off.
TEST(ValidateProgram, TextReport) {
  const auto dir = good_with_plugins();
  const EnvChanges env = {{"QEL_PLUGINS_DIR", (dir / "plugins").string()}, {"QEL_TIMEZONE", std::nullopt}, kNoRegistry};
  const auto ran = run_qel({"validate", "--project-dir", "good"}, dir, env);
  EXPECT_EQ(ran.status, 0) << ran.out;
  // The complete output is compared, so an extra line or another order fails the test. The
  // unmanaged report counts as a warning and leaves the exit status at 0. The `std::string` around
  // the path is what lets `+` join it to the neighbouring literals.
  EXPECT_EQ(ran.out,
            "warning[unmanaged-report]: reports/adhoc.sql: `adhoc` is an unmanaged report (no YAML lists it in "
            "`queries:`); unmanaged reports are for quick tests \xe2\x80\x94 add a YAML to make it a managed report\n"
            "Compiled 1 Binding into target/compiled/\n"
            "  Profiles  " + std::string("good/profiles.yml") + " (from the project directory)\n"
            "Validation passed: 0 errors, 1 warning\n");
  EXPECT_EQ(ran.err, "");

  // Without the plugin, and no registry to install it from: the install
  // fails, and the options of the plugin it didn't install go unchecked.
  fs::remove(dir / "plugins" / "qel-format-csv");
  const auto missing = run_qel({"validate", "--project-dir", "good"}, dir, env);
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.out.starts_with("error[plugin-install-failed]: ")) << missing.out;
  // The failed install already explains the absence, so the same plugin must not be reported a
  // second time as not found.
  EXPECT_EQ(missing.out.find("error[plugin-not-found]"), std::string::npos) << missing.out;
  EXPECT_NE(missing.out.find("warning[options-unchecked]"), std::string::npos) << missing.out;
  // The two warnings are the unmanaged report known from the first run and the options that no
  // plugin could check.
  EXPECT_TRUE(missing.out.ends_with("Validation failed: 1 error, 2 warnings\n")) << missing.out;
  // With --no-auto-install only a warning.
  const auto lenient = run_qel({"validate", "--project-dir", "good", "--no-auto-install"}, dir, env);
  // The plugin is still absent here, but since no install was attempted there is no install error,
  // and warnings don't change the exit status.
  EXPECT_EQ(lenient.status, 0);
  EXPECT_NE(lenient.out.find("warning[options-unchecked]"), std::string::npos) << lenient.out;
}

// Takes one package through three states: not installed, refused for its name, and accepted after
// a rename. Each run relies on the repository and the dependencies file left by the steps before
// it.
TEST(ValidateProgram, PackagesAreSyncedFirstAndTheirProblemsReported) {
  const auto dir = good_with_plugins();
  const EnvChanges env = {{"QEL_PLUGINS_DIR", (dir / "plugins").string()}, kNoRegistry};
  write_file(dir / "repo" / "qel_package.yml", "name: none\n");
  // The repository sets its own user name and e-mail because `git commit` needs an identity and
  // the machine may have none configured. `-b main` fixes the branch name whatever git's default
  // is, and the `revision: main` written below depends on it.
  const auto made = run_program({"sh", "-c",
                                 "git init --quiet -b main . && git config user.email t@example.com && "
                                 "git config user.name t && git add -A && git commit --quiet -m one"},
                                dir / "repo");
  ASSERT_EQ(made.status, 0) << made.err;
  const auto url = "file://" + (dir / "repo").string();
  write_file(dir / "good" / "dependencies.yml",
             fmt::format("sources: [postgres]\nformats: [csv]\npackages:\n  - git: {}\n    revision: main\n", url));

  // Not synced: the load says the package is missing.
  const auto skipped = run_qel({"validate", "--project-dir", "good", "--no-auto-install"}, dir, env);
  // `--no-auto-install` holds back the package sync as well as plugin installs, which is how the
  // run reaches the load with the package still absent.
  EXPECT_EQ(skipped.status, 1);
  EXPECT_NE(skipped.out.find(fmt::format("error[package-missing]: dependencies.yml: the package from {} isn't "
                                         "installed; run `qel deps`",
                                         url)),
            std::string::npos)
      << skipped.out;

  // Synced, but a package named `none` can't be imported by templates: the
  // install is refused, validation goes on and reports it.
  const auto refused = run_qel({"validate", "--project-dir", "good"}, dir, env);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("package name `none` can't be used in templates"), std::string::npos) << refused.out;
  // Exactly one error is expected: a refused package must not show up again as a missing one when
  // the project is loaded.
  EXPECT_TRUE(refused.out.ends_with("Validation failed: 1 error, 1 warning\n")) << refused.out;

  // `commit -am` moves the tip of `main` to the renamed package. The dependencies file stays as it
  // is, so the next run succeeds only if it looks at the branch again.
  write_file(dir / "repo" / "qel_package.yml", "name: util\n");
  run_program({"sh", "-c", "git commit --quiet -am rename"}, dir / "repo");
  const auto fixed = run_qel({"validate", "--project-dir", "good"}, dir, env);
  EXPECT_EQ(fixed.status, 0) << fixed.out;
  // The install line has to open the output, which shows that packages are synced before anything
  // else is reported.
  EXPECT_TRUE(fixed.out.starts_with(fmt::format(" Installed  package `util` from {} at main", url))) << fixed.out;
}

TEST(ValidateProgram, JsonReport) {
  const auto dir = good_with_plugins();
  const EnvChanges env = {{"QEL_PLUGINS_DIR", (dir / "plugins").string()}, kNoRegistry};
  const auto ran = run_qel({"validate", "--project-dir", "good", "--json"}, dir, env);
  EXPECT_EQ(ran.status, 0);
  // `parse` throws when anything follows the document, so a stray progress line in the output
  // would fail the test. `ordered_json` keeps the keys as written, where plain `json` would sort
  // them and make the order check below meaningless.
  const auto json = nlohmann::ordered_json::parse(ran.out);  // exactly one document
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "profiles", "errors", "warnings", "diagnostics", "compiled",
                                            "project"}));
  EXPECT_EQ(json["profiles"].dump(),
            R"({"path":")" + std::string("good/profiles.yml") +
                R"(","exists":true,"found_by":"the project directory"})");
  EXPECT_EQ(json["warnings"], 1);
  EXPECT_EQ(json["project"]["name"], "demo");
  // Checks the raw text, because parsing hides the layout: `ok` comes first, indented by two
  // spaces.
  EXPECT_TRUE(ran.out.starts_with("{\n  \"ok\": true,\n")) << ran.out;
  EXPECT_TRUE(ran.out.ends_with("}\n"));

  // A project directory that can't be loaded must still give a document that parses. The parts
  // that depend on a project are then null, and `compiled` is an empty array, so a reader can loop
  // over it without a special case.
  const auto none = run_qel({"validate", "--project-dir", "missing", "--json"}, dir, env);
  EXPECT_EQ(none.status, 1);
  const auto empty = nlohmann::ordered_json::parse(none.out);
  EXPECT_TRUE(empty["profiles"].is_null());
  EXPECT_TRUE(empty["project"].is_null());
  EXPECT_EQ(empty["compiled"], nlohmann::ordered_json::array());
}

// Two checks are needed: the secret's value must be absent, and the mask must be present. Without
// the second, a report that never touched the value would pass too. The exit status isn't
// compared, since only the masking matters here.
TEST(ValidateProgram, JsonIsMasked) {
  const auto dir = with_fixture("secret");
  const auto ran = run_qel({"validate", "--project-dir", "secret", "--json"}, dir,
                           {{"QEL_SECRET_X", "hunter2hunter2"}, {"QEL_PLUGINS_DIR", (dir / "none").string()}, kNoRegistry});
  EXPECT_EQ(ran.out.find("hunter2hunter2"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("*****"), std::string::npos) << ran.out;
}

/// A project of three reports on the throwaway PostgreSQL server: one that
/// checks, one whose table doesn't exist, one whose template needs the
/// database. None without the server.
std::optional<fs::path> live_project() {
  // The host variable alone decides whether there is a server; the other QEL_TEST_PG_* values are
  // read later, when the profile's templates are rendered.
  if (!std::getenv("QEL_TEST_PG_HOST")) return std::nullopt;
  const auto dir = scratch_dir();
  fs::create_directories(dir / "plugins");
  fs::copy_file(kPlugins / "format-csv" / "qel-format-csv", dir / "plugins" / "qel-format-csv");
  fs::copy_file(kPlugins / "source-postgres" / "qel-source-postgres", dir / "plugins" / "qel-source-postgres");
  const auto p = dir / "p";
  // `wh` must match the profile name under `sources:` in profiles.yml below, since the reports
  // name no profile themselves.
  write_file(p / "qel_project.yml", "name: live\ndefault_profile: wh\n");
  write_file(p / "dependencies.yml", "sources: [postgres]\nformats: [csv]\n");
  // The connection values are written as `env_var()` references, so the file holds no password and
  // `qel` resolves them from its own environment. The text doesn't pass through `fmt::format`, so
  // the double braces stay as typed.
  write_file(p / "profiles.yml",
             "sources:\n  wh:\n    target: dev\n    targets:\n      dev:\n        type: postgres\n"
             "        host: \"{{ env_var('QEL_TEST_PG_HOST') }}\"\n"
             "        port: \"{{ env_var('QEL_TEST_PG_PORT') }}\"\n"
             "        user: \"{{ env_var('QEL_TEST_PG_USER') }}\"\n"
             "        password: \"{{ env_var('QEL_TEST_PG_PASSWORD') }}\"\n"
             "        database: \"{{ env_var('QEL_TEST_PG_DB') }}\"\n"
             "        sslmode: verify-ca\n"
             "        sslrootcert: \"{{ env_var('QEL_TEST_PG_CA') }}\"\n");
  // `name` is a `std::string` so that `+ ".yml"` works on it. Each report lists one query of its
  // own name, which ties `good.yml` to `good.sql`.
  for (const std::string name : {"good", "bad", "needs"})
    write_file(p / "reports" / (name + ".yml"), fmt::format("name: {}\nqueries: [{}]\n", name, name));
  write_file(p / "reports" / "good.sql", "select 1 as one\n");
  // This one renders without the database, so it compiles, and only the live check can find the
  // missing table. `needs.sql` below fails earlier, as its query runs during rendering.
  write_file(p / "reports" / "bad.sql", "select x from no_such_table\n");
  write_file(p / "reports" / "needs.sql", "select {{ run_query('select * from no_such_table')[0][0] }}\n");
  return dir;
}

TEST(ValidateProgram, CompileStepAndLiveCheck) {
  const auto dir = live_project();
  if (!dir) QEL_PEER_MISSING("QEL_TEST_PG_* not set");
  const EnvChanges env = {{"QEL_PLUGINS_DIR", (*dir / "plugins").string()}, kNoRegistry};

  // The silent compile: a template that needs the database is only a warning.
  const auto ran = run_qel({"validate", "--project-dir", "p"}, *dir, env);
  EXPECT_EQ(ran.status, 0) << ran.out;
  // Of the three reports only `needs` fails to compile, which leaves 2 Bindings. `bad` is counted
  // among them because compiling doesn't ask the server whether its table exists.
  EXPECT_EQ(ran.out,
            "warning[compile-needs-run]: report `needs` queries the database while rendering and can only be "
            "checked by `qel run`: reports/needs.sql:1: run_query() failed: ERROR: relation \"no_such_table\" "
            "does not exist\n"
            "Compiled 2 Bindings into target/compiled/\n"
            "  Profiles  " + std::string("p/profiles.yml") + " (from the project directory)\n"
            "Validation passed: 0 errors, 1 warning\n");
  EXPECT_EQ(read_file(*dir / "p/target/compiled/bad/default/bad.sql"), "select x from no_such_table\n");

  // A selector shows each plan instead of the count; one matching nothing is an error.
  const auto selected = run_qel({"validate", "--project-dir", "p", "good"}, *dir, env);
  EXPECT_EQ(selected.status, 0);
  EXPECT_NE(selected.out.find("   Binding  good\n  Compiled  target/compiled/good/default/good.sql\n"),
            std::string::npos)
      << selected.out;
  EXPECT_EQ(selected.out.find("Compiled 1 Binding"), std::string::npos);
  // A selector without a match must fail the run; otherwise a mistyped name would look like a
  // passed validation of nothing.
  const auto nothing = run_qel({"validate", "--project-dir", "p", "nope"}, *dir, env);
  EXPECT_EQ(nothing.status, 1);
  EXPECT_TRUE(nothing.out.starts_with("error[invalid-selector]: selector `nope` matches no report name, tag or "
                                      "folder\n"))
      << nothing.out;

  // The live check asks the server about every statement.
  const auto live = run_qel({"validate", "--project-dir", "p", "--live", "good", "bad"}, *dir, env);
  // One good and one bad report are selected together, to show that a failed check neither hides
  // nor stops the other. The brackets after "Failed" and "Checked" are matched only up to where
  // they open, and the rest of those lines is left out of the comparison.
  EXPECT_EQ(live.status, 1);
  EXPECT_NE(live.out.find("Failed  ["), std::string::npos) << live.out;
  EXPECT_NE(live.out.find("bad  reports/bad.sql:1: ERROR: relation \"no_such_table\" does not exist\n"),
            std::string::npos)
      << live.out;
  EXPECT_NE(live.out.find("Checked  ["), std::string::npos) << live.out;
  EXPECT_NE(live.out.find("1 succeeded, 1 failed"), std::string::npos) << live.out;
  const auto passes = run_qel({"validate", "--project-dir", "p", "--live", "good", "--json"}, *dir, env);
  EXPECT_EQ(passes.status, 0) << passes.out;
  // Only the text up to the first closing brace at the start of a line is parsed. Inner braces are
  // indented, so "\n}\n" marks the end of the document, and the 3 keeps those three characters in
  // the piece.
  EXPECT_EQ(nlohmann::ordered_json::parse(passes.out.substr(0, passes.out.find("\n}\n") + 3))["ok"], true);
}

}  // namespace
}  // namespace qel_cli::app
