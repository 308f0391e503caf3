/*
 * Drives `deliver` against a temporary project and checks what it leaves behind: files on disk,
 * progress events, one JSON record per destination, the note and the first location kept for an
 * output file. The `Deliver` fixture holds the arguments that `deliver` fills, so a test first
 * writes output files, then calls `run` with destinations, then reads the members. Those members
 * keep their contents between calls to `run`, so a test that runs twice clears what it wants to
 * look at again. The last two tests call `delivery_groups` and `render_destinations` directly,
 * without the fixture.
 */
#include "qel-core/run/delivery.h"

#include <gtest/gtest.h>

#include "qel-core/run/tests/output_fixture.h"
#include "qel-core/run/tests/recording_ui.h"

namespace qel_core::run {
namespace {

namespace fs = std::filesystem;
using qel_protocol::msg::DeliveryFile;
using testing::RecordingUi;
using testing::TempDir;

class Deliver : public ::testing::Test {
 protected:
  Deliver() : project_(testing::output_project(dir_)) {}

  /// Output files with these names in the run directory.
  void write_outputs(const std::vector<std::string>& names) {
    // Outputs start without a location, as they do before a delivery; entries are appended, so
    // their order is the order of `names`.
    for (const auto& name : names) {
      dir_.write(run_dir_ / name, "content of " + name);
      outputs_.emplace_back(run_dir_ / name, std::nullopt);
    }
  }
  std::optional<std::string> run(const std::vector<RenderedDest>& dests, std::optional<std::string> target = {}) {
    // The source target is fixed to `dev`; leaving `target` out stands for a run without
    // `--target`.
    Delivery delivery{project_, std::move(target), "dev", run_dir_};
    return deliver(delivery, dests, outputs_, deliveries_, note_, ui_);
  }
  std::string dropped() const { return (dir_.path() / "dropped").string(); }

