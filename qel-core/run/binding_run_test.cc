/*
 * Runs whole bindings in a temporary project directory and compares the outcomes, recorded UI
 * events, compiled files and run_results.json with what is expected. The fixture writes
 * profiles.yml, points the project at local test plugins and adds reports whose SQL lives in real
 * files, so a run reads its queries from disk. A fake template environment is normally passed to
 * the engine through the factory argument; two tests leave that argument out to exercise the
 * project's own renderer. UI events pile up across runs within one test until the recorder is
 * cleared, so a test that runs twice sees both sets.
 */
#include "qel-core/run/binding_run.h"

#include <algorithm>
#include <gtest/gtest.h>

#include "qel-core/run/driver.h"
#include "qel-core/run/tests/fixture.h"
#include "qel-core/run/tests/recording_ui.h"

namespace qel_core::run {
namespace {

namespace fs = std::filesystem;
using testing::RecordingUi;
using testing::TempDir;

// Set before anything reads the secret list, which is read once per process.
const bool kSecret = (::setenv("QEL_SECRET_RUN_TEST", "s3cretvalue", 1), true);

/// An in-memory stand-in for the template environment: a template renders
/// to its own text; warnings are handed out once.
class FakeTemplates : public Templates {
 public:
  explicit FakeTemplates(std::vector<std::string> warnings) : warnings_(std::move(warnings)) {}
  // Returning the text unchanged makes a compiled file equal its source apart from masked secrets,
  // which keeps the expected strings short. Text containing `{% broken` gives the one failure,
  // with the template's name in front so a test can see which query stopped the run.
  result::Result<std::string> render(const std::string& name, const std::string& text) override {
    if (text.find("{% broken") != std::string::npos) return result::fail("{}:1: unexpected end of template", name);
    return text;
  }
  // std::exchange leaves an empty list behind, so after the first query's warnings are taken the
  // second query of the same run reports none.
  std::vector<std::string> take_warnings() override { return std::exchange(warnings_, {}); }

 private:
  std::vector<std::string> warnings_;
};

// Members are destroyed in reverse order, so the sessions kept in `setups_` are let go before
// `dir_`, the directory they worked in.
class Engine : public ::testing::Test {
 protected:
  // The file has to be written before it is loaded, and the plugins are declared with local paths
  // so that nothing needs installing.
  Engine() {
    (void)kSecret;
    // `dev` is the default target and names the declared test source. `ghost` names a plugin that
    // the project doesn't declare, which lets a test pick a target whose session can't start.
    dir_.write("profiles.yml",
               "sources:\n  wh:\n    target: dev\n    targets:\n      dev: {type: testsource, host: h, password: pw}\n"
               "      ghost: {type: notinstalled}\n");
    diag::Diagnostics diags;
    project_.root = dir_.path();
    project_.profiles = profiles::Profiles::load(dir_.path(), "the project directory", diags);
    project::PluginRequirement source;
    source.kind = qel_protocol::Kind::Source;
    source.name = "testsource";
    source.source.where = project::PluginSource::Local{testing::test_plugin("qel-source-testsource").string()};
    project_.plugins.push_back(source);
    // Copied from the source requirement and then given its own kind, name and path.
    project::PluginRequirement format = source;
    format.kind = qel_protocol::Kind::Format;
    // Must match the output format that add_report gives its bindings, or formatting would find no
    // plugin of that name.
    format.name = "csv";
    format.source.where = project::PluginSource::Local{testing::test_plugin("qel-format-testformat").string()};
    project_.plugins.push_back(format);
  }

