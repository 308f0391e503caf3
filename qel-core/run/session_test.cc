/*
 * Checks how a Session starts its plugin process, picks read-only or read-write mode and keeps
 * loaded tables, then how statements run, spool and are checked on top of it. The session tests
 * look at the process from the inside, by asking the test source which mode it was opened in and
 * which tables it holds. The statement tests compare the events and SQL a RecordingUi collected,
 * along with the files left in `.spool`. Two tests swap in a scripted plugin to get a source that
 * lacks a capability.
 */
#include "qel-core/run/session.h"

#include <gtest/gtest.h>

#include "columnar/builder.h"
#include "qel-core/run/tests/fixture.h"
#include "qel-core/run/tests/recording_ui.h"

namespace qel_core::run {
namespace {

namespace fs = std::filesystem;
using testing::RecordingUi;
using testing::TempDir;

std::shared_ptr<Session> make_session(const TempDir& dir, bool unmanaged,
                                      result::Result<fs::path> plugin = testing::test_plugin("qel-source-testsource")) {
  return std::make_shared<Session>(std::move(plugin), dir.path(), Json{{"host", "h"}}, LogSink{}, unmanaged);
}

/// The first cell of column `column` of `sql`'s result, as text.
std::string first_cell(Session& session, const std::string& sql, int column) {
  // The lock covers both `get()` and the statement run on the process it returned. The helper
  // takes it itself, so callers must not hold it.
  std::lock_guard lock(session.mutex);
  auto process = session.get();
  EXPECT_TRUE(process) << process.error().message;
  std::string out;
  auto ran = (*process)->execute(sql, std::nullopt, [&](const auto&, columnar::RecordBatch batch) {
    // An empty batch has no row 0 to read. With several non-empty batches the last one wins, and
    // with none the result is an empty string.
    if (batch.num_rows() == 0) return result::Result<void>{};
    const auto& array = batch.column(column);
    // The casts below are unchecked: a column that isn't Boolean is read as a string column, so
    // callers pick columns of these two types.
    if (array->type()->id() == columnar::TypeId::Boolean)
      out = static_cast<const columnar::BooleanArray&>(*array).value(0) ? "true" : "false";
    else
      out = std::string(static_cast<const columnar::StringArray&>(*array).value(0));
    return result::Result<void>{};
  });
  EXPECT_TRUE(ran) << ran.error().to_string();
  return out;
}

std::string loaded_names(Session& session) { return first_cell(session, "loaded", 0); }

// Loads straight through the process instead of through a SessionRunner, so it has to call
// `set_loaded()` itself; without that the session wouldn't know it has a table to keep.
void load_lookup(Session& session) {
  std::lock_guard lock(session.mutex);
  auto process = session.get();
  ASSERT_TRUE(process);
  columnar::Int64Builder ids;
  ids.append(1);
  auto schema = columnar::schema({columnar::field("id", columnar::int64())});
  auto batch = columnar::RecordBatch::make(schema, 1, {ids.finish()});
  ASSERT_TRUE((*process)->load("regions", schema, {*batch}));
  session.set_loaded();
}

// The plugin path and the connection are both handed over as results, so a session can be built
// from a failed one; the stored error comes out of `get()` unchanged.
TEST(Session, StartsLazilyAndReportsStoredErrorsOnlyWhenUsed) {
  TempDir dir;
  Session missing(result::fail("the source plugin `pg` isn't installed"), dir.path(), Json::object(), {}, false);
  auto got = missing.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "the source plugin `pg` isn't installed");

  Session bad_connection(testing::test_plugin("qel-source-testsource"), dir.path(),
                         result::fail("profiles.yml: boom"), {}, false);
  EXPECT_EQ(bad_connection.get().error().message, "profiles.yml: boom");

