/*
 * Runs `check` on projects built in memory against plugin executables and compares the diagnostics
 * that come out. `OptionCheck` roots a project in a temporary folder; a test adds plugins,
 * profiles and reports to it, and `run` returns the result flattened to `Seen` values.
 * `ScriptedPlugin` adds a plugin steered through environment variables that records the requests
 * it gets, so tests can also check what was sent and that the process was closed. Several
 * expectations depend on option sets being handled in the order of their JSON text.
 */
#include "qel-core/options.h"

#include <gtest/gtest.h>

#include "qel-core/run/tests/fixture.h"

namespace qel_core::options {
namespace {

using project::Json;
using qel_protocol::Kind;
using run::testing::TempDir;
using run::testing::test_plugin;

// A diagnostic reduced to what most tests compare. It has no line number, so tests about lines
// must look at the diagnostics themselves.
struct Seen {
  std::string code;
  std::string message;
  std::string file;
  bool error;
  friend bool operator==(const Seen&, const Seen&) = default;
  // Lets a failed expectation print readable text instead of raw bytes.
  friend std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << (s.error ? "error " : "warning ") << s.code << " [" << s.file << "] " << s.message;
  }
};

// A diagnostic without a file gets an empty `file`, and any severity other than Error gives
// `error` false.
std::vector<Seen> seen(const diag::Diagnostics& diags) {
  std::vector<Seen> out;
  for (const auto& d : diags.items)
    out.push_back({std::string(d.code), d.message, d.file ? d.file->string() : "",
                   d.severity == diag::Severity::Error});
  return out;
}

// The file follows from the name, so `a` is reported at `reports/a.yml`. Nothing is written there:
// `check` only passes the path on.
project::Report report(std::string name, std::vector<project::Binding> bindings) {
  project::Report r;
  // Copied rather than moved, because the next line still needs `name`.
  r.name = name;
  r.file = "reports/" + name + ".yml";
  r.bindings = std::move(bindings);
  return r;
}

// Leaves `profile` unset, so no source is checked unless a test sets it.
project::Binding binding(std::optional<std::string> set, std::string format, Json options,
                         std::vector<project::Destination> destinations = {}) {
  project::Binding b;
  b.set = std::move(set);
  b.output.format = std::move(format);
  b.output.options = std::move(options);
  b.output.destinations = std::move(destinations);
  return b;
}

// `path` may be absolute, like the built test plugins, or relative to the project root, like
// `bin/qel-format-gone`.
project::PluginRequirement local_plugin(Kind kind, std::string name, std::string path) {
  project::PluginRequirement p;
  p.kind = kind;
  p.name = std::move(name);
  p.source.where = project::PluginSource::Local{std::move(path)};
  return p;
}

// Declares `testformat` for every test, since undeclared plugins are skipped without a diagnostic.
class OptionCheck : public ::testing::Test {
 protected:
  OptionCheck() {
    project_.root = dir_.path();
    project_.plugins.push_back(
        local_plugin(Kind::Format, "testformat", test_plugin("qel-format-testformat").string()));
  }
  // Starts with empty diagnostics on each call, so a test can run the same project again with
  // another target or leniency. Changes to `project_` carry over.
  std::vector<Seen> run(bool lenient = false, std::optional<std::string> target = std::nullopt) {
    diag::Diagnostics diags;
    check(project_, target, lenient, diags);
    return seen(diags);
  }