  // Each pair becomes a file `reports/<query>.sql` and one query of a single binding. The returned
  // reference points into a vector, so adding another report may invalidate it; tests go through
  // `project_.reports.back()` instead.
  project::Report& add_report(std::string name, std::vector<std::pair<std::string, std::string>> queries,
                              bool managed = true) {
    project::Report report;
    report.name = name;
    report.managed = managed;
    // This path isn't created on disk. For an unmanaged report it shows up in the warning text, as
    // `reports/quick.sql` does below.
    report.file = managed ? "reports/" + name + ".yml" : "reports/" + name + ".sql";
    project::Binding binding;
    binding.profile = "wh";
    binding.output.format = "csv";
    for (const auto& [query, sql] : queries) {
      dir_.write("reports/" + query + ".sql", sql);
      // The `true` is the tab flag: by default a query must yield a result set, and tests switch
      // it off for setup statements.
      binding.queries.push_back({query, "reports/" + query + ".sql", true, {}, {}, {}});
    }
    report.bindings.push_back(binding);
    report.base = binding;
    project_.reports.push_back(std::move(report));
    return project_.reports.back();
  }

  // The factory can be called more than once in a run: once for the queries, and again with a null
  // session if output values need rendering. Each call copies `warnings_`, so one run doesn't use
  // up the warnings of the next.
  RunSummary run(RunOptions options = {}) {
    return run::run(project_, options, ui_, [this](const TemplateSetup& setup) -> result::Result<std::unique_ptr<Templates>> {
      setups_.push_back(setup.session);
      return std::make_unique<FakeTemplates>(warnings_);
    });
  }

  // Filters by prefix, so `plan`, `start` and `end` events drop out, while `step!` lines, the
  // highlighted ones, are kept along with plain `step` lines.
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const auto& e : ui_.events)
      if (e.rfind("step", 0) == 0 || e.rfind("warn", 0) == 0 || e.rfind("compiled", 0) == 0) out.push_back(e);
    return out;
  }

  // An ordered JSON type keeps the keys as they stand in the file, which the test of the key order
  // depends on.
  nlohmann::ordered_json results(const std::string& report, const std::string& label = "default") {
    return nlohmann::ordered_json::parse(dir_.read(fs::path("target/run") / report / label / "run_results.json"));
  }

  TempDir dir_;
  project::Project project_;
  RecordingUi ui_;
  std::vector<std::string> warnings_;
  // Shared ownership keeps a session alive after its run has ended, so its mode can still be asked
  // for.
  std::vector<std::shared_ptr<Session>> setups_;
};

TEST_F(Engine, AManagedReportRunsEachQueryBeforeTheNextRenders) {
  add_report("sales", {{"setup", "none 3"}, {"orders", "\n\nrows 5; rows 1234567 cols 1 same"}});
  // With the tab flag off, the setup statement isn't asked for a result set, so it adds no entry
  // to `result_sets`.
  project_.reports.back().bindings[0].queries[0].tab = false;
  warnings_ = {"lookup `x` inlined"};
  auto summary = run();
  ASSERT_EQ(summary.outcomes.size(), 1u);
  const auto& outcome = summary.outcomes[0];
  EXPECT_EQ(outcome.status, Status::Success) << outcome.error.value_or("");
  EXPECT_EQ(ui_.events.front(), "plan 1");
  EXPECT_EQ(ui_.events[1], "start sales -");
  // The warning appears once, straight after the first render, because warnings are drained per
  // query and the fake hands them out a single time.
  EXPECT_EQ(steps(), (std::vector<std::string>{
                         "step Rendered reports/setup.sql",
                         "warn lookup `x` inlined",
                         "step Executed reports/setup.sql:1  no result set (3 affected)",
                         "step Rendered reports/orders.sql",
                         "step Executed reports/orders.sql:3  5 rows",
                         "step Executed reports/orders.sql:3  1,234,567 rows",
                         "step Wrote target/run/sales/default/sales.csv (67 B)",
                         "step Kept no destination declared: output stays in target/run/sales/default",
                     }));
  EXPECT_EQ(ui_.events.back(), "end sales default success");
  EXPECT_EQ(dir_.read("target/compiled/sales/default/setup.sql"), "none 3");
  EXPECT_FALSE(fs::exists(dir_.path() / "target/run/sales/default/.spool"));
  auto json = results("sales");
  EXPECT_EQ(json["status"], "success");
  // Three statements ran, but one set is kept: `setup` has no tab, and in `orders` the last
  // statement makes the tab, so the 5-row result is left out.
  ASSERT_EQ(json["result_sets"].size(), 1u);
  EXPECT_EQ(json["result_sets"][0]["rows"], 1234567);
  EXPECT_EQ(json["result_sets"][0]["columns"], nlohmann::ordered_json::parse(R"(["c0"])"));
}

