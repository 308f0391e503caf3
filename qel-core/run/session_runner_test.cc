/*
 * Drives a SessionRunner against the test source plugin and checks the row cap, the refusal to
 * write, the masking of refused SQL, column listing and lookup loading. Each test builds its own
 * Runner, which ties a temporary directory, a session and a runner together and collects the
 * logged SQL in `sql`. Statement texts such as `rows 10 cols 2 batch 4` tell the plugin what to
 * answer.
 */
#include "qel-core/run/session_runner.h"

#include <stdlib.h>

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "qel-core/run/tests/fixture.h"

namespace qel_core::run {
namespace {

using testing::TempDir;

// Declaration order matters: `dir` must exist before the session takes its path, and `sql` before
// the runner whose log sink appends to it. The sink captures `this`, so a Runner must stay where
// it was built.
struct Runner {
  explicit Runner(bool unmanaged)
      : session(std::make_shared<Session>(testing::test_plugin("qel-source-testsource"), dir.path(),
                                          Json{{"host", "h"}}, LogSink{}, unmanaged)),
        runner(session, [this](std::string_view label, std::string_view text) {
          sql.push_back(fmt::format("{} | {}", label, text));
        }) {}
  TempDir dir;
  std::shared_ptr<Session> session;
  std::vector<std::string> sql;
  SessionRunner runner;
};

lookups::Table regions() {
  lookups::Table table;
  table.columns = {"code"};
  table.types = {lookups::ColType::String};
  table.rows = {{std::string("eu")}, {std::string("us")}};
  return table;
}

TEST(SessionRunner, RunQueryReturnsUpToItsCap) {
  Runner r(false);
  // Ten rows in batches of 4 arrive as 4, 4 and 2, so a result exactly at the cap also has to be
  // joined across batches.
  auto ten = r.runner.run_query("rows 10 cols 2 batch 4", 10);
  ASSERT_TRUE(ten) << ten.error().message;
  EXPECT_EQ(ten->columns, (std::vector<std::string>{"c0", "c1"}));
  EXPECT_EQ(ten->rows.size(), 10u);

  auto eleven = r.runner.run_query("rows 11 cols 2 batch 4", 10);
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().message,
            "run_query() returned more than 10 rows; it's meant for small lookups — raise the cap with "
            "`run_query(sql, max_rows=N)` or `run_query_max_rows` in qel_project.yml");

  // A statement without a result set is a success with no columns here, while `columns()` turns it
  // into an error.
  auto none = r.runner.run_query("none 4", 10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->columns.empty());
  EXPECT_TRUE(none->rows.empty());

  auto empty = r.runner.run_query("batches cols 3", 10);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->columns.size(), 3u);

  auto failed = r.runner.run_query("fail no such table", 10);
  EXPECT_EQ(failed.error().message, "run_query() failed: no such table");
  EXPECT_EQ(r.sql.back(), "run_query() | fail no such table");  // logged before it was sent

  // The largest cap can't be asked for one more row: it stays the largest.
  EXPECT_EQ(cap_plus_one(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(r.runner.run_query("rows 3", std::numeric_limits<std::uint64_t>::max()));
}

TEST(SessionRunner, AnUnmanagedReportsRunQueryOnlyReads) {
  Runner r(true);
  auto temp = r.runner.run_query("create temp table t as select 1", 10);
  ASSERT_FALSE(temp);
  EXPECT_EQ(temp.error().message,
            "run_query() in an unmanaged report may only read, but got `create temp table t as select 1`; give the "
            "report a YAML to declare it");
  // The refusal comes before the logging, so a refused statement leaves no entry.
  EXPECT_TRUE(r.sql.empty());
}

// Set while globals are initialised, so the variable is in the environment before a test body
// runs; the comma expression makes the flag true.
const bool kLongSecret = (::setenv("QEL_SECRET_SUMMARY_TEST", "LONGSECRETVALUE12345", 1), true);

TEST(SessionRunner, TheSummaryOfARefusedStatementIsMaskedBeforeItIsCut) {
  ASSERT_TRUE(kLongSecret);
  // 34 characters of SQL and 20 of padding put the secret at characters 55 to 74. Cut first at 60,
  // the text would keep `LONGSE`, which no longer matches the whole secret and so would escape the
  // mask.
  Runner r(true);
  // The secret straddles the 60th character, where the summary is cut.
  auto refused = r.runner.run_query("with x as (insert into t values ('" + std::string(20, 'a') +
                                        "LONGSECRETVALUE12345')) select 1",
                                    10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.find("LONGS"), std::string::npos) << refused.error().message;
  EXPECT_NE(refused.error().message.find("*****"), std::string::npos) << refused.error().message;
}

TEST(SessionRunner, ColumnsAskForOneRow) {
  Runner r(false);
  auto columns = r.runner.columns("rows 100 cols 3");
  ASSERT_TRUE(columns) << columns.error().message;
  EXPECT_EQ(*columns, (std::vector<render::Column>{{"c0", "Int64"}, {"c1", "Float64"}, {"c2", "Utf8"}}));
  EXPECT_EQ(r.runner.columns("none").error().message, "the query returned no result set");
  EXPECT_EQ(r.sql.front(), "columns() | rows 100 cols 3");
}

TEST(SessionRunner, LoadingMakesTheSessionReadWriteForGood) {
  Runner r(true);
  ASSERT_TRUE(r.runner.columns("connection"));  // starts the session, read-only
  EXPECT_TRUE(r.session->read_only());
  auto loaded = r.runner.load("regions", regions());
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_TRUE(*loaded);
  EXPECT_EQ((*loaded)->relation, "temp.regions");
  EXPECT_FALSE(r.session->read_only());
  EXPECT_TRUE(r.session->loaded());
  EXPECT_EQ(r.sql.back(), "lookup `regions` | -- 2 rows loaded through the plugin's `load` request");
  // The table name picks the plugin's answer: `warn` still succeeds and carries its message in
  // `note`, `fail` is an error.
  auto warned = r.runner.load("warn", regions());
  EXPECT_EQ((*warned)->note, "loaded with a warning");
  EXPECT_EQ(r.runner.load("fail", regions()).error().message, "load failed");
}

}  // namespace
}  // namespace qel_core::run
