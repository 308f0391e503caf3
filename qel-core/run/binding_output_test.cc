// The output steps as a binding run drives them, with the real test
// plugins: formatting, the drift check, delivery, the snapshot, and what the
// results file and the outcome say of them.

#include <algorithm>

#include <gtest/gtest.h>

#include "qel-core/run/binding_run.h"
#include "qel-core/run/driver.h"
#include "qel-core/run/templates.h"
#include "qel-core/run/tests/fixture.h"
#include "qel-core/run/tests/recording_ui.h"

namespace qel_core::run {
namespace {

namespace fs = std::filesystem;
using testing::RecordingUi;
using testing::TempDir;

/// Templates that render to their own text.
class PlainTemplates : public Templates {
 public:
  // The test source takes the query text as its instructions, such as `rows 3 cols 2`, so most
  // tests need no real template engine.
  result::Result<std::string> render(const std::string&, const std::string& text) override { return text; }
  std::vector<std::string> take_warnings() override { return {}; }
};

// Holds a project with one report, one binding and one query in a temporary directory. Tests
// change `project_` in place and then call `run`, as often as they need. Files under the directory
// stay between runs of a test, so a later run sees the snapshot and output of the earlier one.
class BindingOutput : public ::testing::Test {
 protected:
  BindingOutput() {
    // `wh` has the targets `dev` and `prod`, while `drop` has just `dev`. The test of a skipped
    // destination depends on that difference.
    dir_.write("profiles.yml",
               "sources:\n  wh:\n    target: dev\n    targets:\n      dev: {type: testsource, host: h}\n"
               "      prod: {type: testsource, host: h}\n"
               "destinations:\n  drop:\n    target: dev\n    targets:\n      dev: {type: testdest, root: dropped}\n");
    diag::Diagnostics diags;
    project_.root = dir_.path();
    project_.profiles = profiles::Profiles::load(dir_.path(), "the project directory", diags);
    // The format is called `csv` in the project but served by a test program, which writes a plain
    // description of the result sets instead of real CSV.
    for (const auto& [kind, name, program] :
         {std::tuple{qel_protocol::Kind::Source, "testsource", "qel-source-testsource"},
          std::tuple{qel_protocol::Kind::Format, "csv", "qel-format-testformat"},
          std::tuple{qel_protocol::Kind::Destination, "testdest", "qel-destination-testdest"}}) {
      project::PluginRequirement plugin;
      plugin.kind = kind;
      plugin.name = name;
      plugin.source.where = project::PluginSource::Local{testing::test_plugin(program).string()};
      project_.plugins.push_back(plugin);
    }
    project::Report report;
    report.name = "sales";
    report.file = "reports/sales.yml";
    project::Binding binding;
    binding.profile = "wh";
    binding.output.format = "csv";
    // `local` is not among the destinations in profiles.yml; its path is taken from the project
    // directory.
    binding.output.destinations = {{"local", "exports/sales.csv", Json::object()}};
    binding.queries.push_back({"orders", "reports/orders.sql", true, {}, {}, {}});
    report.bindings.push_back(binding);
    // The report keeps its own copy of the binding as `base`. Tests that change `bindings[0]`
    // leave this copy as it is.
    report.base = binding;
    project_.reports.push_back(std::move(report));
  }