// The forbidden statement sits second in the second file, after a permitted temporary table. Both
// files are still rendered and nothing is executed, since the check covers the full list of
// statements before the first one is sent.
TEST_F(Engine, AnUnmanagedReportRendersEverythingFirstAndOnlyReads) {
  add_report("quick", {{"a", "select 1"}, {"b", "create temp table t as select 1; update t set x = 1"}}, false);
  auto summary = run();
  const auto& outcome = summary.outcomes.at(0);
  EXPECT_EQ(outcome.status, Status::Error);
  EXPECT_EQ(*outcome.error,
            "reports/b.sql:1: unmanaged report `quick` may only run SELECT/WITH or CREATE [OR REPLACE] "
            "TEMP|TEMPORARY TABLE|VIEW, but found `update t set x = 1`; nothing was run — rewrite the statement, or "
            "give the report a YAML to declare it");
  EXPECT_EQ(steps(), (std::vector<std::string>{
                         "warn `quick` is an unmanaged report (reports/quick.sql): for quick tests only — add a YAML "
                         "to make it a managed report",
                         "step Rendered reports/a.sql",
                         "step Rendered reports/b.sql",
                     }));
  EXPECT_TRUE(ui_.sql.empty());  // nothing reached the source
  // A refused report still counts as a real run, so its results file is written with the error
  // status.
  EXPECT_EQ(results("quick")["status"], "error");
}

TEST_F(Engine, AnUnmanagedReportReadsReadOnlyUnlessItMakesTemporaryTables) {
  // The test source understands no SQL, so each run fails at its first
  // statement, after the session's mode was settled.
  struct Case {
    std::string sql;
    bool read_only;
  };
  // The second case makes a temporary table before it reads, and that alone takes the whole run
  // out of read-only mode.
  for (const auto& c : {Case{"select 1", true}, Case{"create temp table t as select 1; select * from t", false}}) {
    SCOPED_TRACE(c.sql);
    // Without this the first case's report would stay at index 0 and be the one examined again.
    project_.reports.clear();
    add_report("quick", {{"a", c.sql}}, false);
    auto summary = run();
    // rfind with position 0 tests for a prefix, so the rest of the plugin's message may vary.
    EXPECT_EQ(summary.outcomes.at(0).error->rfind("reports/a.sql:1: the test source doesn't understand", 0), 0u);
    ASSERT_FALSE(setups_.empty());
    // The last recorded session is the one used for the queries, because the run failed before the
    // output steps, where the factory may be called with a null session.
    EXPECT_EQ(setups_.back()->read_only(), c.read_only);
  }
}

// Two leftovers are planted to tell apart what a dry run may touch: the stale spool is cleared by
// the common cleanup, while the earlier results file has to survive unchanged.
TEST_F(Engine, ADryRunRendersPlansAndTouchesNoRunDirectory) {
  add_report("sales", {{"orders", "rows 5"}});
  dir_.write("target/run/sales/default/.spool/0.arrow", "stale");
  dir_.write("target/run/sales/default/run_results.json", "{}");
  RunOptions options;
  options.dry_run = true;
  auto summary = run(options);
  EXPECT_EQ(summary.outcomes.at(0).status, Status::DryRun) << summary.outcomes[0].error.value_or("");
  EXPECT_FALSE(summary.failed());
  EXPECT_EQ(steps(), (std::vector<std::string>{"step Rendered reports/orders.sql", "compiled sales"}));
  ASSERT_EQ(ui_.plans.size(), 1u);
  // Paths in a plan are relative to the project root, so the temporary directory doesn't appear in
  // them.
  EXPECT_EQ(ui_.plans[0].compiled, std::vector<std::string>{"target/compiled/sales/default/orders.sql"});
  EXPECT_EQ(ui_.plans[0].source_type, "testsource");
  EXPECT_TRUE(ui_.sql.empty());
  EXPECT_FALSE(fs::exists(dir_.path() / "target/run/sales/default/.spool"));
  EXPECT_EQ(dir_.read("target/run/sales/default/run_results.json"), "{}");
}

