/*
 * Renders short templates and compares the text, or the `error: path:line: message` text of a
 * failure, with what each template function has to give; `cell_value()` is called directly. A test
 * takes `project_setup()`, changes the fields it needs and moves the setup into `make()`. A fake
 * connection set or runner is therefore kept in a shared pointer of the test's own, so that the
 * calls it recorded can be read afterwards. Tests that render several times with one renderer show
 * what outlives a render (lookup tables) and what doesn't (`columns()` answers).
 */
#include "qel-core/render/functions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "qel-core/render/test_support.h"
#include "qel-core/secrets.h"

namespace qel_core::render {
namespace {

using testing::FakeConnections;
using testing::FakeRunner;
using testing::make;
using testing::project_setup;
using testing::render;

// A default of `none` counts as no default, so `var('x', none)` fails with the same message as
// `var('x')`. A variable whose own value is null does exist, and `var('gone', 5)` gives none
// instead of 5.
TEST(Var, OverridesThenVariablesThenTheDefault) {
  RenderSetup s = project_setup();
  // `m` is written with `b` before `a`, yet its expected key list is a, b: templates see the keys
  // sorted.
  s.vars = {{"n", 5}, {"gone", nullptr}, {"m", {{"b", 1}, {"a", 2.5}}}, {"l", {1, "x", true}}};
  s.overrides = {{"n", "7"}};
  Renderer r = make(std::move(s));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{{ var('n') }} {{ var('n') is string }}", "7 true"},  // --var text wins over the number
      {"{{ var('gone', 5) is none }}", "true"},               // null is a value: no default
      {"{{ var('m') | list }} {{ var('m').a }}", "[\"a\", \"b\"] 2.5"},
      {"{{ var('l') }}", "[1, \"x\", true]"},
      {"{{ var('x', 'd') }}", "d"},
      {"{{ var('x') }}", "error: reports/q.sql:1: `var('x')` has no value and no default"},
      {"{{ var('x', none) }}", "error: reports/q.sql:1: `var('x')` has no value and no default"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(render(r, text), expected) << text;
}

// A variable set to empty text has a value, so the default isn't used. An unset one falls back to
// the default, and so does one whose bytes aren't valid UTF-8, such as the lone `\xff`.
TEST(EnvVar, ReadsTheEnvironmentWithADefault) {
  setenv("QEL_RENDER_TEST_EMPTY", "", 1);
  setenv("QEL_RENDER_TEST_BAD", "\xff", 1);
  unsetenv("QEL_RENDER_TEST_UNSET");
  Renderer r = make(project_setup());
  EXPECT_EQ(render(r, "[{{ env_var('QEL_RENDER_TEST_EMPTY', 'd') }}]"), "[]");
  EXPECT_EQ(render(r, "{{ env_var('QEL_RENDER_TEST_UNSET', 'd') }}"), "d");
  EXPECT_EQ(render(r, "{{ env_var('QEL_RENDER_TEST_BAD', 'd') }}"), "d");
  EXPECT_EQ(render(r, "[{{ env_var('QEL_RENDER_TEST_EMPTY\\u0000X', 'd') }}]"), "[d]");
  EXPECT_EQ(render(r, "{{ env_var('QEL_RENDER_TEST_UNSET') }}"),
            "error: reports/q.sql:1: `env_var('QEL_RENDER_TEST_UNSET')`: environment variable "
            "`QEL_RENDER_TEST_UNSET` is not set and no default is given");
}

// env_var() reads any variable, secret ones included, so that a statement can
// use them; what is written out (compiled SQL, logs) goes through masking.
TEST(EnvVar, SecretValuesReachTheSqlButNotWhatIsWrittenOut) {
  setenv("QEL_SECRET_RENDER_TEST", "hunter22", 1);
  Renderer r = make(project_setup());
  std::string sql = render(r, "copy t to 's3://b' credentials '{{ env_var('QEL_SECRET_RENDER_TEST') }}'");
  EXPECT_EQ(sql, "copy t to 's3://b' credentials 'hunter22'");
  // The masking that writers apply (here with the list taken from the
  // environment now, leaving the process-wide list alone).
  const auto list = secrets::collect(environ);
  EXPECT_EQ(secrets::mask_with(list, sql), "copy t to 's3://b' credentials '*****'");
  // An error message can carry the value too, since `raise_error()` takes any text. Whoever writes
  // errors out has to mask them just like SQL.
  std::string failed = render(r, "{{ raise_error('bad key ' ~ env_var('QEL_SECRET_RENDER_TEST')) }}");
  EXPECT_EQ(secrets::mask_with(list, failed), "error: reports/q.sql:1: bad key *****");
  // The variable has to stay set until the last render that reads it, and is removed so that later
  // tests in this process don't see it.
  unsetenv("QEL_SECRET_RENDER_TEST");
}

TEST(RaiseError, TheMessageIsTheErrorExactly) {
  Renderer r = make(project_setup());
  auto got = r.render("reports/q.sql", "a\n\n{{ raise_error('stop') }}");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), (RenderError{"reports/q.sql", 3u, "stop"}));
}

TEST(Profile, ReturnsTheNamedConnectionAndChecksTheRole) {
  RenderSetup s = project_setup();
  auto conns = std::make_shared<FakeConnections>();
  // The expected texts below show the order of the parts: profile name, target (what the value
  // prints as), type, readable fields, and the names of fields that hold secrets.
  conns->profiles["files"] = Connection{"files", "sftp_prod", "sftp", {{"host", "files.local"}}, {"key"}};
  s.connections = conns;
  Renderer r = make(std::move(s));
  EXPECT_EQ(render(r,
                   "{{ profile('files') }} {{ profile('files', role='destination').host }} "
                   "{{ profile('files').type }} {{ profile('files').profile }}"),
            "sftp_prod files.local sftp files");
  // One template with four `profile()` calls asks the connections four times, so nothing is cached
  // between calls. A role left out arrives as `nullopt`, not as a default role.
  EXPECT_EQ(conns->roles,
            (std::vector<std::optional<std::string>>{std::nullopt, "destination", std::nullopt, std::nullopt}));
  // The role is compared with case: `Source` is refused although `source` is valid.
  EXPECT_EQ(render(r, "{{ profile('files', role='Source') }}"),
            "error: reports/q.sql:1: `profile('files', role='Source')`: role must be 'source' or 'destination'");
  EXPECT_EQ(render(r, "{{ profile('nope') }}"),
            "error: reports/q.sql:1: `profile('nope')`: no destination profile `nope` in profiles.yml");
  EXPECT_EQ(render(r, "{{ profile('files').key }}"),
            "error: reports/q.sql:1: `key` of profile `files` holds a secret, so templates can't read it (it would "
            "end up in compiled SQL and logs)");
  // The role is accepted by keyword only; as a second positional argument it is one too many.
  std::string extra = render(r, "{{ profile('files', 'source') }}");
  EXPECT_EQ(extra, "error: reports/q.sql:1: too many arguments");
}

TEST(Lookup, ReturnsTheTableAsAResult) {
  Renderer r = make(project_setup());
  EXPECT_EQ(render(r, "{% for row in lookup('regions') %}{{ row.code }}={{ row.label }};{% endfor %}"), "1=A;2=none;");
  EXPECT_EQ(render(r, "{{ lookup('days') }} {{ lookup('days')[0].day is string }}"),
            "[[\"2024-03-05\", 1], [none, 2]] true");
  EXPECT_EQ(render(r, "{{ lookup('big') | length }}"), "201");  // no row cap
  EXPECT_EQ(render(r, "{{ lookup('nope') }}"), "error: reports/q.sql:1: no lookup `nope` under lookups/");
}

// One renderer serves all the renders here, so the second one succeeds only if the first failure
// wasn't stored.
TEST(Lookup, AFileThatFailsIsReadAgainEachTime) {
  auto dir = std::filesystem::path(QEL_BINARY_DIR) / "render_test" / "lookup_retry";
  std::filesystem::create_directories(dir / "lookups");
  // The array is cut off, which makes the JSON invalid. The temporary stream closes at the end of
  // the statement, so the text is on disk before the render reads it.
  std::ofstream(dir / "lookups/l.json") << "[{\"a\": 1},";
  RenderSetup s = project_setup();
  s.root = dir;
  s.lookups = {{"l", testing::lookup("l", "lookups/l.json")}};
  Renderer r = make(std::move(s));
  std::string first = render(r, "{{ lookup('l') }}");
  // Only the start is compared, because the rest is the detail of the parse failure.
  EXPECT_EQ(first.rfind("error: reports/q.sql:1: lookups/l.json: ", 0), 0u) << first;
  std::ofstream(dir / "lookups/l.json") << "[{\"a\": 1}]";
  // The number 1 in the file is expected back as the text "1" for this lookup.
  EXPECT_EQ(render(r, "{{ lookup('l') }}"), "[[\"1\"]]");
  // Read once, then shared: a later change of the file is not seen.
  std::ofstream(dir / "lookups/l.json") << "[{\"a\": 2}]";
  EXPECT_EQ(render(r, "{{ lookup('l') }}"), "[[\"1\"]]");
}

TEST(CellValue, EachCellKind) {
  EXPECT_TRUE(cell_value(lookups::Null{}).is_none());
  EXPECT_EQ(cell_value(std::string("x")), jinja::Value("x"));
  EXPECT_EQ(cell_value(std::int64_t{-7}), jinja::Value(-7));
  EXPECT_EQ(cell_value(2.5), jinja::Value(2.5));
  EXPECT_EQ(cell_value(true), jinja::Value(true));
  // The day is built from 2024, 3 and 5, and the text must pad month and day to two digits.
  EXPECT_EQ(cell_value(dates::Day(date::sys_days(date::year(2024) / 3 / 5))), jinja::Value("2024-03-05"));
}

TEST(RunQuery, PassesTheCapAndReturnsAResult) {
  RenderSetup s = project_setup();
  // This cap goes with a query that names none; `max_rows=10` replaces it for one call. The
  // recorded pairs below are therefore 77 and then 10.
  s.run_query_max_rows = 77;
  auto runner = std::make_shared<FakeRunner>();
  s.runner = runner;
  Renderer r = make(std::move(s));
  EXPECT_EQ(render(r, "{% for row in run_query('select a, b from t') %}{{ row.a }}{{ row['b'] }}{% endfor %}"), "1x2y");
  EXPECT_EQ(render(r, "{{ run_query('select 1', max_rows=10).column('b') }}"), "[\"x\", \"y\"]");
  EXPECT_EQ(runner->queries,
            (std::vector<std::pair<std::string, std::uint64_t>>{{"select a, b from t", 77}, {"select 1", 10}}));
  // A failure from the runner becomes the error text as it stands, whereas `columns()` puts its
  // own call in front of the message.
  runner->rows = result::fail("run_query() returned more than 77 rows; it's meant for small lookups");
  EXPECT_EQ(render(r, "{{ run_query('select 1') }}"),
            "error: reports/q.sql:1: run_query() returned more than 77 rows; it's meant for small lookups");
  // A setup without a runner still builds a renderer; the error comes only when a template calls
  // the function.
  Renderer without = make(project_setup());
  EXPECT_EQ(render(without, "{{ run_query('select 1') }}"),
            "error: reports/q.sql:1: `run_query()` has no connection here");
}

TEST(Columns, ProbesOncePerRelationPerRender) {
  RenderSetup s = project_setup();
  auto runner = std::make_shared<FakeRunner>();
  s.runner = runner;
  Renderer r = make(std::move(s));
  EXPECT_EQ(render(r, "{{ columns('(select 1 as a)') }} {{ columns('(select 1 as a)')[1].name }}"),
            "[{\"name\": \"id\", \"type\": \"Int64\"}, {\"name\": \"name\", \"type\": \"Utf8\"}] name");
  // Both calls in the template have the same relation text, so one probe answers them. The
  // condition `1=0` lets the database describe the columns without returning a row.
  EXPECT_EQ(runner->probes, std::vector<std::string>{"select * from (select 1 as a) as _qel_cols where 1=0"});
  render(r, "{{ columns('(select 1 as a)') }}");
  EXPECT_EQ(runner->probes.size(), 2u);  // a new render asks again
  runner->cols = result::fail("relation \"t\" does not exist");
  EXPECT_EQ(render(r, "{{ columns('t') }}"),
            "error: reports/q.sql:1: `columns('t')` failed: relation \"t\" does not exist");
  Renderer without = make(project_setup());
  EXPECT_EQ(render(without, "{{ columns('t') }}"), "error: reports/q.sql:1: `columns('t')` has no connection here");
}

}  // namespace
}  // namespace qel_core::render
