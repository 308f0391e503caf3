/*
 * Pins the failure verdict, the JSON form and the status words that a run's results are reported
 * with. Plans and outcomes are built by hand, so nothing here runs a query or touches the disk.
 * The JSON and the words are compared as exact text, so a renamed, dropped or reordered member
 * fails a test.
 */
#include "qel-core/run/outcome.h"

#include <gtest/gtest.h>

namespace qel_core::run {
namespace {

// Members other than the report name and status keep their defaults, so the verdicts below turn on
// the status.
BindingOutcome ended(std::string report, Status status) {
  BindingOutcome outcome;
  outcome.report = std::move(report);
  outcome.status = status;
  return outcome;
}

TEST(Summary, FailsOnRunErrorOrAnErrorOutcomeOnly) {
  RunSummary summary;
  EXPECT_FALSE(summary.failed());  // nothing chosen is not a failure
  summary.outcomes.push_back(ended("a", Status::DryRun));
  summary.outcomes.push_back(ended("b", Status::Checked));
  EXPECT_FALSE(summary.failed());
  summary.outcomes.push_back(ended("c", Status::Error));
  EXPECT_TRUE(summary.failed());
  // The run-wide error must count by itself: this summary has no outcomes at all.
  RunSummary selection_failed;
  selection_failed.error = "selector `x` matches no report name, tag or folder";
  EXPECT_TRUE(selection_failed.failed());
}

TEST(Plan, JsonHasEveryMemberInOrder) {
  BindingPlan plan;
  plan.report = "sales";
  plan.compiled = {"target/compiled/sales/default/q.sql"};
  plan.profile = "warehouse";
  plan.source_type = "postgres";
  plan.target = "dev";
  plan.format = "csv";
  plan.output = "target/run/sales/default/sales.csv";
  // One destination has empty optionals, which must be written as null rather than left out; the
  // other has them filled.
  plan.destinations.push_back({"bucket", std::nullopt, "prod", std::nullopt, false});
  plan.destinations.push_back({"local", "local", "dev", "out/x.csv", true});
  // Comparing the dumped string instead of a JSON value makes member order count. `set` and
  // `schedules` were not assigned, so they show their empty forms, null and [].
  EXPECT_EQ(to_json(plan).dump(),
            R"({"report":"sales","set":null,"compiled":["target/compiled/sales/default/q.sql"],)"
            R"("profile":"warehouse","source_type":"postgres","target":"dev","format":"csv",)"
            R"("output":"target/run/sales/default/sales.csv","destinations":[)"
            R"({"profile":"bucket","kind":null,"target":"prod","path":null,"delivers":false},)"
            R"({"profile":"local","kind":"local","target":"dev","path":"out/x.csv","delivers":true}],)"
            R"("schedules":[]})");
}

TEST(Status, Words) {
  EXPECT_EQ(word(Status::Success), "success");
  EXPECT_EQ(word(Status::Error), "error");
  EXPECT_EQ(word(Status::DryRun), "dry_run");
  EXPECT_EQ(word(Status::Checked), "checked");
}

}  // namespace
}  // namespace qel_core::run