  TempDir dir_;
  project::Project project_;
};

// A key the source plugin doesn't declare would be ignored for its default
// (`hots` runs against localhost): a warning at its line in profiles.yml.
TEST_F(OptionCheck, ConnectionSettingsAgainstTheDeclaredFields) {
  dir_.write("profiles.yml",
             "sources:\n"
             "  wh:\n"
             "    target: dev\n"
             "    targets:\n"
             "      dev:\n"
             "        type: testsource\n"
             "        hots: db.internal\n"
             "        port: 5433\n"
             "      prod:\n"
             "        type: testsource\n"
             "        host: db\n"
             "        pasword: x\n"
             "  unused:\n"
             "    target: dev\n"
             "    targets: {dev: {type: testsource, hots: y}}\n");
  diag::Diagnostics load_diags;
  project_.profiles = profiles::Profiles::load(dir_.path(), "the project directory", load_diags);
  ASSERT_FALSE(load_diags.has_errors());
  project_.plugins.push_back(
      local_plugin(Kind::Source, "testsource", test_plugin("qel-source-testsource").string()));
  auto uses_wh = binding(std::nullopt, "testformat", Json::object());
  // This link alone makes `wh` a used source; both of its targets are then compared, although
  // `dev` is the one selected.
  uses_wh.profile = "wh";
  project_.reports.push_back(report("a", {uses_wh}));
  diag::Diagnostics diags;
  // Called directly rather than through `run`, because the line numbers are needed and `Seen`
  // drops them.
  check(project_, std::nullopt, false, diags);
  std::vector<std::string> got;
  for (const auto& d : diags.items) got.push_back(diag::to_text(d));
  const auto path = project_.profiles.path;
  EXPECT_EQ(got, (std::vector<std::string>{
                     "warning[unknown-connection-setting]: " + path +
                         ":7: source profile `wh`, target `dev`: `hots` isn't a connection setting of the "
                         "`testsource` source, which ignores it; known settings: host, password, port",
                     "warning[unknown-connection-setting]: " + path +
                         ":12: source profile `wh`, target `prod`: `pasword` isn't a connection setting of the "
                         "`testsource` source, which ignores it; known settings: host, password, port"}));
}

// Three distinct sets are in play: the rejected one with two uses, the project-wide width, and the
// empty one of Set `us`, which brings no complaint. That makes three errors.
TEST_F(OptionCheck, OneAnswerPerOptionSetReportedAtEveryUse) {
  const Json reject = {{"reject", "bad width"}};
  project_.format_options["testformat"] = Json{{"width", 11}};
  project_.reports.push_back(report("a", {binding(std::nullopt, "testformat", reject)}));
  project_.reports.push_back(report("b", {binding("eu", "testformat", reject), binding("us", "testformat", Json::object())}));
  auto got = run();
  ASSERT_EQ(got.size(), 3u) << ::testing::PrintToString(got);
  // Option sets go in text order: {"reject":...} before {"width":...}.
  EXPECT_EQ(got[0], (Seen{"invalid-output-option", "report `a`: bad width", "reports/a.yml", true}));
  // Within one set the uses keep the order in which `gather` met them, so report `a` precedes
  // report `b`.
  EXPECT_EQ(got[1], (Seen{"invalid-output-option", "report `b`, Set `eu`: bad width", "reports/b.yml", true}));
  EXPECT_EQ(got[2].file, "qel_project.yml");
  // `rfind` with position 0 tests for a prefix; the rest of the message is the plugin's own
  // wording and isn't fixed here.
  EXPECT_EQ(got[2].message.rfind("`format_options.testformat`: ", 0), 0u) << got[2].message;
}

// A misspelt output key reaches the format as an option it doesn't know:
// the message names the output's own keys too.
TEST_F(OptionCheck, AnUnknownOutputOptionListsTheOutputKeys) {
  // Report `a` has the misspelt key, while report `b` has a known key with a rejected value and
  // must not get the list of output keys.
  project_.reports.push_back(report("a", {binding(std::nullopt, "testformat", Json{{"destnation", "x"}})}));
  project_.reports.push_back(report("b", {binding(std::nullopt, "testformat", Json{{"reject", "bad"}})}));
  EXPECT_EQ(run(), (std::vector<Seen>{
                       {"invalid-output-option",
                        "report `a`: unknown option `destnation` for format `testformat`; expected one of read, "
                        "cells, fail, warn, reject, report, delimiter, width; the output itself takes destination, "
                        "extension, format, template",
                        "reports/a.yml", true},
                       {"invalid-output-option", "report `b`: bad", "reports/b.yml", true}}));
}

// Checks that sets are told apart by text and not by content: if they were merged, both reports
// would share one message order, `a` before `b`.
TEST_F(OptionCheck, SameKeysInAnotherOrderAreAnotherSet) {
  project_.reports.push_back(report("a", {binding(std::nullopt, "testformat", Json{{"reject", "x"}, {"cells", true}})}));
  project_.reports.push_back(report("b", {binding(std::nullopt, "testformat", Json{{"cells", true}, {"reject", "x"}})}));
  auto got = run();
  ASSERT_EQ(got.size(), 2u);
  // Sorted by text: {"cells"...} (report b) first.
  EXPECT_EQ(got[0].message, "report `b`: x");
  EXPECT_EQ(got[1].message, "report `a`: x");
}

// No destination profiles are loaded, so `local` means the built-in one.
TEST_F(OptionCheck, TheBuiltInLocalDestinationTakesNoOptions) {
  // `perms` comes first in insertion order though `mode` sorts before it; the message names
  // `perms`, the first key as written.
  project::Destination with_options{"local", std::nullopt, Json{{"perms", 1}, {"mode", 2}}};
  // An empty set of its own, which must add no second diagnostic.
  project::Destination plain{"local", std::nullopt, Json::object()};
  project_.reports.push_back(report("a", {binding(std::nullopt, "testformat", Json::object(), {with_options, plain})}));
  auto got = run();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (Seen{"invalid-destination-option",
                          "report `a`: destination `local`: the local destination takes no options, but got `perms`; "
                          "check the key's spelling",
                          "reports/a.yml", true}));
}