  // Writes the query file, runs the whole project and returns its single outcome. Without
  // `templates` the query text is passed on unchanged.
  BindingOutcome run(const std::string& sql, RunOptions options = {}, MakeTemplates templates = {}) {
    dir_.write("reports/orders.sql", sql);
    // Keeps `warnings` to the events of the latest run. `plans` is not cleared here.
    ui_.events.clear();
    if (!templates) {
      templates = [](const TemplateSetup&) -> result::Result<std::unique_ptr<Templates>> {
        return std::make_unique<PlainTemplates>();
      };
    }
    // The qualified name is needed because this member function hides the namespace's `run`.
    auto summary = run::run(project_, options, ui_, templates);
    EXPECT_EQ(summary.outcomes.size(), 1u);
    return summary.outcomes.at(0);
  }
  // The binding has no Set name, so its folder is `default`. The file describes the latest run, so
  // read it before starting the next one.
  Json results() { return Json::parse(dir_.read("target/run/sales/default/run_results.json")); }
  // Flattens the first result set to texts such as `c0 Int64`, so that name, type and order are
  // compared together.
  Json snapshot_columns() {
    const Json snapshot = Json::parse(dir_.read("target/schema/sales/default/last_success.json"));
    Json columns = Json::array();
    for (const auto& c : snapshot["result_sets"][0]["columns"])
      columns.push_back(c["name"].get<std::string>() + " " + c["type"].get<std::string>());
    return columns;
  }
  // Selects events by their prefix; other steps in the list are skipped.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& e : ui_.events)
      if (e.rfind("warn", 0) == 0) out.push_back(e);
    return out;
  }

  TempDir dir_;
  project::Project project_;
  RecordingUi ui_;
};

// The runs build on each other: the first creates the snapshot, the second differs from it, the
// preview leaves it alone, and the accepted run replaces it. Their order can't be changed.
TEST_F(BindingOutput, ARunWritesDriftsAcceptsAndDeliversToALocalFolder) {
  const std::string delivered = (dir_.path() / "exports/sales.csv").string();
  auto first = run("rows 3 cols 2");
  ASSERT_EQ(first.status, Status::Success) << first.error.value_or("");
  EXPECT_EQ(first.detail, "1 result set, 3 rows → sales.csv → " + delivered);
  EXPECT_EQ(first.files, std::vector<fs::path>{dir_.path() / "target/run/sales/default/sales.csv"});
  EXPECT_EQ(dir_.read("exports/sales.csv"), "format csv\nset orders query orders index 1 columns c0,c1 rows 3\n");
  // The extra parentheses are needed because the preprocessor would split the macro's arguments at
  // a comma inside braces.
  EXPECT_EQ(snapshot_columns(), (Json{"c0 Int64", "c1 Float64"}));
  auto json = results();
  // The size is that of the text checked above: 11 bytes for the first line and 53 for the second,
  // newlines included, make 64.
  EXPECT_EQ(json["outputs"], (Json{{{"path", "target/run/sales/default/sales.csv"}, {"size", 64}, {"delivered_to", delivered}}}));
  EXPECT_EQ(json["deliveries"], (Json{{{"profile", "local"}, {"type", "local"}, {"status", "delivered"}, {"location", delivered}}}));
  EXPECT_EQ(json["schema_drift"], Json::array());

  // A third column: drift. The output stays in the run directory.
  auto drifted = run("rows 4 cols 3");
  ASSERT_EQ(drifted.status, Status::Error);
  EXPECT_EQ(*drifted.error,
            "schema drift since the last successful run: `orders`: column `c2` added; the output is in "
            "target/run/sales/default but was not delivered — pass --accept-schema-change to deliver it and accept "
            "the new schema");
  // The delivered file still has the first run's two columns, while the run directory below
  // already holds the new output.
  EXPECT_EQ(dir_.read("exports/sales.csv"), "format csv\nset orders query orders index 1 columns c0,c1 rows 3\n");
  EXPECT_EQ(dir_.read("target/run/sales/default/sales.csv"),
            "format csv\nset orders query orders index 1 columns c0,c1,c2 rows 4\n");
  // The refused schema must not become the reference, or the next run would pass without anyone
  // accepting it.
  EXPECT_EQ(snapshot_columns(), (Json{"c0 Int64", "c1 Float64"}));
  json = results();
  EXPECT_EQ(json["status"], "error");
  EXPECT_EQ(json["schema_drift"], (Json{"`orders`: column `c2` added"}));
  EXPECT_EQ(json["deliveries"], Json::array());
  // The output is listed even so, with null showing that it reached no destination.
  EXPECT_EQ(json["outputs"][0]["delivered_to"], nullptr);

  // A preview neither compares nor delivers.
  RunOptions preview;
  // Limits the four rows of the query to two, as the row count in the detail shows.
  preview.preview = 2;
  auto previewed = run("rows 4 cols 3", preview);
  EXPECT_EQ(previewed.status, Status::Success) << previewed.error.value_or("");
  EXPECT_EQ(previewed.detail, "1 result set, 2 rows → sales.csv");
  // The third column still differs from the snapshot, so a comparison would have left a trace
  // here.
  EXPECT_TRUE(warnings().empty());
  EXPECT_EQ(results()["delivery"], "preview: not delivered");

  // Accepted: a warning, delivery, and the new schema becomes the reference.
  RunOptions accept;
  accept.accept_schema_change = true;
  auto accepted = run("rows 4 cols 3", accept);
  ASSERT_EQ(accepted.status, Status::Success) << accepted.error.value_or("");
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "warn   schema changed since the last successful run (accepted): `orders`: column `c2` added"}));
  EXPECT_EQ(dir_.read("exports/sales.csv"), "format csv\nset orders query orders index 1 columns c0,c1,c2 rows 4\n");
  EXPECT_EQ(snapshot_columns(), (Json{"c0 Int64", "c1 Float64", "c2 Utf8"}));
  json = results();
  // An accepted change stays on record in the results, although the run succeeds.
  EXPECT_EQ(json["schema_drift"], (Json{"`orders`: column `c2` added"}));
  EXPECT_EQ(json["deliveries"][0]["status"], "delivered");

  // The same three columns with fewer rows: the row count is not part of the comparison, and the
  // accepted snapshot now matches without the option.
  EXPECT_EQ(run("rows 1 cols 3").status, Status::Success);
  EXPECT_EQ(results()["schema_drift"], Json::array());
}