TEST_F(Engine, ARealRunStartsInAnEmptyRunFolderAndLeavesNoOldOneBehind) {
  add_report("sales", {{"orders", "rows 5"}});
  dir_.write("target/run/sales/default/old_output.csv", "old");
  // What a run killed while its predecessor's folder was going left behind.
  dir_.write("target/run/sales/.default.old-1-0/older.csv", "older");
  // A neighbouring Set's folder under the same report, which must not be swept up with the old
  // ones.
  dir_.write("target/run/sales/other/keep.csv", "another Set's");
  auto summary = run();
  EXPECT_EQ(summary.outcomes.at(0).status, Status::Success) << summary.outcomes[0].error.value_or("");
  EXPECT_FALSE(fs::exists(dir_.path() / "target/run/sales/default/old_output.csv"));
  EXPECT_TRUE(fs::exists(dir_.path() / "target/run/sales/default/run_results.json"));
  EXPECT_FALSE(fs::exists(dir_.path() / "target/run/sales/default/.spool"));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_.path() / "target/run/sales"))
    left.push_back(entry.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  // Listing the whole folder also catches a set-aside folder under a name the test doesn't know.
  // The hidden leftover and this run's own set-aside folder must both be gone.
  EXPECT_EQ(left, (std::vector<std::string>{"default", "other"}));
  EXPECT_EQ(dir_.read("target/run/sales/other/keep.csv"), "another Set's");
}

TEST_F(Engine, ATargetFolderThatIsALinkIsKeptCleanAsAFolderIs) {
  // target/ made a link to a larger disk: the spool and the previous run go
  // there as they would in target/ itself; a link inside is still refused.
  add_report("sales", {{"orders", "rows 5"}});
  const auto disk = dir_.path() / "big_disk/qel_target";
  // Made before the link, so the old output written through `target/` below lands in this folder
  // on the other side.
  fs::create_directories(disk / "run/sales/default");
  fs::create_directory_symlink(disk, dir_.path() / "target");
  dir_.write("target/run/sales/default/old_output.csv", "old");
  // The first pass has to clear the planted file, the second the output of the first pass, both
  // through the link.
  for (int i = 0; i < 2; ++i) {
    auto summary = run();
    ASSERT_EQ(summary.outcomes.at(0).status, Status::Success) << summary.outcomes[0].error.value_or("");
  }
  EXPECT_TRUE(fs::exists(disk / "run/sales/default/run_results.json"));
  EXPECT_FALSE(fs::exists(disk / "run/sales/default/old_output.csv"));
  EXPECT_FALSE(fs::exists(disk / "run/sales/default/.spool"));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(disk / "run/sales")) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"default"});

  dir_.write("keep/precious.txt", "x");
  // Removal works when both paths are given in resolved form, as paths on the linked disk.
  remove_below_target(resolved_target(dir_.path()), disk / "run/sales/default");
  EXPECT_FALSE(fs::exists(disk / "run/sales/default"));
  // Now the Set's folder is itself a link to a folder outside the target. Deleting a file through
  // it would hit `keep/precious.txt`, so the removal must leave it alone.
  fs::create_directory_symlink(dir_.path() / "keep", disk / "run/sales/default");
  remove_below_target(resolved_target(dir_.path()), disk / "run/sales/default/precious.txt");
  EXPECT_EQ(dir_.read("keep/precious.txt"), "x");
}

