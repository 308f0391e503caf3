/*
 * Checks which report bindings a run selects, what the selection errors say, and when clean
 * removes target/. The Driver tests fill a project in memory, call the engine with a template
 * factory that fails, and read back what RecordingUi saw. The order of its events shows whether a
 * failure came before or after the plan. Events and outcomes pile up across runs of one test, so
 * ui_ is cleared where a later check must see a single run.
 */
#include "qel-core/run/driver.h"

#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qel-core/run/project_lock.h"
#include "qel-core/run/tests/fixture.h"
#include "qel-core/run/tests/recording_ui.h"

namespace qel_core::run {
namespace {

// Only the error text is under test here. The declared names keep their own case, so `Nightly` is
// offered to someone who typed `nightly`.
TEST(UnknownSchedule, NamesTheDeclaredOnesOrSaysThereAreNone) {
  project::Project project;
  EXPECT_EQ(unknown_schedule(project, "nightly"),
            "no schedule `nightly`: this project's schedules.yml declares none");
  for (const char* name : {"Nightly", "weekly"}) {
    project.schedules.emplace_back().name = name;
  }
  EXPECT_EQ(unknown_schedule(project, "nightly"),
            "no schedule `nightly`; valid names: Nightly, weekly");
}

TEST(Clean, RemovesTargetOrSaysNothingWasThere) {
  const testing::TempDir scratch;
  const auto& dir = scratch.path();
  // Outside a project nothing goes.
  std::filesystem::create_directories(dir / "target" / "run" / "a");
  // The tree exists before qel_project.yml does, so this call has something to delete and must
  // still refuse.
  auto refused = clean(dir);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            dir.string() + " holds no qel_project.yml, so it is no qel project: its target/ is left alone");
  EXPECT_TRUE(std::filesystem::exists(dir / "target" / "run" / "a"));

  std::ofstream(dir / "qel_project.yml") << "name: p\n";
  std::ofstream(dir / "target" / "run" / "a" / "x.csv") << "x\n";
  // The result is compared with a bool as a whole, so an error matches neither true nor false and
  // fails the check too.
  EXPECT_EQ(clean(dir), true);
  EXPECT_FALSE(std::filesystem::exists(dir / "target"));
  EXPECT_EQ(clean(dir), false);

  // Not while another command works on the project.
  std::filesystem::create_directories(dir / "target" / "run");
  {
    // The lock lives until the end of this block; the clean after the block succeeds only because
    // it has been released by then.
    auto lock = ProjectLock::acquire(dir);
    ASSERT_TRUE(lock) << lock.error().message;
    // flock locks belong to the open file: a second open in this process is refused as another's would be.
    auto busy = clean(dir);
    ASSERT_FALSE(busy);
    // The pid in the message is the lock holder's, which here is this very process.
    EXPECT_EQ(busy.error().message, fmt::format("another qel command (pid {}) is working on this project; try again "
                                                "when it has finished",
                                                ::getpid()));
    EXPECT_TRUE(std::filesystem::exists(dir / "target" / "run"));
  }
  EXPECT_EQ(clean(dir), true);

  // A link named target goes, what it points at stays.
  std::filesystem::create_directories(dir / "elsewhere");
  // The clean just above freed the name `target`, so the link can take it.
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "target");
  EXPECT_EQ(clean(dir), true);
  EXPECT_TRUE(std::filesystem::exists(dir / "elsewhere"));
}

// Every binding starts with vars a = 1, so a Set that overrides or adds variables shows up in the
// dumped JSON.
project::Binding binding(std::optional<std::string> set, std::vector<std::string> schedules = {}) {
  project::Binding b;
  b.set = std::move(set);
  b.schedules = std::move(schedules);
  b.vars = project::Json{{"a", 1}};
  return b;
}

// The list must not be empty, as has_sets is read from its first binding. Don't mix bindings with
// and without a Set: the first one decides for the report.
project::Report report(std::string name, std::vector<project::Binding> bindings) {
  project::Report r;
  r.name = std::move(name);
  r.has_sets = bindings.front().set.has_value();
  r.bindings = std::move(bindings);
  r.base = binding(std::nullopt);
  return r;
}