TEST_F(BindingOutput, ADestinationSkippedForItsTargetIsKeptAndTheSummarySaysSo) {
  project_.reports[0].bindings[0].output.destinations = {{"drop", "out/sales.csv", Json::object()}};
  RunOptions prod;
  // The source has this target and the destination profile lacks it, so the run itself works and
  // the delivery is skipped.
  prod.target = "prod";
  auto outcome = run("rows 1", prod);
  ASSERT_EQ(outcome.status, Status::Success) << outcome.error.value_or("");
  const std::string note = "destination profile `drop` has no `prod` target: not delivered, output stays in target/";
  // The skip is reported as a step and not as a warning; the same note appears in the detail and
  // in the results.
  EXPECT_EQ(warnings(), std::vector<std::string>{});
  EXPECT_NE(std::find(ui_.events.begin(), ui_.events.end(), "step! Kept " + note), ui_.events.end());
  EXPECT_EQ(outcome.detail, "1 result set, 1 row → sales.csv (" + note + ")");
  EXPECT_EQ(results()["delivery"], note);
  // A skipped delivery has an entry without a location, unlike a delivered one.
  EXPECT_EQ(results()["deliveries"], (Json{{{"profile", "drop"}, {"type", "testdest"}, {"status", "skipped"}}}));
  // A snapshot all the same: nothing applied, and that is no failure.
  EXPECT_TRUE(fs::exists(dir_.path() / "target/schema/sales/default/last_success.json"));

  // With no target given, the default `dev` applies, and `drop` has that one. The columns equal
  // those of the skipped run's snapshot, so no drift stops the delivery.
  auto delivered = run("rows 1");
  ASSERT_EQ(delivered.status, Status::Success) << delivered.error.value_or("");
  // The path joins the project directory, the profile's root `dropped` and the destination's own
  // path. A query without `cols` yields three columns.
  EXPECT_EQ(dir_.read("dropped/out/sales.csv"), "format csv\nset orders query orders index 1 columns c0,c1,c2 rows 1\n");
}