TEST_F(OptionCheck, DestinationsCheckTheirOwnOptionsAgainstTheTargetsPlugin) {
  project_.plugins.push_back(
      local_plugin(Kind::Destination, "testdest", test_plugin("qel-destination-testdest").string()));
  diag::Diagnostics ignored;
  dir_.write("profiles.yml",
             "destinations:\n  share:\n    target: prod\n    targets:\n      prod:\n        type: testdest\n"
             "        root: /tmp\n      copy:\n        type: local\n");
  project_.profiles = profiles::Profiles::load(dir_.path(), "the project directory", ignored);
  // `testdest` rejects this value, which shows that the options reached the plugin behind the
  // profile's default target, `prod`.
  project::Destination share{"share", std::nullopt, Json{{"prefix", 3}}};
  project_.reports.push_back(report("a", {binding(std::nullopt, "testformat", Json::object(), {share})}));
  auto got = run();
  ASSERT_EQ(got.size(), 1u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0].code, "invalid-destination-option");
  EXPECT_EQ(got[0].message.rfind("report `a`: destination `share`: ", 0), 0u) << got[0].message;
  // A target of type local is the built-in copy; a missing target skips the destination.
  EXPECT_EQ(run(false, "copy").size(), 1u);
  // The same profile now resolves to type `local`, so the message comes from the built-in rule,
  // yet it still names the profile `share`.
  EXPECT_EQ(run(false, "copy")[0].message,
            "report `a`: destination `share`: the local destination takes no options, but got `prefix`; check the "
            "key's spelling");
  // The format is still checked, but its empty options raise nothing, so the result is empty.
  EXPECT_TRUE(run(false, "nowhere").empty());
}

// `gone` is declared but has no file, and `undeclared` isn't declared at all; only the first may
// be reported, and only once for its two option sets.
TEST_F(OptionCheck, MissingAndUndeclaredPlugins) {
  project_.plugins.push_back(local_plugin(Kind::Format, "gone", "bin/qel-format-gone"));
  project_.reports.push_back(report("a", {binding(std::nullopt, "gone", Json{{"z", 1}})}));
  project_.reports.push_back(report("b", {binding(std::nullopt, "gone", Json{{"a", 1}})}));
  project_.reports.push_back(report("c", {binding(std::nullopt, "undeclared", Json{{"a", 1}})}));
  // Assembled at run time because the temporary folder's name differs between runs.
  const std::string why = fmt::format("the format plugin `gone` is declared `local: bin/qel-format-gone`, but there's no "
                                      "file at {}",
                                      (dir_.path() / "bin/qel-format-gone").string());
  auto strict = run();
  ASSERT_EQ(strict.size(), 1u);
  // Report `b` is named although `a` comes first in the project: `{"a":1}` sorts before `{"z":1}`.
  EXPECT_EQ(strict[0], (Seen{"plugin-not-found", "report `b`: format `gone` has no plugin to check it against: " + why,
                             "reports/b.yml", true}));
  // Same project and same cause; leniency changes the code, the wording and the severity.
  auto lenient = run(true);
  ASSERT_EQ(lenient.size(), 1u);
  EXPECT_EQ(lenient[0], (Seen{"options-unchecked", "report `b`: format `gone`'s options weren't checked: " + why,
                              "reports/b.yml", false}));
}

