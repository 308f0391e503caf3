/*
 * Writes one small project to disk and loads it twice, with and without a `kind` override, to
 * compare the path clashes that each load reports.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "qel-core/project/loader.h"

namespace qel_core::project {
namespace {

namespace fs = std::filesystem;

// Schedule vars keep two schedules' paths apart, but a --var given to the
// load wins over them, so the paths meet again.
TEST(SchedulePaths, VarOverridesWinOverScheduleVars) {
  const fs::path root = fs::path(QEL_BINARY_DIR) / "schedule_paths_overrides";
  // The build directory outlives a test run, so files left by an earlier one would be loaded as
  // part of this project.
  fs::remove_all(root);
  fs::create_directories(root / "reports/r");
  std::ofstream(root / "qel_project.yml") << "name: overrides\n";
  std::ofstream(root / "reports/r/q.sql") << "select 1\n";
  std::ofstream(root / "reports/r/r.yml")
      << "name: r\nqueries: [q]\noutput: {destination: {profile: local, path: \"out/{{ var('kind') }}.csv\"}}\n";
  std::ofstream(root / "schedules.yml") << "- {name: a, report: r, cron: '@daily', vars: {kind: x}}\n"
                                           "- {name: b, report: r, cron: '@daily', vars: {kind: y}}\n";
  // Only clash messages are kept, so other diagnostics of the load can't upset the comparison.
  auto clashes = [&](std::map<std::string, std::string> vars) {
    LoadOptions options;
    options.profiles_dir = root;
    options.vars = std::move(vars);
    std::vector<std::string> out;
    for (const auto& d : load(root, options).diagnostics.items)
      if (d.code == "schedule-path-clash") out.push_back(d.message);
    return out;
  };
  // Without an override `a` delivers to `out/x.csv` and `b` to `out/y.csv`, so no pair clashes.
  EXPECT_EQ(clashes({}), std::vector<std::string>{});
  EXPECT_EQ(clashes({{"kind", "z"}}),
            std::vector<std::string>{"schedules `a` and `b` both run report `r` and deliver to `out/z.csv`; the "
                                     "second overwrites the first \u2014 put a schedule var or `run.schedule` in the "
                                     "path"});
}

}  // namespace
}  // namespace qel_core::project
