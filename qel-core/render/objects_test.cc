/*
 * Checks `run` and `target` through a full renderer, where errors carry the path and line, and
 * query results through a bare `jinja::Environment`, where the object's own error can be
 * inspected. Tables of template and expected text cover the plain cases. The target tests reuse
 * one renderer over several renders and then count the calls to the fake, which proves that a
 * connection, or its failure, is resolved once.
 */
#include "qel-core/render/objects.h"

#include <gtest/gtest.h>

#include "qel-core/render/test_support.h"

namespace qel_core::render {
namespace {

using testing::FakeConnections;
using testing::make;
using testing::project_setup;
using testing::render;

TEST(RunObject, AttributesAndDateFormat) {
  RenderSetup s = project_setup();
  // Has to be set before the setup is moved into the renderer. The setup has no set by default,
  // which the second renderer below uses to show that `run.set` is then none.
  s.context.set = "north";
  Renderer r = make(std::move(s));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{{ run }}", "{}"},
      {"{{ run.report }} {{ run.target }} {{ run.profile }} {{ run.source_type }} {{ run.set }}",
       "daily prod warehouse postgres north"},
      {"{{ run.schedule is none }} {{ run.timezone }}", "true Europe/Berlin"},
      {"{{ run.date }} {{ run.date.add(days=1) }}", "2024-01-31 2024-02-01"},
      {"{{ run.now.date }}", "2024-02-01"},  // 23:00 UTC is past midnight in Berlin
      {"{{ run['report'] }}", "daily"},
      {"{{ run.date_format('%Y%m%d') }} {{ run.date_format('%d', 'x') }}", "20240131 31"},
      {"{{ run.date_format('%H') }}", "error: reports/q.sql:1: invalid date format `%H`"},
      {"{{ run.date_format() }}", "error: reports/q.sql:1: `run.date_format()` takes a strftime format string"},
      {"{{ run.date_format(5) }}", "error: reports/q.sql:1: `run.date_format()` takes a strftime format string"},
      {"{{ run.nosuch }}", "error: reports/q.sql:1: `run.nosuch` is undefined"},
      {"{{ 'y' if run }}", "y"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(render(r, text), expected) << text;
  std::string other = render(r, "{{ run.other() }}");
  // The full text belongs to the template engine, so only the position prefix and the key phrase
  // are compared.
  EXPECT_EQ(other.rfind("error: reports/q.sql:1: ", 0), 0u) << other;
  EXPECT_NE(other.find("no method named other"), std::string::npos) << other;

  Renderer plain = make(project_setup());
  EXPECT_EQ(render(plain, "{{ run.set is none }}"), "true");
}

TEST(Target, ResolvesOnceAndRefusesSecrets) {
  RenderSetup s = project_setup();
  auto conns = std::make_shared<FakeConnections>();
  s.connections = conns;
  Renderer r = make(std::move(s));
  // `target.port + 1` gives 5433, so the port reaches the template as a number and not as text.
  EXPECT_EQ(render(r,
                   "{{ target }} {{ target.name }} {{ target.type }} {{ target.profile }} {{ target.host }}:"
                   "{{ target.port + 1 }}"),
            "prod prod postgres warehouse db.local:5433");
  EXPECT_EQ(render(r, "{{ target.password }}"),
            "error: reports/q.sql:1: `password` of profile `warehouse` holds a secret, so templates can't read it (it "
            "would end up in compiled SQL and logs)");
  // An unknown name is an error that lists the readable fields, and `password` isn't among them.
  // An integer key, tried below, is merely undefined.
  EXPECT_EQ(
      render(r, "{{ target.user }}"),
      "error: reports/q.sql:1: profile `warehouse` (target `prod`) has no field `user`; it has: host, port, name");
  EXPECT_EQ(render(r, "{{ 'y' if target }}{{ target[1] is defined }}"), "yfalse");
  // Every render above used the target, several times in the first one, yet the source was asked
  // once.
  EXPECT_EQ(conns->source_calls, 1);
}

TEST(Target, ResolutionErrorsAreKeptForTheRenderersLife) {
  RenderSetup s = project_setup();
  auto conns = std::make_shared<FakeConnections>();
  // The failure must be in place before the first render, since the outcome of the first use is
  // kept.
  conns->src = result::fail("no source profile resolves for this Binding");
  s.connections = conns;
  Renderer r = make(std::move(s));
  EXPECT_EQ(render(r, "{{ target.host }}"),
            "error: reports/q.sql:1: `target`: no source profile resolves for this Binding");
  // Printing can't report the cause and gives the engine's general write error. The render after
  // it shows that the cause is still stored.
  EXPECT_EQ(render(r, "{{ target }}"), "error: reports/q.sql:1: failed to write output");
  EXPECT_EQ(render(r, "{{ target.host }}"),
            "error: reports/q.sql:1: `target`: no source profile resolves for this Binding");
  EXPECT_EQ(conns->source_calls, 1);
}

// Mixes an integer, text, a float and none, so that printing and column access are checked on
// each.
jinja::Value two_rows() { return jinja::Value(QueryResult::make({"a", "b"}, {{1, "x"}, {2.5, jinja::Value::none()}})); }

TEST(QueryResultObject, ItemsMethodsAndPrinting) {
  jinja::Environment env;
  env.add_global("res", two_rows());
  // Two columns share a name, and both `dup[0].a` and `dup.column('a')` must pick the first one,
  // with value 1.
  env.add_global("dup", jinja::Value(QueryResult::make({"a", "a"}, {{1, 2}})));
  // With no rows the result is false, has length 0 and prints as `[]`, though it still has a
  // column.
  env.add_global("empty", jinja::Value(QueryResult::make({"a"}, {})));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{{ res | length }} {{ res[1].b is none }} {{ res[1].a }} {{ res[2] is defined }}", "2 true 2.5 false"},
      {"{{ res.column('b') }} {{ res.column(1) }} {{ res.columns }} {{ res.rows | length }}",
       "[\"x\", none] [\"x\", none] [\"a\", \"b\"] 2"},
      {"{{ res }}", "[[1, \"x\"], [2.5, none]]"},
      {"{{ res[0] }} {{ res[0][1] }} {{ res[0]['a'] }} {{ res[0].c is defined }} {{ res[0] | list }}",
       "[1, \"x\"] x 1 false [1, \"x\"]"},
      {"{{ dup[0].a }} {{ dup.column('a') }}", "1 [1]"},
      {"{{ 'y' if empty else 'n' }} {{ empty | length }} {{ empty }} {% for r in empty %}r{% endfor %}.", "n 0 [] ."},
  };
  for (const auto& [text, expected] : cases) {
    auto got = env.render_str(text);
    // A failed render is turned into its error text, so a mismatch shows the cause instead of
    // reading a missing value.
    EXPECT_EQ(got ? *got : got.error().to_string(), expected) << text;
  }
  const std::vector<std::pair<std::string, std::string>> errors = {
      {"{{ res.column('c') }}", "no column `c` (columns: a, b)"},
      {"{{ res.column(2) }}", "no column 2"},
      {"{{ res.column() }}", "`column()` takes one column name or index"},
      {"{{ res.column('a', 'b') }}", "`column()` takes one column name or index"},
  };
  for (const auto& [text, expected] : errors) {
    auto got = env.render_str(text);
    ASSERT_FALSE(got) << text;
    // The engine may wrap an object's error in outer ones; `innermost()` gets back to the message
    // that `column()` made.
    EXPECT_EQ(got.error().innermost().message(), expected) << text;
  }
  auto other = env.render_str("{{ res.other() }}");
  ASSERT_FALSE(other);
  // `QueryResult` handles `column` alone and passes other names to the base class, whose error
  // kind is checked here.
  EXPECT_EQ(other.error().innermost().kind(), jinja::ErrorKind::UnknownMethod);
}

}  // namespace
}  // namespace qel_core::render