// The same target passes as a dry run and fails as a real one. The plugin lookup's failure is
// carried by the session and comes up when a statement needs the source.
TEST_F(Engine, AMissingPluginFailsOnlyWhenTheSessionIsNeeded) {
  add_report("sales", {{"orders", "rows 5"}});
  RunOptions options;
  options.target = "ghost";
  options.dry_run = true;
  EXPECT_EQ(run(options).outcomes.at(0).status, Status::DryRun);
  options.dry_run = false;
  auto real = run(options);
  EXPECT_EQ(real.outcomes.at(0).status, Status::Error);
  EXPECT_EQ(real.outcomes.at(0).error->rfind("the source plugin `notinstalled` isn't installed", 0), 0u)
      << *real.outcomes[0].error;
}

TEST_F(Engine, ALiveCheckChecksInsteadOfRunning) {
  add_report("sales", {{"orders", "-- two\n-- comments\nrows 5"}});
  RunOptions options;
  options.live = true;
  auto summary = run(options);
  EXPECT_EQ(summary.outcomes.at(0).status, Status::Checked);
  // The text handed to the check still holds the comments; they are skipped for the line number
  // and not cut from the SQL.
  EXPECT_EQ(ui_.sql, std::vector<std::string>{"reports/orders.sql:3 (check) | -- two\n-- comments\nrows 5"});
  // A live check isn't a real run, so no results file is written.
  EXPECT_FALSE(fs::exists(dir_.path() / "target/run/sales/default/run_results.json"));
}

TEST_F(Engine, FailuresBeforeRenderingStillLeaveAResultsFile) {
  add_report("sales", {{"orders", "rows 5"}});
  // With no profile on the binding, preparation stops before the compiled folder is created, which
  // is why `target/compiled/sales` must not exist.
  project_.reports.back().bindings[0].profile.reset();
  RunOptions dry;
  dry.dry_run = true;
  auto summary = run(dry);
  EXPECT_EQ(*summary.outcomes.at(0).error, "no source profile resolves for this Binding");
  EXPECT_FALSE(fs::exists(dir_.path() / "target/compiled/sales"));

  RunOptions real;
  // The value of `pw` equals the secret set in the environment at the top, so it must be masked,
  // whereas `region` has to come through readable.
  real.vars = {{"pw", "s3cretvalue"}, {"region", "eu"}};
  // The option supplies the profile that the binding lacks, so the error changes from none
  // resolved to one that isn't in profiles.yml.
  real.profile = "missing";
  summary = run(real);
  EXPECT_EQ(*summary.outcomes.at(0).error, "source profile `missing` isn't in profiles.yml");
  const std::string text = dir_.read("target/run/sales/default/run_results.json");
  EXPECT_EQ(text.find("s3cretvalue"), std::string::npos);
  auto json = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // Compared as a list, so both the set of keys and their order are fixed, even for a run that
  // failed before rendering.
  EXPECT_EQ(keys, (std::vector<std::string>{"report", "set", "binding", "managed", "profile", "target", "schedule",
                                            "schedule_vars", "vars", "run_date", "timezone", "params", "status",
                                            "error", "preview", "row_limit", "started_at", "duration_ms",
                                            "result_sets", "outputs", "delivery", "deliveries", "schema_drift"}));
  EXPECT_EQ(json["profile"], "missing");
  // The target is recorded after the profile has been found, so a run that fails at the profile
  // has none.
  EXPECT_TRUE(json["target"].is_null());
  EXPECT_EQ(json["vars"]["region"], "eu");
  EXPECT_EQ(json["vars"]["pw"], "*****");
  EXPECT_EQ(json["params"]["vars"]["region"], "eu");
  EXPECT_TRUE(json["params"]["timezone"].is_null());
  // The zone the run used is filled in even though none was asked for; `params` above shows the
  // request itself, hence null there.
  EXPECT_EQ(json["timezone"], "UTC");
  EXPECT_TRUE(json["result_sets"].empty());
}

