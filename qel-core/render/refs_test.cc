/*
 * Checks `ref` and `dispatch` through whole renders: each test adjusts a project fixture, builds a
 * `Renderer` and compares the text it returns. A failed render comes back from the helper as text
 * starting with "error: ", so results and messages are compared the same way. A fake runner stands
 * in for the source; it records the name of each lookup it is asked to load and gives a preset
 * answer, which lets the tests count loads. Tests that render several times on one renderer depend
 * on the state it keeps between calls, namely cached relations, warnings and the `ref` stack.
 */
#include "qel-core/render/refs.h"

#include <gtest/gtest.h>

#include "qel-core/render/test_support.h"

namespace qel_core::render {
namespace {

using testing::FakeRunner;
using testing::make;
using testing::project_setup;
using testing::render;

// The inline form of the `regions` lookup: two rows, with the missing label written as NULL.
const std::string kRegions = "(select * from (values\n  (1, 'A'),\n  (2, NULL)\n) as t(code, label))";

// Repeats the wording of the warning in `ref_lookup`, so the two must be changed together.
std::string cant_load(const std::string& name, int rows) {
  return fmt::format(
      "lookup `{}` has {} rows; this source can't load it into a temp table, so it's inlined in the SQL. Data this "
      "size probably belongs in a table in the database",
      name, rows);
}

// The lookup branch of `ref` returns before the map of .sql files is consulted.
TEST(Ref, ALookupWinsOverAnSqlFileOfTheSameName) {
  Renderer r = make(project_setup());
  EXPECT_EQ(render(r, "select * from {{ ref('regions') }} r\n"), "select * from " + kRegions + " r\n");
}

TEST(Ref, LookupsInlineOrLoadByModeSizeAndRunner) {
  struct Case {
    std::string lookup;
    lookups::LoadMode mode;
    bool runner;
    bool source_loads;
    bool loaded;  // the relation is the loaded one
    std::vector<std::string> warnings;
  };
  using M = lookups::LoadMode;
  // The fields are lookup, mode, runner present, source can load, loaded relation expected,
  // warnings. The row cap is the default of 200.
  const std::vector<Case> cases = {
      {"edge", M::Auto, true, true, false, {}},  // 200 rows: at the cap, inline
      {"big", M::Auto, true, true, true, {}},    // 201 rows: loaded
      {"big", M::Auto, true, false, false, {cant_load("big", 201)}},
      {"big", M::Auto, false, true, false, {}},  // no runner: inline, silently
      {"big", M::Inline, true, true, false, {}},
      {"regions", M::TempTable, true, true, true, {}},
      {"regions", M::TempTable, true, false, false, {cant_load("regions", 2)}},
      {"regions", M::TempTable, false, true, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lookup + " " + std::string(lookups::word(c.mode)) + (c.runner ? " runner" : "") +
                 (c.source_loads ? " loads" : ""));
    RenderSetup s = project_setup();
    s.lookups[c.lookup].load = c.mode;
    auto runner = std::make_shared<FakeRunner>();
    // A successful answer holding no relation: the source can't load, which must lead to inlining
    // with a warning and not to an error.
    if (!c.source_loads) runner->loaded = std::optional<Loaded>();
    if (c.runner) s.runner = runner;
    Renderer r = make(std::move(s));
    std::string once = render(r, "{{ ref('" + c.lookup + "') }}");
    // The fake answers with this same relation name for any lookup, so it marks a loaded result
    // for `regions` too.
    EXPECT_EQ(once == "pg_temp.lk_big", c.loaded) << once;
    EXPECT_EQ(once.rfind("error", 0), std::string::npos) << once;
    // Cached for the binding: same text, no second load, no second warning.
    EXPECT_EQ(render(r, "{{ ref('" + c.lookup + "') }}"), once);
    // Zero in the inline cases, one where the runner was asked, even if it couldn't load.
    EXPECT_LE(runner->loads.size(), 1u);
    // Taken after both renders, so a warning repeated by the second one would show up here.
    EXPECT_EQ(r.take_warnings(), c.warnings);
  }
}

// The loaded relation is a temporary table of the binding's session: it is
// asked for once per binding, however many queries refer to it, so the run
// engine must keep that session for the whole binding.
TEST(Ref, ALoadedLookupIsLoadedOncePerBinding) {
  RenderSetup s = project_setup();
  auto runner = std::make_shared<FakeRunner>();
  s.runner = runner;
  Renderer r = make(std::move(s));
  // Two refs in one query and a third in another query all use the cached relation, leaving a
  // single entry in `loads`.
  EXPECT_EQ(render(r, "select * from {{ ref('big') }} join {{ ref('big') }}", "reports/one.sql"),
            "select * from pg_temp.lk_big join pg_temp.lk_big");
  EXPECT_EQ(render(r, "select * from {{ ref('big') }}", "reports/two.sql"), "select * from pg_temp.lk_big");
  EXPECT_EQ(runner->loads, std::vector<std::string>{"big"});
  // A new binding (a new renderer) loads again into its own session.
  Renderer next = make([&] {
    // Shares the first renderer's runner, so `loads` keeps counting across both bindings while the
    // relation cache starts afresh.
    RenderSetup t = project_setup();
    t.runner = runner;
    return t;
  }());
  render(next, "{{ ref('big') }}");
  EXPECT_EQ(runner->loads, (std::vector<std::string>{"big", "big"}));
}

TEST(Ref, LoadNotesBecomeWarningsAndFailuresAreNotCached) {
  RenderSetup s = project_setup();
  auto runner = std::make_shared<FakeRunner>();
  // A relation together with a note: the load counts as a success, and the note surfaces as a
  // warning prefixed with the lookup's name.
  runner->loaded = std::optional<Loaded>(Loaded{"pg_temp.big", "3 values truncated"});
  s.runner = runner;
  Renderer r = make(std::move(s));
  EXPECT_EQ(render(r, "{{ ref('big') }}"), "pg_temp.big");
  EXPECT_EQ(r.take_warnings(), std::vector<std::string>{"lookup `big`: 3 values truncated"});

  RenderSetup t = project_setup();
  auto failing = std::make_shared<FakeRunner>();
  failing->loaded = result::fail("session lock poisoned");
  t.runner = failing;
  Renderer f = make(std::move(t));
  EXPECT_EQ(render(f, "\n{{ ref('big') }}"), "error: reports/q.sql:2: loading lookup `big`: session lock poisoned");
  EXPECT_EQ(render(f, "{{ ref('big') }}"), "error: reports/q.sql:1: loading lookup `big`: session lock poisoned");
  EXPECT_EQ(failing->loads.size(), 2u);  // tried again
}

// Covers the wrapping of a single statement and the refusals: an unknown name, a file with two
// statements and a file with none. Each refusal is reported at the line of the `ref` call in the
// query.
TEST(Ref, SqlFilesAreRenderedAndWrapped) {
  Renderer r = make(project_setup());
  EXPECT_EQ(render(r, "select * from {{ ref('orders') }} o"),
            "select * from (\nselect *\nfrom orders\nwhere day = '2024-01-31'\n) o");
  EXPECT_EQ(render(r, "{{ ref('nothing') }}"),
            "error: reports/q.sql:1: `ref('nothing')`: no `nothing.sql` and no lookup `nothing` in the project");
  EXPECT_EQ(render(r, "{{ ref('two') }}"),
            "error: reports/q.sql:1: `ref('two')` needs reports/two.sql to hold exactly one statement, but it has 2");
  EXPECT_EQ(render(r, "{{ ref('comments') }}"),
            "error: reports/q.sql:1: `ref('comments')` needs reports/comments.sql to hold exactly one statement, but "
            "it has 0");
}

TEST(Ref, CyclesAreFoundAndTheStackIsLeftEmpty) {
  // One renderer serves all the checks, so they share one `ref` stack. The cycle is reported where
  // it closes, in the innermost file, not in the query.
  Renderer r = make(project_setup());
  // a.sql refers to b, b.sql (line 2) back to a.
  EXPECT_EQ(render(r, "{{ ref('a') }}"), "error: reports/b.sql:2: `ref()` cycle: a \u2192 b \u2192 a");
  EXPECT_EQ(render(r, "{{ ref('self') }}"), "error: reports/self.sql:1: `ref()` cycle: self \u2192 self");
  // Nothing left behind: a later, sound ref works.
  EXPECT_EQ(render(r, "{{ ref('regions') }}"), kRegions);
  // Lookups return before the stack is touched; this file reference is the one that goes through
  // the push and pop again.
  EXPECT_NE(render(r, "{{ ref('orders') }}").find("from orders"), std::string::npos);
}

TEST(Ref, AReferencedFileSeesGlobalsAndMacrosButNotTheCallersVariables) {
  RenderSetup s = project_setup();
  s.macros = {"macros/a.sql"};
  Renderer r = make(std::move(s));
  // The macro reaches the referenced file because `ref` puts the same import header before its
  // text.
  EXPECT_EQ(render(r, "{{ ref('inner') }}"), "(\nselect hello daily as g\n)");
  EXPECT_EQ(render(r, "{% set caller_var = 1 %}\n{{ ref('sees') }}"), "error: reports/sees.sql:1: `caller_var` is undefined");
  // An error inside a referenced file names that file and its own line.
  EXPECT_EQ(render(r, "select\n{{ ref('deep') }}"), "error: reports/deep.sql:3: `nope` is undefined");
  // ... and one inside a macro that a referenced file calls names the macro file.
  RenderSetup t = project_setup();
  t.macros = {"macros/a.sql", "macros/b.sql"};
  // The file map is shared as const, so it is copied, extended and put back as a new one.
  SqlFiles with_calls = *t.sql;
  with_calls["calls"] = "reports/calls.sql";
  t.sql = std::make_shared<const SqlFiles>(std::move(with_calls));
  Renderer m = make(std::move(t));
  EXPECT_EQ(render(m, "{{ ref('calls') }}"), "error: macros/b.sql:3: `var('missing')` has no value and no default");
}

TEST(Ref, ReadFailuresNameTheFile) {
  RenderSetup s = project_setup();
  SqlFiles with_gone = *s.sql;
  // Known to the map but absent on disk, so the lookup by name succeeds and the read fails.
  with_gone["gone"] = "reports/gone.sql";
  s.sql = std::make_shared<const SqlFiles>(std::move(with_gone));
  Renderer r = make(std::move(s));
  std::string got = render(r, "{{ ref('gone') }}");
  // Only the start is compared, because the rest is the read error's own text. The line is that of
  // the `ref` call, since the file never became a template.
  EXPECT_EQ(got.rfind("error: reports/q.sql:1: can't read reports/gone.sql: ", 0), 0u) << got;
}

// Project macro paths are relative to the root, while package paths are read as given, hence the
// joined path for `pkg`.
RenderSetup dispatch_setup(std::vector<std::filesystem::path> macros) {
  RenderSetup s = project_setup();
  s.macros = std::move(macros);
  s.packages = {{"pkg", {s.root / "packages/pkg/m.sql"}}};
  return s;
}

TEST(Dispatch, PicksTheSourceSpecificMacroThenTheDefault) {
  Renderer r = make(dispatch_setup({"macros/a.sql", "macros/b.sql"}));
  // Both variants exist in the project here; the one for the source type is tried first.
  EXPECT_EQ(render(r, "{{ dispatch('trunc')('d') }}"), "date_trunc(d)");
  // The project comes first; the package is searched next.
  EXPECT_EQ(render(r, "{{ dispatch('trunc', 'pkg')('d') }}"), "date_trunc(d)");
  // The project has neither variant of `only`, so the search goes on to the package. The call also
  // passes a keyword argument through.
  EXPECT_EQ(render(r, "{{ dispatch('only', 'pkg')(c='x') }}"), "pkg_only(x)");
  // An unknown package is skipped during the search but still listed among the searched
  // namespaces.
  EXPECT_EQ(render(r, "{{ dispatch('none_such', 'nopkg') }}"),
            "error: reports/q.sql:1: `dispatch('none_such', 'nopkg')`: no `postgres__none_such` or "
            "`default__none_such` in shop, nopkg");
}

TEST(Dispatch, AnEarlierNamespacesDefaultBeatsALaterOnesSpecificMacro) {
  RenderSetup s = dispatch_setup({"macros/b.sql"});  // only default__trunc in the project
  // Without a package argument the order is looked up under the project's own name, so this entry
  // governs a plain `dispatch('trunc')`.
  s.dispatch["shop"] = {"shop", "pkg"};
  Renderer r = make(std::move(s));
  EXPECT_EQ(render(r, "{{ dispatch('trunc')('d') }}"), "trunc(d)");

  RenderSetup t = dispatch_setup({"macros/b.sql"});
  // The same macros with the order reversed now give the package's version.
  t.dispatch["shop"] = {"pkg", "shop"};
  Renderer u = make(std::move(t));
  EXPECT_EQ(render(u, "{{ dispatch('trunc')('d') }}"), "pkg_trunc(d)");
}

TEST(Dispatch, TheChosenMacroIsAnOpaqueCallable) {
  Renderer r = make(dispatch_setup({"macros/a.sql"}));
  // It prints as an empty map because it has that shape but yields no items. Attributes and items
  // come back as undefined, yet it counts as true, so a template can test it.
  EXPECT_EQ(render(r,
                   "{% set f = dispatch('trunc') %}{{ f }} {{ f('a') }} {{ f('b') }} {{ f.x is defined }} "
                   "{{ f['template'] is defined }} {{ 'y' if f }}"),
            "{} date_trunc(a) date_trunc(b) false false y");
  // Errors inside the chosen macro name its file.
  RenderSetup s = dispatch_setup({"macros/a.sql", "macros/b.sql"});
  s.dispatch["shop"] = {"shop"};
  Renderer f = make(std::move(s));
  EXPECT_EQ(render(f, "{{ dispatch('fails') }}"),
            "error: reports/q.sql:1: `dispatch('fails', 'shop')`: no `postgres__fails` or `default__fails` in shop");
}

}  // namespace
}  // namespace qel_core::render
