/*
 * Builds a `BindingRun` from one in-memory project, report and binding, then rebuilds it as
 * options are added, so each block shows what the newest option overrides. The options and the
 * binding are changed in place and carry over, which makes the order of the blocks matter. The
 * root /p need not exist, since it is just a path to join. The recording `Ui` keeps the variables
 * event that a construction sends, and its last entry is compared.
 */
#include "qel-core/run/binding_run.h"

#include <gtest/gtest.h>

#include "qel-core/run/tests/recording_ui.h"

namespace qel_core::run {
namespace {

TEST(BindingSetup, DirectoriesZoneDateAndVariables) {
  project::Project project;
  project.root = "/p";
  project::ScheduleEntry& nightly = project.schedules.emplace_back();
  nightly.name = "nightly";
  nightly.vars = Json{{"b", 3}, {"c", 4}};
  nightly.timezone = "UTC";
  project::Report report;
  report.name = "sales";
  report.timezone = "Australia/Sydney";
  project::Binding binding;
  binding.vars = Json{{"a", 1}, {"b", 2}};
  testing::RecordingUi ui;

  RunOptions options;
  // A fixed date keeps the clock out of the test.
  options.run_date = date::year(2024) / 2 / 29;
  BindingRun plain(project, report, binding, options, ui);
  EXPECT_EQ(plain.label(), "default");
  EXPECT_EQ(plain.compiled_dir, "/p/target/compiled/sales/default");
  EXPECT_EQ(plain.run_dir, "/p/target/run/sales/default");
  EXPECT_EQ(plain.schema_dir, "/p/target/schema/sales/default");
  EXPECT_EQ(plain.timezone->name(), "Australia/Sydney");
  EXPECT_EQ(iso_date(plain.run_date), "2024-02-29");
  EXPECT_EQ(ui.events.back(), R"(vars - - {"a":1,"b":2})");

  options.schedule = "nightly";
  options.vars = {{"a", "9"}};
  BindingRun scheduled(project, report, binding, options, ui);
  EXPECT_EQ(scheduled.timezone->name(), "UTC");  // the schedule's zone over the report's
  EXPECT_EQ(scheduled.vars.dump(), R"({"a":1,"b":3,"c":4})");
  EXPECT_EQ(scheduled.resolved_vars.dump(), R"({"a":"9","b":3,"c":4})");
  EXPECT_EQ(ui.events.back(), R"(vars nightly {"b":3,"c":4} {"a":"9","b":3,"c":4})");

  options.timezone = "Europe/Berlin";
  EXPECT_EQ(BindingRun(project, report, binding, options, ui).timezone->name(), "Europe/Berlin");
  options.timezone = "Not/AZone";
  EXPECT_EQ(BindingRun(project, report, binding, options, ui).timezone->name(), "UTC");

  binding.set = "eu";
  // No schedule has this name, so `b` falls back to the binding's 2 and `c` is gone, while the
  // event still carries the name as given.
  options.schedule = "undeclared";
  BindingRun unscheduled(project, report, binding, options, ui);
  EXPECT_EQ(unscheduled.label(), "eu");
  EXPECT_FALSE(unscheduled.schedule_vars);
  EXPECT_EQ(ui.events.back(), R"(vars undeclared - {"a":"9","b":2})");
}

}  // namespace
}  // namespace qel_core::run