// The same statement is looked at in two places: the compiled file on disk shows the mask, the SQL
// log shows the text as it was sent.
TEST_F(Engine, SecretsAreMaskedInTheCompiledFileButReachTheSource) {
  add_report("sales", {{"orders", "log s3cretvalue"}});
  project_.reports.back().bindings[0].queries[0].tab = false;
  auto summary = run();
  EXPECT_EQ(summary.outcomes.at(0).status, Status::Success) << summary.outcomes[0].error.value_or("");
  EXPECT_EQ(dir_.read("target/compiled/sales/default/orders.sql"), "log *****");
  EXPECT_EQ(ui_.sql, std::vector<std::string>{"reports/orders.sql:1 | log s3cretvalue"});
}

TEST_F(Engine, RenderingErrorsStopTheBinding) {
  // Three faulty queries in one report. The first run stops at `a`, so the other two are tried
  // alone afterwards.
  add_report("sales", {{"a", "{% broken"}, {"b", "select 1; select 2"}, {"c", "-- nothing"}});
  auto summary = run();
  EXPECT_EQ(*summary.outcomes.at(0).error, "reports/a.sql:1: unexpected end of template");

  auto& queries = project_.reports.back().bindings[0].queries;
  // A copy, since the assignment on the next line replaces the vector's contents.
  const auto c = queries[2];
  queries = {queries[1]};
  RunOptions dry;
  dry.dry_run = true;
  // A dry run is enough here, as both remaining errors are found while rendering, before a source
  // is needed.
  summary = run(dry);
  EXPECT_EQ(*summary.outcomes.at(0).error,
            "reports/b.sql:1: `b` has more than one SELECT, but one .sql file makes one tab (from its last "
            "statement); put each tab's query in its own .sql file and list each in `queries:`");

  queries = {c};
  summary = run(dry);
  EXPECT_EQ(*summary.outcomes.at(0).error,
            "reports/c.sql: `c` makes a tab but has no statements; add a query, or `tab: false` if it's meant to be "
            "empty");
}

TEST_F(Engine, NamesThatWouldLeaveTargetAreRefusedAndNothingOutsideIsDeleted) {
  dir_.write("keep/precious.txt", "x");
  add_report("sales", {{"orders", "rows 1"}});
  RunOptions options;
  // Joined to `target/run/sales`, the three `..` would climb over `sales`, `run` and `target` and
  // end at `keep` in the project root.
  options.set = "../../../keep";
  auto summary = run(options);
  EXPECT_EQ(*summary.outcomes.at(0).error,
            "Set `../../../keep` can't name a folder under target/; use a name without a path separator, a leading dot "
            "or `..`");
  EXPECT_TRUE(fs::exists(dir_.path() / "keep/precious.txt"));
  EXPECT_FALSE(fs::exists(dir_.path() / "keep/run_results.json"));
  // The name is refused before the old run folder is set aside, so not even the report's folder is
  // made.
  EXPECT_FALSE(fs::exists(dir_.path() / "target/run/sales"));

  // A set result means the name is refused. The list covers a hidden name, both kinds of
  // separator, the parent folder, absolute paths and the empty name.
  for (std::string bad : {".hidden", "a/b", "..", "/abs", "c:\\x", ""}) EXPECT_TRUE(unsafe_component("report", bad)) << bad;
  // A dot inside a name is allowed; a leading one isn't.
  EXPECT_FALSE(unsafe_component("report", "sales.v2"));

  // A link inside target/ is never followed by the removal.
  fs::create_directories(dir_.path() / "target/run");
  // The report's folder now leads to `keep`, so a run that followed the link while clearing old
  // output would delete the file there.
  fs::create_directory_symlink(dir_.path() / "keep", dir_.path() / "target/run/sales");
  ui_.clear();
  summary = run();
  EXPECT_TRUE(fs::exists(dir_.path() / "keep/precious.txt"));
  remove_below_target(dir_.path() / "target", dir_.path() / "target/run/sales/default");
  // This path starts with the target's own path but climbs out through `..`, so comparing the
  // beginnings alone would let it pass.
  remove_below_target(dir_.path() / "target", dir_.path() / "target/../keep");
  EXPECT_TRUE(fs::exists(dir_.path() / "keep/precious.txt"));
}

