/*
 * Checks the planned destinations against a fixture project and the summary line against a table
 * of cases. The plan tests compare JSON, so the nulls of an unresolved destination are checked
 * along with its filled members. The summary cases need no project: they feed in made-up results,
 * files and delivery records and expect the exact line.
 */
#include "qel-core/run/plans.h"

#include <gtest/gtest.h>

#include "qel-core/run/tests/output_fixture.h"

namespace qel_core::run {
namespace {

using testing::TempDir;

TEST(PlannedDestinations, ResolveAsDeliveryWould) {
  TempDir dir;
  const auto project = testing::output_project(dir);
  // `drop` and `local` resolve, while `dorp`, a misspelling of `drop`, stands for a profile that
  // isn't declared. It still gets an entry, so the plan keeps one per destination.
  const std::vector<RenderedDest> dests = {
      {"drop", Json::object(), "out/a.csv"}, {"local", Json::object(), std::nullopt}, {"dorp", Json::object(), "x"}};
  // With no target given as the second member, `drop` resolves to `dev`, whereas `local` takes the
  // name `warehouse-dev` passed as the third.
  const Delivery dev{project, std::nullopt, "warehouse-dev", dir.path()};
  const auto planned = planned_destinations(dev, dests);
  ASSERT_EQ(planned.size(), 3u);
  EXPECT_EQ(to_json(planned[0]),
            (Json{{"profile", "drop"}, {"kind", "testdest"}, {"target", "dev"}, {"path", "out/a.csv"}, {"delivers", true}}));
  EXPECT_EQ(to_json(planned[1]),
            (Json{{"profile", "local"}, {"kind", "local"}, {"target", "warehouse-dev"}, {"path", nullptr},
                  {"delivers", true}}));
  EXPECT_EQ(to_json(planned[2]),
            (Json{{"profile", "dorp"}, {"kind", nullptr}, {"target", nullptr}, {"path", "x"}, {"delivers", false}}));

  // `drop` is declared but has no `staging` output. The kind is null, yet the target still says
  // `staging`, which sets this case apart from the undeclared `dorp`, where both are null.
  const Delivery staging{project, "staging", "staging", dir.path()};
  EXPECT_EQ(to_json(planned_destinations(staging, dests)[0]),
            (Json{{"profile", "drop"}, {"kind", nullptr}, {"target", "staging"}, {"path", "out/a.csv"},
                  {"delivers", false}}));
}

TEST(SummaryLine, PartsForWhatTheBindingDid) {
  // Makes one result set per row count; the count is the only member that the expected lines
  // depend on.
  const auto made = [](std::vector<std::uint64_t> rows) {
    std::vector<Produced> out;
    for (const auto r : rows) out.push_back(Produced{"q", {}, "q", std::nullopt, nullptr, r, std::nullopt});
    return out;
  };
  const Outputs one_file = {{"/p/target/run/r/default/sales.csv", "/p/a/sales.csv"}};
  const Outputs two_files = {{"/p/run/s_a.csv", std::nullopt}, {"/p/run/s_b.csv", std::nullopt}};
  const std::vector<Json> two_delivered = {Json{{"profile", "a"}, {"status", "delivered"}, {"location", "/p/a/sales.csv"}},
                                           Json{{"profile", "b"}, {"status", "delivered"}, {"location", "s3://b"}}};
  // Without a location, the record leaves room for the note.
  const std::vector<Json> skipped = {Json{{"profile", "a"}, {"status", "skipped"}}};
  const std::optional<std::string> note = "destination profile `a` has no `x` target: not delivered, output stays in target/";
  const std::optional<std::string> none;
  struct Case {
    std::vector<Produced> produced;
    Outputs outputs;
    std::vector<Json> deliveries;
    std::optional<std::string> note;
    bool preview, declares;
    std::string line;
  };
  // Beyond the plain lines, the cases cover the singular "1 row" and the plural "0 rows", a note
  // hidden by a preview, a note hidden because no destination is declared, a note standing alone,
  // and a binding with nothing to tell, whose line is empty.
  const std::vector<Case> cases = {
      {made({1}), one_file, two_delivered, none, false, true, "1 result set, 1 row → sales.csv → /p/a/sales.csv, s3://b"},
      {made({1234000, 567}), two_files, {}, none, false, false, "2 result sets, 1,234,567 rows → s_a.csv, s_b.csv"},
      {made({0}), two_files, skipped, note, false, true,
       "1 result set, 0 rows → s_a.csv, s_b.csv (" + *note + ")"},
      {made({5}), two_files, {}, std::string("preview: not delivered"), true, true, "1 result set, 5 rows → s_a.csv, s_b.csv"},
      {made({5}), two_files, {}, std::string("no destination declared; output stays in target/"), false, false,
       "1 result set, 5 rows → s_a.csv, s_b.csv"},
      {{}, {}, skipped, note, false, true, "(" + *note + ")"},
      {{}, {}, {}, none, false, true, ""},
  };
  for (const auto& c : cases) {
    // Summary holds references to the first four values; they bind to members of `c`, which
    // outlives the call.
    EXPECT_EQ(summary_line({c.produced, c.outputs, c.deliveries, c.note, c.preview, c.declares}), c.line);
  }
}

}  // namespace
}  // namespace qel_core::run