  // `dir_` must stay declared before `project_` and `run_dir_`: members are initialised in
  // declaration order, and both are built from it.
  TempDir dir_;
  project::Project project_;
  fs::path run_dir_ = dir_.path() / "target/run/sales/default";
  RecordingUi ui_;
  Outputs outputs_;
  std::vector<Json> deliveries_;
  std::optional<std::string> note_;
};

TEST_F(Deliver, TheBuiltInLocalCopyPlacesEachFileBesideTheDestinationPath) {
  // With two files only the directory of `exports/report.csv` is used, and the files keep their
  // own names there. A single file takes the destination path itself, as `y.csv` and `kept/x.csv`
  // show in later tests.
  write_outputs({"stem_a.csv", "stem_b.csv"});
  dir_.write("exports/stem_a.csv", "old");
  ASSERT_EQ(run({{"local", Json::object(), "exports/report.csv"}}), std::nullopt);
  EXPECT_EQ(dir_.read("exports/stem_a.csv"), "content of stem_a.csv");  // replaced
  EXPECT_EQ(dir_.read("exports/stem_b.csv"), "content of stem_b.csv");
  const std::string a = (dir_.path() / "exports/stem_a.csv").string();
  const std::string b = (dir_.path() / "exports/stem_b.csv").string();
  EXPECT_EQ(ui_.events, (std::vector<std::string>{"step Delivered " + a, "step Delivered " + b}));
  // Both files share one record with their locations joined by a comma, while the outputs below
  // hold one location apiece.
  EXPECT_EQ(Json(deliveries_), Json::parse(Json::array({Json{{"profile", "local"},
                                                             {"type", "local"},
                                                             {"status", "delivered"},
                                                             {"location", a + ", " + b}}})
                                              .dump()));
  EXPECT_EQ(outputs_[0].second, a);
  EXPECT_EQ(outputs_[1].second, b);
  EXPECT_EQ(note_, std::nullopt);
}

TEST_F(Deliver, NoDestinationKeepsTheOutput) {
  write_outputs({"a.csv"});
  ASSERT_EQ(run({}), std::nullopt);
  EXPECT_EQ(note_, "no destination declared; output stays in target/");
  // The event names the run directory relative to the project, and is a plain step; a skipped
  // destination gives the important form, `step!`.
  EXPECT_EQ(ui_.events,
            (std::vector<std::string>{"step Kept no destination declared: output stays in target/run/sales/default"}));
  EXPECT_TRUE(deliveries_.empty());
}

TEST_F(Deliver, ADestinationSkippedForItsTargetIsAnImportantKeptStepAndTheNote) {
  write_outputs({"a.csv"});
  // Neither `drop` nor `shelf` has a `staging` target, so nothing is delivered and this is still
  // no error.
  ASSERT_EQ(run({{"drop", Json::object(), "x.csv"}, {"shelf", Json::object(), "y.csv"}}, "staging"), std::nullopt);
  const std::string drop = "destination profile `drop` has no `staging` target: not delivered, output stays in target/";
  const std::string shelf =
      "destination profile `shelf` has no `staging` target: not delivered, output stays in target/";
  EXPECT_EQ(ui_.events, (std::vector<std::string>{"step! Kept " + drop, "step! Kept " + shelf}));
  EXPECT_EQ(note_, drop + "; " + shelf);
  EXPECT_EQ(deliveries_[0], (Json{{"profile", "drop"}, {"type", "testdest"}, {"status", "skipped"}}));
  // A skipped record still has the type its profile declares; only an undeclared profile gives a
  // null type.
  EXPECT_EQ(deliveries_[1]["type"], "local");
  EXPECT_FALSE(fs::exists(dir_.path() / "y.csv"));

  // Once a file went somewhere, a skip leaves no note, but still its step.
  deliveries_.clear();
  // The first run left its note here, so without the reset the check below couldn't tell a new
  // note from the old one.
  note_.reset();
  ui_.events.clear();
  // The built-in `local` isn't declared, so it has no target to lack and delivers under `staging`
  // as well.
  ASSERT_EQ(run({{"drop", Json::object(), "x.csv"}, {"local", Json::object(), "y.csv"}}, "staging"), std::nullopt);
  EXPECT_EQ(note_, std::nullopt);
  EXPECT_EQ(ui_.events.front(), "step! Kept " + drop);
  EXPECT_EQ(dir_.read("y.csv"), "content of a.csv");
}

TEST_F(Deliver, FailuresEndOnlyTheirDestinationAndCombine) {
  write_outputs({"a.csv"});
  // With a single destination the error stands as it is; the count prefix appears in the run with
  // five.
  EXPECT_EQ(run({{"dorp", Json::object(), "x.csv"}}), "destination profile `dorp` isn't in profiles.yml");
  EXPECT_EQ(deliveries_.back(), (Json{{"profile", "dorp"},
                                      {"type", nullptr},
                                      {"status", "failed"},
                                      {"error", "destination profile `dorp` isn't in profiles.yml"}}));

  deliveries_.clear();
  // Four different failures in declaration order: an undeclared profile, an option given to a
  // local copy, an error reported by the plugin, and a local copy without a path. The fifth
  // destination succeeds, hence 4 of 5, and the messages are joined in the same order.
  EXPECT_EQ(run({{"dorp", Json::object(), "x.csv"},
                 {"local", Json{{"pth", "x"}}, "x.csv"},
                 {"drop", Json{{"fail", "quota"}}, "x.csv"},
                 {"local", Json::object(), std::nullopt},
                 {"shelf", Json::object(), "kept/x.csv"}}),
            "4 of 5 destinations failed: destination profile `dorp` isn't in profiles.yml; the local destination "
            "takes no options, but `local` has `pth`; check the key's spelling; delivery through `testdest` failed: "
            "quota; the output is still in target/; the local destination needs "
            "`output.destination.path`");
  EXPECT_EQ(dir_.read("kept/x.csv"), "content of a.csv");  // the others were still served
  EXPECT_EQ(deliveries_.back()["status"], "delivered");
  EXPECT_EQ(deliveries_[2]["type"], "testdest");
}

TEST_F(Deliver, APluginTakesEveryFileAtOnceWithMultiFile) {
  write_outputs({"s_a.csv", "s_b.csv", "s_c.csv"});
  // The prefix goes in front of the rendered path's directory: `p-` and `out/report.csv` put
  // `s_a.csv` at `p-out/s_a.csv` below the plugin's folder.
  ASSERT_EQ(run({{"drop", Json{{"prefix", "p-"}}, "out/report.csv"}, {"local", Json::object(), "copy/r.csv"}}, "prod"),
            std::nullopt);
  for (const char* name : {"s_a.csv", "s_b.csv", "s_c.csv"})
    EXPECT_EQ(dir_.read(fmt::format("dropped/p-out/{}", name)), fmt::format("content of {}", name));
  const std::string location = fmt::format("testdest:{} (3 files)", dropped());
  // Three files give one step and one record with a file count, which shows that they went out in
  // a single request.
  EXPECT_EQ(ui_.events.front(), "step Delivered " + location);
  EXPECT_EQ(deliveries_[0], (Json{{"profile", "drop"}, {"type", "testdest"}, {"status", "delivered"},
                                  {"location", location}}));
  // The first destination's location stays each file's first one.
  for (const auto& [path, first] : outputs_) EXPECT_EQ(first, location);
  EXPECT_EQ(dir_.read("copy/s_b.csv"), "content of s_b.csv");
}

TEST(DeliveryGroups, OneRequestForAllFilesOnlyWithMultiFile) {
  // The middle file has no second value, which must pass through grouping unchanged.
  const std::vector<DeliveryFile> files = {{"a", "x/a"}, {"b", std::nullopt}, {"c", "x/c"}};
  EXPECT_EQ(delivery_groups(files, true), (std::vector<std::vector<DeliveryFile>>{files}));
  EXPECT_EQ(delivery_groups(files, false),
            (std::vector<std::vector<DeliveryFile>>{{files[0]}, {files[1]}, {files[2]}}));
  // A lone file makes the same single group as it would without `multi_file`.
  EXPECT_EQ(delivery_groups({files[0]}, true), (std::vector<std::vector<DeliveryFile>>{{files[0]}}));
}

TEST(RenderDestinations, RendersPathsAndEveryOptionString) {
  project::Output output;
  output.destinations = {{"drop", "exports/{{ day }}.csv", Json{{"prefix", "{{ day }}-"}, {"list", {"{{ day }}", 3}}}},
                         {"local", std::nullopt, Json::object()}};
  // Replaces the day marker and fails on the bad one, quoting the name it was given, so the
  // expected errors also prove that the report's file name reaches the renderer.
  testing::FunctionTemplates render([](const std::string& name, const std::string& text) -> result::Result<std::string> {
    if (text.find("{{ bad }}") != std::string::npos) return result::fail("{}:1: undefined `bad`", name);
    std::string out = text;
    // The search restarts at the beginning after a replacement; it ends because the date doesn't
    // contain the marker, whose length is the 9 below.
    for (auto at = out.find("{{ day }}"); at != std::string::npos; at = out.find("{{ day }}"))
      out.replace(at, 9, "2024-01-31");
    return out;
  });
  auto dests = render_destinations(output, "reports/sales.yml", render);
  ASSERT_TRUE(dests);
  ASSERT_EQ(dests->size(), 2u);
  EXPECT_EQ((*dests)[0].path, "exports/2024-01-31.csv");
  // Strings inside a nested array are rendered too, while the number 3 keeps its value and type.
  EXPECT_EQ((*dests)[0].options, (Json{{"prefix", "2024-01-31-"}, {"list", {"2024-01-31", 3}}}));
  EXPECT_EQ((*dests)[1].path, std::nullopt);

  output.destinations[1].path = "{{ bad }}";
  EXPECT_EQ(render_destinations(output, "reports/sales.yml", render).error().message,
            "output path: reports/sales.yml:1: undefined `bad`");
  // The bad path has to go first, or its error could hide the one from the options. The bad text
  // sits under `deep`, yet the message names the top-level option `to`.
  output.destinations[1].path.reset();
  output.destinations[1].options = Json{{"to", {{"deep", "{{ bad }}"}}}};
  EXPECT_EQ(render_destinations(output, "reports/sales.yml", render).error().message,
            "destination `local` option `to`: reports/sales.yml:1: undefined `bad`");
}

}  // namespace
}  // namespace qel_core::run
