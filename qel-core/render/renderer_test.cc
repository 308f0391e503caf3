/*
 * Checks how query text, project macros and package macros become one rendered text, and which
 * file and line an error names. Most tests take a setup over the fixture project, adjust it, build
 * a renderer and compare either the rendered text or the "error: " text that the `render` helper
 * returns in its place. Tests that expect creation to fail call `Renderer::create` directly,
 * because `make` throws on an error. Macro files with special contents are written to a scratch
 * directory first, since creation reads them. The last test compares plain templates with Jinja2
 * run under Python.
 */
#include "qel-core/render/renderer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "testsupport/missing_peer.h"
#include "qel-core/render/test_support.h"

namespace qel_core::render {
namespace {

using testing::fixture;
using testing::make;
using testing::project_setup;
using testing::render;

// The paths are relative to the project root, and error messages show them in that form.
RenderSetup with_macros(std::vector<std::filesystem::path> macros) {
  RenderSetup s = project_setup();
  s.macros = std::move(macros);
  return s;
}

// Writes files into a fresh directory under the build tree.
std::filesystem::path scratch(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
  // Each test passes its own `name`, so tests don't overwrite each other's files.
  auto dir = std::filesystem::path(QEL_BINARY_DIR) / "render_test" / name;
  // Files left by an earlier run or loop pass would otherwise stay beside the new ones.
  // Directories are made per file below, so an empty list leaves no directory at all.
  std::filesystem::remove_all(dir);
  for (const auto& [path, text] : files) {
    std::filesystem::create_directories((dir / path).parent_path());
    // Binary mode keeps each newline as one byte, which the line and text checks rely on. The
    // temporary stream closes at the end of the statement, so the file is complete before it is
    // read.
    std::ofstream(dir / path, std::ios::binary) << text;
  }
  return dir;
}

// With neither macros nor packages there is nothing to import, so no header stands in front of the
// query.
TEST(Renderer, WithoutMacrosAQueryRendersAsItsOwnText) {
  Renderer r = make(project_setup());
  EXPECT_EQ(r.header(), "");
  EXPECT_EQ(render(r, "select 1\n"), "select 1\n");  // the final newline stays
  EXPECT_EQ(render(r, "select 1"), "select 1");
  EXPECT_EQ(render(r, "{{ '<b>' }}", "reports/x.html"), "<b>");  // never escaped
}

// The day in the expected text is the date that `run_context` sets, 2024-01-31.
TEST(Renderer, RendersTheFixtureQueryWithRunFacts) {
  Renderer r = make(project_setup());
  std::ifstream in(fixture("project/reports/orders.sql"));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(render(r, text, "reports/orders.sql"), "select *\nfrom orders\nwhere day = '2024-01-31'\n");
}

TEST(Renderer, ProjectMacrosAreImportedOnTheFirstLine) {
  Renderer r = make(with_macros({"macros/a.sql", "macros/b.sql"}));
  // Names follow the order of the files and, within a file, of the definitions: the first two come
  // from a.sql, the other three from b.sql. The header contains no newline, which is what keeps
  // the query's own line numbers right.
  EXPECT_EQ(r.header(),
            "{% from \"__qel_macros__\" import greet, postgres__trunc, default__trunc, fails, commented %}");
  EXPECT_EQ(render(r, "select {{ greet(2) }}\n"), "select hello 2\n");
  // Line 3 of the query stays line 3 behind the header.
  EXPECT_EQ(render(r, "select\n1,\n{{ nope }}\n"), "error: reports/q.sql:3: `nope` is undefined");
}

TEST(Renderer, MacroFilesWithoutMacrosAddNoTemplate) {
  // A file that defines no macro contributes no name, and an import with an empty name list would
  // not be valid Jinja. Dispatch then tries the name prefixed with the source type, `postgres`,
  // before the `default` one, and its error lists both.
  Renderer r = make(with_macros({"macros/empty.sql"}));
  EXPECT_EQ(r.header(), "");
  EXPECT_EQ(render(r, "{{ dispatch('trunc') }}"),
            "error: reports/q.sql:1: `dispatch('trunc', 'shop')`: no `postgres__trunc` or `default__trunc` in shop");
}

TEST(Renderer, ErrorsInsideMacrosNameTheMacroFileAndLine) {
  Renderer r = make(with_macros({"macros/a.sql", "macros/b.sql"}));
  // fails() is on lines 2 to 4 of b.sql; var() fails on line 3.
  EXPECT_EQ(render(r, "select\n{{ fails() }}"), "error: macros/b.sql:3: `var('missing')` has no value and no default");
  r.take_warnings();
}

// Macro files are parsed when the renderer is created, so a syntax error shows up before any query
// is rendered.
TEST(Renderer, MacroSyntaxErrorsFailCreateAtTheFileAndLine) {
  struct Case {
    std::string a, b;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // A ends with a newline: B starts on line 3 of the template, reported as B line 1.
      {"{% macro x() %}x{% endmacro %}\n{% macro y() %}y{% endmacro %}\n", "{% macro z() %}{{ 1 + }}{% endmacro %}\n",
       "macros/b.sql:1: "},
      {"{% macro x() %}x{% endmacro %}\n{{ 1 + }}\n", "{% macro z() %}z{% endmacro %}\n", "macros/a.sql:2: "},
      // Without a final newline A still ends where B begins on a line of its own.
      {"{% macro x() %}x{% endmacro %}", "\n{% macro z() %}{{ ) }}{% endmacro %}", "macros/b.sql:2: "},
      // An unclosed block is reported just past the end of the last file.
      {"{% macro x() %}x{% endmacro %}\n", "{% macro z() %}\nz\n", "macros/b.sql:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + "|" + c.b);
    // The directory is reused by each case, and `scratch` empties it first.
    auto dir = scratch("syntax", {{"macros/a.sql", c.a}, {"macros/b.sql", c.b}});
    RenderSetup s = project_setup();
    s.root = dir;
    s.macros = {"macros/a.sql", "macros/b.sql"};
    auto r = Renderer::create(std::move(s));
    ASSERT_FALSE(r);
    // Just the prefix is compared, since the rest is the parser's wording; the full text is
    // printed on a mismatch.
    EXPECT_EQ(r.error().to_string().substr(0, c.expected.size()), c.expected) << r.error().to_string();
  }
  // The unclosed block: b.sql has 3 lines (counting the empty one after its last newline).
  auto dir = scratch("unclosed", {{"macros/b.sql", "{% macro z() %}\nz\n"}});
  RenderSetup s = project_setup();
  s.root = dir;
  s.macros = {"macros/b.sql"};
  auto r = Renderer::create(std::move(s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path, "macros/b.sql");
  EXPECT_TRUE(r.error().line == 3u || r.error().line == 4u) << r.error().to_string();
}

TEST(Renderer, MissingMacroFileFailsWithoutALine) {
  // a.sql can be read, so the error has to name the second file and not simply the first of the
  // list.
  auto r = Renderer::create(with_macros({"macros/a.sql", "macros/gone.sql"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path, "macros/gone.sql");
  // No text was read, so there is no line to report; `to_string` then leaves the number out.
  EXPECT_EQ(r.error().line, std::nullopt);
  // `rfind` with position 0 matches only at the start, which makes it a prefix test. The reason
  // after the colon is left open.
  EXPECT_EQ(r.error().to_string().rfind("macros/gone.sql: can't read macro file: ", 0), 0u) << r.error().to_string();
}

TEST(Renderer, PackagesAreImportedUnderTheirNames) {
  RenderSetup s = with_macros({"macros/a.sql"});
  // Package files are given as full paths, unlike the project's macros. One lies below the project
  // root and the other outside it, so both kinds of location are loaded.
  const auto root = s.root;
  s.packages = {{"pkg", {root / "packages/pkg/m.sql"}}, {"q", {fixture("outside/q/n.sql")}}};
  Renderer r = make(std::move(s));
  EXPECT_EQ(r.header(),
            "{% from \"__qel_macros__\" import greet, postgres__trunc %}"
            "{% import \"__qel_package_pkg__\" as pkg %}{% import \"__qel_package_q__\" as q %}");
  // Package macros are reached through the package's name and project macros by their bare name,
  // so equal macro names in two packages would not clash.
  EXPECT_EQ(render(r, "{{ pkg.m() }} / {{ q.n() }} / {{ greet('x') }}"), "pkg m / q n / hello x");
}

// Covers an error at render time from a file below the root and one at creation from a file
// outside it.
TEST(Renderer, PackageMacroErrorsNameTheFileRelativeToTheProjectWhenUnderIt) {
  auto dir =
      scratch("pkg_error",
              {{"pkgs/p/m.sql",
                "{% macro ok() %}ok{% endmacro %}\n{% macro bad() %}\n{{ raise_error('stop') }}{% endmacro %}\n"}});
  auto outside = scratch("pkg_outside", {{"x.sql", "{% macro x() %}{% endmacro %}\n{{ ( }}"}});
  RenderSetup s = project_setup();
  s.root = dir;
  s.packages = {{"p", {dir / "pkgs/p/m.sql"}}};
  Renderer r = make(std::move(s));
  EXPECT_EQ(render(r, "{{ p.bad() }}"), "error: pkgs/p/m.sql:3: stop");

  RenderSetup t = project_setup();
  t.root = dir;
  t.packages = {{"o", {outside / "x.sql"}}};
  auto failed = Renderer::create(std::move(t));
  ASSERT_FALSE(failed);
  // Outside the root there is no project-relative form, so the path stays as it was given.
  EXPECT_EQ(failed.error().path, outside / "x.sql");
  EXPECT_EQ(failed.error().line, 2u);
}

TEST(Renderer, PackageNamesTheEngineCannotBindAreRefused) {
  // The first six are words that Jinja treats specially, and the last two are not identifiers.
  // `import ... as` needs a name that templates can then refer to.
  for (std::string name : {"true", "false", "none", "None", "loop", "self", "my-pkg", "1pkg"}) {
    SCOPED_TRACE(name);
    RenderSetup s = project_setup();
    s.packages = {{name, {s.root / "packages/pkg/m.sql"}}};
    auto r = Renderer::create(std::move(s));
    ASSERT_FALSE(r);
    // A package name has no source line of its own, so the error is attached to the package's
    // file.
    EXPECT_EQ(r.error().path, "packages/pkg/m.sql");
    EXPECT_NE(r.error().message.find("package name `" + name + "` can't be used in templates"), std::string::npos);
  }
  // The same rule as a plain predicate: underscores are fine, also as the first character.
  EXPECT_TRUE(usable_package_name("dbt_utils"));
  EXPECT_TRUE(usable_package_name("_x"));
}

TEST(Renderer, CombineSpansAndNames) {
  auto dir =
      scratch("combine", {{"a", "{%- macro one() %}{% endmacro %}\n"},
                          {"b", ""},
                          {"c", "{%  macro\tTwo_2(x)\n{%\u00a0macro\u2003x_\u00e9t\u00e9() %}{% macro \u00e9() %}"}});
  // This succeeds although `c` leaves its macros unclosed: names are found by scanning the text,
  // and the full parse comes later.
  auto c = combine({{dir / "a", "a"}, {dir / "b", "b"}, {dir / "c", "c"}});
  ASSERT_TRUE(c);
  // \s and \w are Unicode-aware; the first character of a name is not.
  EXPECT_EQ(c->names, (std::vector<std::string>{"one", "Two_2", "x_\u00e9t\u00e9"}));
  // The 52 characters are 33 from `a` and the first 19 from `c`. They touch directly, as `a`
  // already ends in a newline and the empty `b` adds nothing.
  EXPECT_EQ(c->text.substr(0, 52), "{%- macro one() %}{% endmacro %}\n{%  macro\tTwo_2(x)\n");
  ASSERT_EQ(c->spans.size(), 3u);
  EXPECT_EQ(c->spans[0].first_line, 1u);
  // The count includes the empty line after the last newline: one newline gives two lines. The
  // next file therefore starts at 1 + 2 - 1 = 2.
  EXPECT_EQ(c->spans[0].line_count, 2u);
  EXPECT_EQ(c->spans[1].first_line, 2u);
  EXPECT_EQ(c->spans[1].line_count, 1u);
  EXPECT_EQ(c->spans[2].first_line, 2u);  // shares its first line with the empty file, and owns it
}

// The index is out of range, which gives an undefined value without a name to put in the message.
TEST(Renderer, ErrorsShowTheKindTextWhenTheyHaveNoDetail) {
  Renderer r = make(project_setup());
  EXPECT_EQ(render(r, "a\n{{ [1][5] }}"), "error: reports/q.sql:2: undefined value");
  EXPECT_EQ(render(r, "{% for %}"), render(r, "{% for %}"));  // a failed render leaves the renderer usable
  // Built without a place, so the display text has the path but no line.
  auto e = r.error("reports/q.sql", jinja::Error(jinja::ErrorKind::BadInclude));
  EXPECT_EQ(e.to_string(), "reports/q.sql: could not render include");
}

// Both the line and the message come from the cause: 4 and `inner`, not 9 and `outer`.
TEST(Renderer, NestedErrorsReportTheInnermostCause) {
  Renderer r = make(project_setup());
  jinja::Error outer(jinja::ErrorKind::InvalidOperation, "outer");
  outer.set_place("reports/q.sql", 9);
  jinja::Error inner(jinja::ErrorKind::UndefinedError, "inner");
  inner.set_place("reports/q.sql", 4);
  outer.with_cause(inner);
  EXPECT_EQ(r.error("reports/q.sql", outer).to_string(), "reports/q.sql:4: inner");
}

// The project setup provides no connections. `target` is then missing as a variable, while
// `profile` fails at the call.
TEST(Renderer, WithoutConnectionsThereIsNoTargetAndNoProfile) {
  Renderer r = make(project_setup());
  EXPECT_EQ(render(r, "{{ target.name }}"), "error: reports/q.sql:1: `target` is undefined");
  std::string got = render(r, "{{ profile('x') }}");
  EXPECT_EQ(got.rfind("error: reports/q.sql:1: ", 0), 0u);
  EXPECT_NE(got.find("unknown"), std::string::npos) << got;
}

TEST(Renderer, TakeWarningsEmptiesTheList) {
  RenderSetup s = project_setup();
  auto runner = std::make_shared<testing::FakeRunner>();
  // A successful result that holds no table, as opposed to an error. `ref` then falls back to
  // writing the lookup's rows inline as `values` and leaves one warning.
  runner->loaded = std::optional<Loaded>();
  s.runner = runner;
  Renderer r = make(std::move(s));
  EXPECT_NE(render(r, "{{ ref('big') }}").find("(select * from (values"), std::string::npos);
  EXPECT_EQ(r.take_warnings().size(), 1u);
  // The second call must find nothing, otherwise a warning would be reported again after the next
  // render.
  EXPECT_TRUE(r.take_warnings().empty());
}

// Plain Jinja as the reference engine renders it with the renderer's two
// settings (strict undefined values, the final newline kept).
TEST(Renderer, PlainTemplatesMatchTheReferenceEngine) {
  // These cover arithmetic, loops, filters, undefined names, macros with defaults and trailing
  // newlines, and use nothing that this renderer adds to Jinja.
  const std::vector<std::string> sources = {
      "select {{ 1 + 2 }}\n",
      "{% for x in [1, 2, 3] %}{{ x }}{% if not loop.last %}, {% endif %}{% endfor %}\n\n",
      "{% set cols = ['a', 'b'] %}select {{ cols | join(', ') }} from t\n",
      "{{ 'O\\'Brien' | upper }} {{ [3, 1] | sort }} {{ 7 // 2 }} {{ 2 ** 10 }}",
      "{% if x is defined %}x{% else %}{{ y | default('d') }}{% endif %}",
      "{% macro m(a, b=2) %}{{ a }}-{{ b }}{% endmacro %}{{ m(1) }} {{ m(1, b=3) }}\n",
  };
  auto dir = scratch("reference", {});
  // `scratch` was given no files, so it has removed the directory without making a new one.
  std::filesystem::create_directories(dir);
  const auto script = dir / "ref.py";
  // The script reads a JSON array of templates and writes an array of rendered texts in the same
  // order. One process serves them all.
  std::ofstream(script) << "import sys, json, jinja2\n"
                           "env = jinja2.Environment(undefined=jinja2.StrictUndefined, keep_trailing_newline=True)\n"
                           "out = [env.from_string(s).render() for s in json.load(sys.stdin)]\n"
                           "json.dump(out, sys.stdout)\n";
  nlohmann::json input = sources;
  std::ofstream(dir / "in.json") << input.dump();
  const std::string cmd = "/usr/bin/python3 " + script.string() + " < " + (dir / "in.json").string();
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  // The output is read to its end before `pclose`, so the child can't stay blocked on a full pipe.
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  // A failed start of Python or a missing module ends in a non-zero exit status, which is treated
  // as an absent engine and not as a difference in rendering.
  if (pclose(p) != 0 || text.empty()) QEL_PEER_MISSING("the reference engine (python3-jinja2) is not available");
  auto expected = nlohmann::json::parse(text);
  Renderer r = make(project_setup());
  // The index pairs each source with its expected text, and one renderer is used for all of them.
  for (std::size_t i = 0; i < sources.size(); ++i) {
    SCOPED_TRACE(sources[i]);
    EXPECT_EQ(render(r, sources[i]), expected[i].get<std::string>());
  }
}

}  // namespace
}  // namespace qel_core::render