// The bindings here have no source profile, so each ends at once with an
// error that says so: enough to see what was chosen.
class Driver : public ::testing::Test {
 protected:
  // Each binding leaves its run results below the root: a folder per test
  // process, as Driver tests run side by side.
  Driver() { project_.root = root_.path(); }
  // The factory's error text should never turn up in an outcome, because a binding without a known
  // source profile ends before a renderer is needed.
  RunSummary run(const RunOptions& options) {
    return run::run(project_, options, ui_, [](const TemplateSetup&) -> result::Result<std::unique_ptr<Templates>> {
      return result::fail("not reached");
    });
  }
  // Gives one `report/binding` per outcome in the order they ended. The binding part is `default`
  // for a binding without a Set, and `-` when no Set could be chosen.
  std::vector<std::string> ends() const {
    std::vector<std::string> out;
    for (const auto& o : ui_.outcomes) out.push_back(o.report + "/" + o.binding);
    return out;
  }
  testing::TempDir root_;
  project::Project project_;
  testing::RecordingUi ui_;
};

TEST_F(Driver, ScheduleSelectionAndItsErrors) {
  for (const char* name : {"nightly", "idle"}) project_.schedules.emplace_back().name = name;
  project_.reports.push_back(report("a", {binding("eu", {"nightly"}), binding("us")}));
  project_.reports.push_back(report("b", {binding(std::nullopt, {"weekly", "nightly"})}));
  RunOptions options;
  options.schedule = "nope";
  auto unknown = run(options);
  EXPECT_EQ(*unknown.error, "no schedule `nope`; valid names: nightly, idle");
  EXPECT_TRUE(unknown.outcomes.empty());
  // An unknown schedule stops the run before a plan is announced, so not even `plan 0` is
  // recorded.
  EXPECT_TRUE(ui_.events.empty());

  // A declared schedule that no binding uses is no failure: the run plans nothing and succeeds.
  options.schedule = "idle";
  auto idle = run(options);
  EXPECT_FALSE(idle.failed());
  EXPECT_EQ(ui_.events, std::vector<std::string>{"plan 0"});

  // Without this, the `plan 0` of the idle run would still be the first event checked below.
  ui_.clear();
  options.schedule = "nightly";
  options.selector = "b";  // the schedule alone decides
  // `us` belongs to report a but has no schedule, so it would run only if the Set option counted.
  options.set = "us";
  options.profile = "warehouse";
  auto nightly = run(options);
  EXPECT_EQ(ends(), (std::vector<std::string>{"a/eu", "b/default"}));
  EXPECT_EQ(ui_.events.front(), "plan 2");
  // Unlike selector and Set, the profile option still applies to a scheduled run: its name reaches
  // the binding's error.
  EXPECT_EQ(*nightly.outcomes[0].error, "source profile `warehouse` isn't in profiles.yml");
  EXPECT_EQ(nightly.outcomes[0].schedule, "nightly");
}

TEST_F(Driver, FailedSetChoicesComeFirstAndTheRunGoesOn) {
  // No report here has a Set `c`, so this project default counts as none for r1 and r2, and both
  // are ambiguous.
  project_.default_set = "c";
  project_.reports.push_back(report("r1", {binding("a"), binding("b")}));
  project_.reports.push_back(report("r2", {binding("a"), binding("b")}));
  project_.reports.push_back(report("r3", {binding(std::nullopt)}));
  project_.reports.push_back(report("r4", {binding("only")}));
  auto summary = run({});
  EXPECT_EQ(ends(), (std::vector<std::string>{"r1/-", "r2/-", "r3/default", "r4/only"}));
  EXPECT_EQ(ui_.events[0],
            "end r1 - error: report `r1` has several Sets (a, b) and no `default_set`; declare `default_set:` or pass "
            "`--set <name>` or `--set all`");
  // Events 0 and 1 are the ends of r1 and r2. The plan counts just the two bindings that start: r3
  // without Sets, and r4, whose single Set needs no default.
  EXPECT_EQ(ui_.events[2], "plan 2");
  EXPECT_EQ(ui_.events[3], "start r3 -");
  EXPECT_EQ(summary.outcomes[0].elapsed.count(), 0);
  EXPECT_TRUE(summary.outcomes[0].vars.empty());
  EXPECT_TRUE(summary.failed());
}

