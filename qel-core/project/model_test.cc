/*
 * Pins the exact JSON text that to_json gives for a Report, a Binding and a Project, and checks
 * PluginSource keys and Report::binding. The JSON tests fill a value by hand, pass it through dump
 * and compare whole strings, so a moved key, a changed default or a field that starts or stops
 * being left out makes them fail. Two later tests cover the failing path of to_json and the
 * lookups that return a key, a pointer or nothing.
 */
#include "qel-core/project/model.h"

#include <gtest/gtest.h>

namespace qel_core::project {
namespace {

// A failed Result yields its message, so a comparison with the expected JSON prints the
// serializer's error instead of dereferencing a Result that has no value.
std::string dump(const result::Result<Json>& j) { return j ? j->dump() : j.error().message; }

// Unset parts are treated in different ways here: a Binding with no Set still writes `"set":null`,
// an absent profile or template is left out, and empty output options stay as `{}`.
TEST(ModelJson, ReportWithoutSets) {
  Report r;
  r.name = "sales";
  r.file = "reports/sales/sales.yml";
  r.folder = {"sales"};
  r.tags = {"daily"};
  // The first query has true and three empty optionals, and just its name and path are written.
  // The second writes `"tab":false` and `"header":false`, so an explicit false must not be
  // mistaken for an unset value.
  r.queries = {{"head", "reports/sales/head.sql", true, std::nullopt, std::nullopt, std::nullopt},
               {"lines", "reports/sales/lines.sql", false, "Lines", "B2", false}};
  Binding b;
  b.vars = Json{{"z", 1}, {"a", 2}};  // written order kept
  // Report and Binding each serialize their own list, which is why the same two queries stand
  // twice in the expected text.
  b.queries = r.queries;
  b.output.format = "csv";
  r.bindings = {b};
  // The expected JSON has no key for base, so filling it here checks that it stays out of the
  // output.
  r.base = b;
  EXPECT_EQ(dump(to_json(r)),
            R"({"name":"sales","managed":true,"file":"reports/sales/sales.yml","folder":["sales"],)"
            R"("tags":["daily"],"queries":[{"query":"head","path":"reports/sales/head.sql"},)"
            R"({"query":"lines","path":"reports/sales/lines.sql","tab":false,"tab_name":"Lines",)"
            R"("anchor":"B2","header":false}],"has_sets":false,"bindings":[{"set":null,)"
            R"("vars":{"z":1,"a":2},"queries":[{"query":"head","path":"reports/sales/head.sql"},)"
            R"({"query":"lines","path":"reports/sales/lines.sql","tab":false,"tab_name":"Lines",)"
            R"("anchor":"B2","header":false}],"output":{"format":"csv","options":{}}}]})");
}

TEST(ModelJson, BindingAndOutputInFull) {
  Binding b;
  b.set = "monthly";
  b.profile = "warehouse";
  b.output.format = "xlsx";
  b.output.options = Json{{"sheet", "Data"}};
  // The path keeps its `{{ run.date }}` text, so serializing must not render it. The second
  // destination has no path and empty options, and both keys disappear, unlike the options of the
  // output itself.
  b.output.destinations = {{"share", "/out/{{ run.date }}.xlsx", Json{{"mode", "0644"}}},
                           {"local", std::nullopt, Json::object()}};
  TemplateBinding tb;
  tb.sheet = "Summary";
  tb.cell = "B2";
  tb.value = "total";
  b.output.template_ = Template{"templates/t.xlsx", {tb, {"Data", "head", 1, "A1", true,
                                                          std::vector<std::string>{"a", "b"},
                                                          std::nullopt, std::nullopt, "c"}}};
  b.output.extension = "xlsm";
  b.schedules = {"nightly"};
  EXPECT_EQ(dump(to_json(b)),
            R"({"set":"monthly","profile":"warehouse","vars":{},"queries":[],"output":{)"
            R"("format":"xlsx","options":{"sheet":"Data"},"destinations":[{"profile":"share",)"
            R"("path":"/out/{{ run.date }}.xlsx","options":{"mode":"0644"}},{"profile":"local"}],)"
            R"("template":{"file":"templates/t.xlsx","bindings":[{"sheet":"Summary","cell":"B2",)"
            R"("value":"total"},{"sheet":"Data","query":"head","result_index":1,"anchor":"A1",)"
            R"("header":true,"columns":["a","b"],"column":"c"}]},"extension":"xlsm"},)"
            R"("schedules":["nightly"]})");
}

// The first comparison fixes which empty fields are still written, such as vars, reports and sets,
// and which are left out, such as default_profile, schedules and dispatch. 10000 and 200 are
// Project's own defaults, since the test sets neither.
TEST(ModelJson, ProjectOmissionsAndOrder) {
  Project p;
  p.name = "demo";
  EXPECT_EQ(dump(to_json(p)),
            R"({"name":"demo","vars":{},"run_query_max_rows":10000,"reports":[],"sets":{},)"
            R"("plugins":[],"macros":[],"packages":[],"mask_secrets":true,)"
            R"("lookup_inline_max_rows":200})");

  p.default_profile = "wh";
  p.default_set = "monthly";
  p.timezone = "UTC";
  // xlsx goes in before csv, and below weekly before monthly, yet both maps come out sorted by
  // key. Vars behave differently: `b` stays ahead of `a`, as written.
  p.format_options["xlsx"] = Json::object();
  p.format_options["csv"] = Json{{"delimiter", ";"}};
  p.sets["weekly"] = SetDef{std::nullopt, Json::object()};
  p.sets["monthly"] = SetDef{"prod", Json{{"b", 1}, {"a", 2}}};
  p.dispatch["fmt"] = {"demo"};
  p.macros = {"macros/m.sql"};
  p.packages = {{"toolkit", {}, {}}};
  // The default source of postgres produces no `source` key, while the Github one of s3 becomes a
  // nested object.
  p.plugins = {{Kind::Source, "postgres", "*", {"qel_project.yml"}, {}},
               {Kind::Destination, "s3", ">=1.0.0", {"a.yml", "b.yml"},
                {PluginSource::Github{"acme/qel-s3"}}}};
  ScheduleEntry s;
  s.name = "nightly";
  s.report = "sales";
  s.schedule = Json{{"cron", "0 2 * * *"}};
  // file and line are set but do not appear in the expected schedule, which holds name, report and
  // schedule.
  s.file = "schedules.yml";
  s.line = 3;
  p.schedules = {s};
  EXPECT_EQ(dump(to_json(p)),
            R"({"name":"demo","default_profile":"wh","default_set":"monthly","vars":{},)"
            R"("run_query_max_rows":10000,"format_options":{"csv":{"delimiter":";"},"xlsx":{}},)"
            R"("reports":[],"sets":{"monthly":{"profile":"prod","vars":{"b":1,"a":2}},)"
            R"("weekly":{"vars":{}}},"plugins":[{"kind":"source","name":"postgres","version":"*",)"
            R"("declared_in":["qel_project.yml"]},{"kind":"destination","name":"s3",)"
            R"("version":">=1.0.0","declared_in":["a.yml","b.yml"],"source":{"github":)"
            R"("acme/qel-s3"}}],"schedules":[{"name":"nightly","report":"sales","schedule":)"
            R"({"cron":"0 2 * * *"}}],"macros":["macros/m.sql"],"packages":[{"name":"toolkit"}],)"
            R"("mask_secrets":true,"timezone":"UTC","dispatch":{"fmt":["demo"]},)"
            R"("lookup_inline_max_rows":200})");
}

TEST(ModelJson, NonUtf8PathFails) {
  Project p;
  p.name = "demo";
  // The hex escape stops at the dot, so the path holds the single byte 0xFF, which cannot occur in
  // UTF-8. One such path makes the conversion of the whole Project fail.
  p.macros = {std::filesystem::path("macros/\xff.sql")};
  auto j = to_json(p);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().message, "path contains invalid UTF-8 characters");
}

TEST(Model, PluginSourcesAndBindingLookup) {
  EXPECT_EQ(to_json(PluginSource{}).dump(), R"("default")");
  EXPECT_EQ(to_json(PluginSource{PluginSource::Local{"bin/x"}}).dump(), R"({"local":"bin/x"})");
  // A default source has no lock key. The others put their kind before a colon, so equal text
  // under two kinds still gives two different keys.
  EXPECT_EQ(PluginSource{}.lock_key(), std::nullopt);
  EXPECT_EQ(PluginSource{PluginSource::Registry{"https://r/index.json"}}.lock_key(),
            "registry:https://r/index.json");
  EXPECT_EQ(PluginSource{PluginSource::Github{"a/b"}}.lock_key(), "github:a/b");
  EXPECT_EQ(PluginSource{PluginSource::Local{"bin/x"}}.lock_key(), "local:bin/x");

  Report r;
  // Two Bindings share one Set, so comparing addresses shows that the first match is returned. The
  // resize comes before any address is taken, because growing the vector could move its elements.
  r.bindings.resize(3);
  r.bindings[1].set = "monthly";
  r.bindings[2].set = "monthly";
  EXPECT_EQ(r.binding("monthly"), &r.bindings[1]);
  EXPECT_EQ(r.binding("weekly"), nullptr);
  EXPECT_EQ(r.binding(""), nullptr);  // a Binding without a Set never matches
}

}  // namespace
}  // namespace qel_core::project