TEST_F(Engine, TheProjectsRendererReachesTheSessionAndTheProfiles) {
  // Worked through: run_query gives 2 rows, so `r | length` is 2, and the host is `h`, so ` cols
  // 3` is appended. The result is `rows 2 cols 3`.
  add_report("sales", {{"orders", "{% set r = run_query('rows 2 cols 1') %}rows {{ r | length }}"
                                   "{% if target.host == 'h' %} cols 3{% endif %}"}});
  project_.vars = Json{{"unused", 1}};
  auto summary = run::run(project_, {}, ui_);
  ASSERT_EQ(summary.outcomes.at(0).status, Status::Success) << summary.outcomes[0].error.value_or("");
  // The template's own query is logged first, since it runs on the session while the file is still
  // being rendered.
  EXPECT_EQ(ui_.sql, (std::vector<std::string>{"run_query() | rows 2 cols 1", "reports/orders.sql:1 | rows 2 cols 3"}));
  EXPECT_EQ(dir_.read("target/compiled/sales/default/orders.sql"), "rows 2 cols 3");
  EXPECT_EQ(results("sales")["result_sets"][0]["columns"].size(), 3u);

  // The project still points at this path and each run reads the file again, so rewriting it is
  // enough. A credential of the target must end the run with an error instead of being rendered.
  dir_.write("reports/orders.sql", "rows {{ target.password }}");
  summary = run::run(project_, {}, ui_);
  EXPECT_EQ(summary.outcomes.at(0).status, Status::Error);
  EXPECT_NE(summary.outcomes[0].error->find("holds a secret"), std::string::npos) << *summary.outcomes[0].error;
}

TEST_F(Engine, PackageMacrosReachTheQueries) {
  dir_.write("qel_deps/packages/util/macros/rows.sql", "{% macro rows(n) %}rows {{ n }}{% endmacro %}");
  add_report("sales", {{"orders", "{{ util.rows(3) }}"}});
  // The package's name is what the template uses as a prefix, so `util.rows(3)` finds the macro
  // and gives `rows 3`.
  project_.packages.push_back({"util", dir_.path() / "qel_deps/packages/util",
                               {dir_.path() / "qel_deps/packages/util/macros/rows.sql"}});
  auto summary = run::run(project_, {}, ui_);
  ASSERT_EQ(summary.outcomes.at(0).status, Status::Success) << summary.outcomes[0].error.value_or("");
  EXPECT_EQ(dir_.read("target/compiled/sales/default/orders.sql"), "rows 3");
}

TEST_F(Engine, APreviewSendsItsLimitAndDeliversNothing) {
  add_report("sales", {{"orders", "rows 100"}});
  RunOptions options;
  // The statement asks for 100 rows and the limit is 7, so both the row count and `row_limit` must
  // be 7.
  options.preview = 7;
  auto summary = run(options);
  EXPECT_EQ(summary.outcomes.at(0).status, Status::Success) << summary.outcomes[0].error.value_or("");
  // The `!` marks a highlighted step. It is the last one, because a preview skips the drift check,
  // delivery and the snapshot.
  EXPECT_EQ(steps().back(), "step! Preview not delivered; output stays in target/run/sales/default");
  auto json = results("sales");
  EXPECT_EQ(json["result_sets"][0]["rows"], 7);
  EXPECT_EQ(json["delivery"], "preview: not delivered");
  EXPECT_EQ(json["row_limit"], 7);
  EXPECT_EQ(json["preview"], true);
}

}  // namespace
}  // namespace qel_core::run