TEST_F(Driver, SelectorsPickReportsAndTheirErrorsStopTheRun) {
  project_.reports.push_back(report("a", {binding(std::nullopt)}));
  project_.reports.push_back(report("b", {binding(std::nullopt)}));
  RunOptions options;
  options.selector = "b";
  run(options);
  EXPECT_EQ(ends(), std::vector<std::string>{"b/default"});
  // Clearing here lets the check below prove that a failed selector records no event at all.
  ui_.clear();
  options.selector = "nothing";
  auto none = run(options);
  EXPECT_EQ(*none.error, "selector `nothing` matches no report name, tag or folder");
  EXPECT_TRUE(ui_.events.empty());
  // A selector holding nothing but a comma gets a shorter message than a name that matches
  // nothing.
  options.selector = ",";
  EXPECT_EQ(*run(options).error, "selector `,` matches no report");
}

TEST_F(Driver, ChoosingSets) {
  project_.default_set = "b";
  project_.sets["extra"] = {std::string("other"), project::Json{{"a", 2}, {"z", 3}}};
  project::Report r = report("r", {binding("a"), binding("b")});
  testing::RecordingUi ui;
  // Flattens each chosen binding to `set:profile:vars`, with `-` for an absent part, and an error
  // to a single entry. The report is captured by reference, so changes to r.default_set between
  // calls take effect.
  const auto chosen = [&](RunOptions options) {
    std::vector<std::string> out;
    auto got = choose_bindings(project_, r, options, ui);
    if (!got) return std::vector<std::string>{"error: " + got.error().message};
    for (const auto& b : *got) out.push_back(b.set.value_or("-") + ":" + b.profile.value_or("-") + ":" + b.vars.dump());
    return out;
  };
  RunOptions options;
  EXPECT_EQ(chosen(options), std::vector<std::string>{"b:-:{\"a\":1}"});  // the project's default Set
  // The report's own default wins over the project's `b`.
  r.default_set = "a";
  EXPECT_EQ(chosen(options), std::vector<std::string>{"a:-:{\"a\":1}"});
  // A report default that names none of its Sets gives an empty list, not an error.
  r.default_set = "gone";
  EXPECT_TRUE(chosen(options).empty());
  r.default_set.reset();
  options.set = "all";
  EXPECT_EQ(chosen(options).size(), 2u);
  options.set = "ALL";  // only the lower-case word means every Set
  EXPECT_EQ(chosen(options), std::vector<std::string>{"ALL:-:{\"a\":1}"});
  options.set = "extra";
  options.profile = "p";  // --profile wins over the Set's profile
  // `extra` is not among the report's bindings but is declared by the project: its a = 2 replaces
  // a = 1, and z is added.
  EXPECT_EQ(chosen(options), std::vector<std::string>{"extra:p:{\"a\":2,\"z\":3}"});

  project_.default_set.reset();
  options = {};
  options.interactive = true;
  // Each call below uses up one answer: a name picks that Set, an empty answer takes both, and an
  // error is passed on.
  ui.answers = {std::optional<std::string>("b"), std::optional<std::string>(), result::fail("cancelled")};
  EXPECT_EQ(chosen(options), std::vector<std::string>{"b:-:{\"a\":1}"});
  EXPECT_EQ(chosen(options).size(), 2u);
  EXPECT_EQ(chosen(options), std::vector<std::string>{"error: cancelled"});
  // This being the first event shows that the earlier, non-interactive choices never asked.
  EXPECT_EQ(ui.events[0], "choose r a,b");
}

}  // namespace
}  // namespace qel_core::run