  Session unreachable(testing::test_plugin("qel-source-testsource"), dir.path(), Json{{"host", "unreachable"}}, {},
                      false);
  EXPECT_EQ(unreachable.get().error().message, "can't open the source connection: can't connect to `unreachable`");
}

TEST(Session, OnlyAnUnmanagedReportOpensReadOnly) {
  TempDir dir;
  auto managed = make_session(dir, false);
  managed->want_read_only(true);  // a managed report never is, whatever it asks
  // Column 1 of `connection` is the read-only flag as the plugin process saw it, not what the
  // session believes.
  EXPECT_EQ(first_cell(*managed, "connection", 1), "false");
  auto unmanaged = make_session(dir, true);
  EXPECT_EQ(first_cell(*unmanaged, "connection", 1), "true");
}

TEST(Session, AChangeOfModeRestartsTheProcessButALoadKeepsItReadWrite) {
  TempDir dir;
  auto session = make_session(dir, true);
  // This first process was started read-only, the default for an unmanaged report, which is why
  // asking for read-only next changes nothing and asking for read-write replaces it.
  load_lookup(*session);
  EXPECT_EQ(loaded_names(*session), "regions");
  session->want_read_only(true);  // same mode: the process stays
  EXPECT_EQ(loaded_names(*session), "regions");
  session->want_read_only(false);  // another mode: a new process without the table
  EXPECT_EQ(first_cell(*session, "connection", 1), "false");
  EXPECT_EQ(loaded_names(*session), "");

  // Once a table was loaded, asking for read-only again must not drop the
  // process: the temporary table lives only as long as it does.
  load_lookup(*session);
  session->want_read_only(true);
  // `read_only()` gives the mode in force, not the one last asked for.
  EXPECT_FALSE(session->read_only());
  EXPECT_EQ(loaded_names(*session), "regions");
  EXPECT_EQ(first_cell(*session, "connection", 1), "false");
}

// Name and file are the same for each statement, so the line number is what tells them apart in
// labels such as `reports/orders.sql:7`.
Statement statement(std::string sql, bool keeps, std::uint64_t line = 1) {
  return {"orders", "reports/orders.sql", line, std::move(sql), keeps, sqlsplit::classify(sql)};
}

TEST(ExecuteStatement, SpoolsKeptResultsAndReportsEachStatement) {
  TempDir dir;
  RecordingUi ui;
  auto session = make_session(dir, false);
  const fs::path run_dir = dir.path() / "target/run/orders/default";
  // `execute_statement` doesn't make the spool directory; the failure test below relies on that.
  fs::create_directories(run_dir / ".spool");
  std::vector<Produced> produced;
  const Statement statements[] = {
      statement("none 5", false, 1), statement("none", false, 2), statement("rows 1", false, 3),
      statement("rows 1234567 cols 1 same", true, 4), statement("batches cols 2", true, 5)};
  // `n` names the spool file and counts statements, not results: the two kept ones are at
  // positions 3 and 4, so the files are `3.arrow` and `4.arrow`, with no 0 to 2.
  for (std::uint64_t n = 0; n < std::size(statements); ++n)
    ASSERT_TRUE(execute_statement(ui, *session, run_dir, n, statements[n], std::nullopt, produced));
  EXPECT_EQ(ui.events, (std::vector<std::string>{
                           "step Executed reports/orders.sql:1  no result set (5 affected)",
                           "step Executed reports/orders.sql:2  no result set",
                           "step Executed reports/orders.sql:3  1 row",
                           "step Executed reports/orders.sql:4  1,234,567 rows",
                           "step Executed reports/orders.sql:5  0 rows",
                       }));
  EXPECT_EQ(ui.sql.front(), "reports/orders.sql:1 | none 5");
  // Results nobody keeps leave no file; the numbers run across the binding.
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(run_dir / ".spool")) files.push_back(entry.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<fs::path>{"3.arrow", "4.arrow"}));
  ASSERT_EQ(produced.size(), 2u);
  EXPECT_EQ(produced[0].rows, 1234567u);
  EXPECT_EQ(produced[1].rows, 0u);
  EXPECT_EQ(produced[1].schema->num_fields(), 2);
  // A kept result without rows still gets a readable file, and its columns come from the schema
  // alone.
  auto empty = columnar::ipc::FileReader::open_path((run_dir / ".spool/4.arrow").string());
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->schema()->num_fields(), 2);
}

TEST(ExecuteStatement, FailuresNameTheStatement) {
  TempDir dir;
  RecordingUi ui;
  auto session = make_session(dir, false);
  const fs::path run_dir = dir.path() / "run";
  fs::create_directories(run_dir / ".spool");
  std::vector<Produced> produced;
  auto failed = execute_statement(ui, *session, run_dir, 0, statement("fail relation missing", true, 7), std::nullopt,
                                  produced);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "reports/orders.sql:7: relation missing");
  EXPECT_EQ(ui.sql, std::vector<std::string>{"reports/orders.sql:7 | fail relation missing"});  // logged before

  // The same `none` is fine when the result isn't kept; it fails here because `keeps` is true and
  // there is nothing to show.
  auto no_result = execute_statement(ui, *session, run_dir, 1, statement("none", true, 2), std::nullopt, produced);
  ASSERT_FALSE(no_result);
  EXPECT_EQ(no_result.error().message,
            "reports/orders.sql:2: `orders` makes a tab, but its last statement returned no result set; if the query "
            "only prepares data (a temp view, a SET), add `tab: false` to it in the YAML");

  // The spool directory is missing: the file can't be made.
  auto unwritable = execute_statement(ui, *session, dir.path() / "elsewhere", 2, statement("rows 3", true),
                                      std::nullopt, produced);
  ASSERT_FALSE(unwritable);
  // `rfind(prefix, 0) == 0` tests for a prefix. The rest of the message comes from the failed file
  // creation, so it isn't pinned down.
  EXPECT_EQ(unwritable.error().message.rfind("reports/orders.sql:1: ", 0), 0u) << unwritable.error().message;
  // A failed statement must add no entry to `produced`, and three have failed by now.
  EXPECT_TRUE(produced.empty());

  // A preview's limit reaches the source.
  ASSERT_TRUE(execute_statement(ui, *session, run_dir, 3, statement("rows 100", true), 10, produced));
  EXPECT_EQ(produced.back().rows, 10u);
}