TEST_F(BindingOutput, TemplateValuesRenderWithTheBindingsTemplatesButCantQuery) {
  // A reference into the project, so the change to the template value further down takes effect in
  // the second run.
  auto& output = project_.reports[0].bindings[0].output;
  output.destinations.clear();
  // The content need not be a real workbook, because the test format just writes out the values it
  // receives.
  dir_.write("templates/layout.xlsx", "a workbook");
  project::TemplateBinding title;
  title.sheet = "Cover";
  title.cell = "B2";
  title.value = "Sales up to {{ (40 + 2) }}";
  output.template_ = project::Template{"layout.xlsx", {title}};
  // Uses the real renderer, as the plain templates would leave the braces in the title.
  auto outcome = run("rows 1", {}, make_renderer);
  ASSERT_EQ(outcome.status, Status::Success) << outcome.error.value_or("");
  // Sheet and cell are joined to the key `Cover!B2`, and the value arrives already rendered: 40 +
  // 2 gives 42.
  EXPECT_NE(dir_.read("target/run/sales/default/sales.csv").find(R"("values":{"Cover!B2":"Sales up to 42"})"),
            std::string::npos);

  // Template values get no source session, so a query function has to fail there, even though the
  // report's own query runs over one.
  output.template_->bindings[0].value = "{{ run_query('rows 1') }}";
  outcome = run("rows 1", {}, make_renderer);
  ASSERT_EQ(outcome.status, Status::Error);
  EXPECT_NE(outcome.error->find("template value: "), std::string::npos) << *outcome.error;
  EXPECT_NE(outcome.error->find("`run_query()` has no connection here"), std::string::npos) << *outcome.error;
}

// The renderers of one run share the macro files, read and parsed once at
// its first binding; the next run reads them again.
TEST_F(BindingOutput, ARunReadsItsMacroFilesOnce) {
  dir_.write("macros/m.sql", "{% macro rows(n) %}rows {{ n }}{% endmacro %}");
  project_.macros = {"macros/m.sql"};
  // Kept for two calls of `run`, since the parsed macros belong to the factory and not to a single
  // call.
  const MakeTemplates factory = renderer_factory();
  auto first = run("{{ rows(1) }}", {}, factory);
  ASSERT_EQ(first.status, Status::Success) << first.error.value_or("");
  // Leaves the macro unclosed on disk. The second call still succeeds, which shows that the file
  // was not read again.
  dir_.write("macros/m.sql", "{% macro rows(n) %}");
  auto second = run("{{ rows(1) }}", {}, factory);
  EXPECT_EQ(second.status, Status::Success) << second.error.value_or("");
  // A new factory has nothing parsed yet, so it meets the broken file.
  auto next_run = run("{{ rows(1) }}", {}, renderer_factory());
  ASSERT_EQ(next_run.status, Status::Error);
  EXPECT_EQ(*next_run.error, "macros/m.sql:2: unexpected end of input, expected end of block");
}

TEST_F(BindingOutput, ADryRunPlansTheOutputAndItsDestinations) {
  // The first path has a template in its file name, and the second destination has no path at all.
  project_.reports[0].bindings[0].output.destinations = {{"drop", "out/{{ day }}.csv", Json::object()},
                                                         {"local", std::nullopt, Json::object()}};
  RunOptions dry;
  dry.dry_run = true;
  // Replaces the file name both in the run directory and in the first destination's path, so
  // `out/{{ day }}.csv` is planned as `out/x.csv`.
  dry.output_name = "x.csv";
  ASSERT_EQ(run("rows 1", dry).status, Status::DryRun);
  // This test runs once, so the first plan is the one from this run.
  EXPECT_EQ(to_json(ui_.plans.at(0))["output"], "target/run/sales/default/x.csv");
  EXPECT_EQ(to_json(ui_.plans.at(0))["destinations"],
            Json::parse(R"([{"profile": "drop", "kind": "testdest", "target": "dev", "path": "out/x.csv", "delivers": true},
                            {"profile": "local", "kind": "local", "target": "dev", "path": null, "delivers": true}])"));
  // A dry run leaves no run folder, so there is no results file to read; the plan is checked
  // through the UI instead.
  EXPECT_FALSE(fs::exists(dir_.path() / "target/run"));
}

}  // namespace
}  // namespace qel_core::run