TEST_F(OptionCheck, APluginThatDoesNotStartLeavesItsOptionsUnchecked) {
  // The script exits before it can answer anything, so the lookup succeeds and the start fails.
  dir_.write("bin/qel-format-broken", "#!/bin/sh\nexit 3\n");
  std::filesystem::permissions(dir_.path() / "bin/qel-format-broken", std::filesystem::perms::owner_all);
  project_.plugins.push_back(local_plugin(Kind::Format, "broken", "bin/qel-format-broken"));
  // Even an empty option set leads to the warning, because the plugin is started before its sets
  // are looked at.
  project_.reports.push_back(report("a", {binding(std::nullopt, "broken", Json::object())}));
  auto got = run();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, "options-unchecked");
  EXPECT_FALSE(got[0].error);
  EXPECT_EQ(got[0].message.rfind("can't check the options of format `broken`: ", 0), 0u) << got[0].message;
  // Empty because a start failure isn't tied to a single report.
  EXPECT_EQ(got[0].file, "");
}

// `FAKE_RECORD` names the file the plugin writes its requests to; the other variables are set by
// the tests that need them.
class ScriptedPlugin : public OptionCheck {
 protected:
  ScriptedPlugin() {
    project_.plugins.push_back(local_plugin(
        Kind::Format, "scripted", (std::filesystem::path(QEL_SOURCE_DIR) / "qel-core/run/tests/qel-format-scripted").string()));
    ::setenv("FAKE_RECORD", (dir_.path() / "record").c_str(), 1);
  }
  ~ScriptedPlugin() override {
    // The environment belongs to the whole process, so a leftover variable would change how the
    // plugin behaves in the next test.
    for (const char* name : {"FAKE_RECORD", "FAKE_ANSWERS", "FAKE_CAPABILITIES"}) ::unsetenv(name);
  }
  // Set number i goes into report `r{i}`, so the expected messages can be traced back to the
  // position in the list.
  void use(std::vector<Json> option_sets) {
    for (std::size_t i = 0; i < option_sets.size(); ++i)
      project_.reports.push_back(report(fmt::format("r{}", i), {binding(std::nullopt, "scripted", option_sets[i])}));
  }
};

TEST_F(ScriptedPlugin, AFailedValidateEndsThatPluginsChecksAndStillClosesIt) {
  ::setenv("FAKE_CAPABILITIES", "validate", 1);
  ::setenv("FAKE_ANSWERS", R"([["bad a"], "the plugin broke", ["never sent"]])", 1);
  // The sets sort as a, b, c, matching the order of the scripted answers: a problem list, then a
  // failure, then one that must never be requested.
  use({Json{{"a", 1}}, Json{{"b", 1}}, Json{{"c", 1}}});
  auto got = run();
  ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], (Seen{"invalid-output-option", "report `r0`: bad a", "reports/r0.yml", true}));
  EXPECT_EQ(got[1], (Seen{"options-unchecked", "format `scripted` failed to check its options: the plugin broke", "",
                          false}));
  // The record proves both halves of the test: no request for `c` after the failure on `b`, and a
  // `close` all the same.
  EXPECT_EQ(dir_.read("record"), "hello\nvalidate {\"a\": 1}\nvalidate {\"b\": 1}\nclose\n");
}

// `FAKE_CAPABILITIES` stays unset, so the plugin doesn't offer `validate`. One warning covers the
// plugin, caused by the set that isn't empty.
TEST_F(ScriptedPlugin, APluginThatPredatesOptionChecks) {
  use({Json::object(), Json{{"a", 1}}});
  auto got = run();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (Seen{"options-unchecked",
                          "format `scripted` 0.0.9 predates option checks, so its options weren't checked; run `qel "
                          "plugin update format/scripted`",
                          "", false}));
  // Only empty option sets: nothing to say; the plugin is still started and closed.
  project_.reports.pop_back();
  EXPECT_TRUE(run().empty());
  // The record grows across both runs, hence two hello and close pairs, and neither run sent a
  // `validate`.
  EXPECT_EQ(dir_.read("record"), "hello\nclose\nhello\nclose\n");
}

}  // namespace
}  // namespace qel_core::options