TEST(CheckSessions, PassesWhenTheSourceHoldsSessionsAndFailsOnItsErrors) {
  TempDir dir;
  EXPECT_TRUE(check_sessions(*make_session(dir, false), 3, "testsource"));
  Session missing(result::fail("not installed"), dir.path(), Json::object(), {}, false);
  // The session's own error passes through as it is, without being reworded as a missing
  // capability.
  EXPECT_EQ(check_sessions(missing, 3, "testsource").error().message, "not installed");
}

TEST(CheckSessions, ASourceWithoutSessionsRunsNothing) {
  TempDir dir;
  ::setenv("FAKE_SCRIPT",
           R"([{"send": [{"type": "hello", "protocol_version": 0, "kind": "source", "name": "flat",
                          "version": "1.0.0", "capabilities": ["check"]}]},
               {"send": [{"type": "ok"}]}])",
           1);
  Session session(fs::path(QEL_SOURCE_DIR) / "qel-protocol/host/tests/qel-source-scripted", dir.path(),
                  Json::object(), {}, false);
  // The session starts its process lazily, inside this call, so the script must be in the
  // environment before it. The variable is removed before the assertions, since a failing ASSERT
  // leaves the test at once and would let the script reach later tests.
  auto got = check_sessions(session, 2, "flat");
  ::unsetenv("FAKE_SCRIPT");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "this Binding runs 2 statements, but the `flat` source plugin can't hold one session across them; nothing "
            "was run");
}

TEST(LiveCheck, ASourceThatCantCheckIsWarnedAbout) {
  TempDir dir;
  RecordingUi ui;
  ::setenv("FAKE_SCRIPT",
           R"([{"send": [{"type": "hello", "protocol_version": 0, "kind": "source", "name": "flat",
                          "version": "1.0.0", "capabilities": ["sessions"]}]},
               {"send": [{"type": "ok"}]}])",
           1);
  Session session(fs::path(QEL_SOURCE_DIR) / "qel-protocol/host/tests/qel-source-scripted", dir.path(),
                  Json::object(), {}, false);
  auto got = live_check(ui, session, {statement("select 1", true)}, "flat");
  ::unsetenv("FAKE_SCRIPT");
  // Not being able to check is a warning, not a failure: the call succeeds, and no statement is
  // logged because none was sent.
  EXPECT_TRUE(got);
  EXPECT_EQ(ui.events, std::vector<std::string>{
                           "warn   not checkable: the `flat` source plugin can't check statements without running them"});
  EXPECT_TRUE(ui.sql.empty());
}

TEST(LiveCheck, RunsSetupsChecksTheRestAndNotesPossibleFalsePositives) {
  TempDir dir;
  RecordingUi ui;
  auto session = make_session(dir, false);
  Statement setup = statement("none", false, 1);
  // This kind makes the check really run the statement, so its log label below has no `(check)`.
  setup.kind = sqlsplit::StatementKind::TempSetup;
  Statement update = statement("update t", false, 3);
  const std::vector<Statement> statements = {setup, statement("select 1", true, 2), update,
                                             statement("bad select", true, 4)};
  auto got = live_check(ui, *session, statements, "testsource");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "reports/orders.sql:4: syntax error near `bad` (may be a false positive: the setup statement at "
            "reports/orders.sql:3 wasn't executed during the check)");
  EXPECT_EQ(ui.sql, (std::vector<std::string>{"reports/orders.sql:1 | none", "reports/orders.sql:2 (check) | select 1",
                                              "reports/orders.sql:3 (check) | update t",
                                              "reports/orders.sql:4 (check) | bad select"}));
  EXPECT_TRUE(live_check(ui, *session, {statement("select 1", true)}, "testsource"));
}

}  // namespace
}  // namespace qel_core::run
