// Statements run through the real program: results, batches, row limits,
// transactions, checks and a host that goes away mid-stream.
#include "plugins/source-postgres/session.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "columnar/array.h"
#include "plugins/source-postgres/tests/plugin_fixture.h"
#include "qel-protocol/numeric_text.h"

namespace source_postgres::testing {
namespace {

// Fixture for the tests below: they send statements through one open plugin session, so temp
// tables, sequences, transactions and settings made by one call are still there for the next.
class Execute : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    // A skip raised in the base `SetUp` returns only from that function, so without this test
    // `open` would still run.
    if (IsSkipped()) return;
    open();
  }
  // A table of its own per test process, so parallel tests never meet.
  std::string table(const char* stem) { return std::string(stem) + "_" + std::to_string(::getpid()); }
};

// Two rows go through one select: row 0 pins each type's decoded value, row 1, built from
// defaults, is null in each column. The expected types, values and nulls are matched by column
// position, so a column added to the table needs its place in `types` and in the loop count.
TEST_F(Execute, EveryTypeThroughThePlugin) {
  // The enum is a permanent type, unlike the temp table, so one left by an earlier run has to go
  // before it can be created again.
  run("drop type if exists qel_mood_e2e cascade");
  run("create type qel_mood_e2e as enum ('ok', 'meh')");
  run("create temp table every (b bool, i2 int2, i4 int4, i8 int8, f4 float4, f8 float8, t text, v varchar(5), "
      "c char(3), n name, d date, tm time, ts timestamp, tz timestamptz, u uuid, j json, jb jsonb, by bytea, "
      "dec numeric(10,2), num numeric, e qel_mood_e2e)");
  run("insert into every values (true, 2, 4, 8, 0.5, 0.25, 'text', 'var', 'ch', 'nm', '2024-02-29', '12:34:56.789', "
      "'2024-02-29 12:34:56.789', '2024-02-29 12:34:56.789+01', '123e4567-e89b-12d3-a456-426614174000', "
      "'{\"x\": 1.50, \"x\": 2}', '{\"x\": 1.50}', '\\x0102', 12.50, 1.50, 'meh')");
  run("insert into every default values");
  auto r = execute("select * from every");
  ASSERT_FALSE(r.error) << *r.error;
  ASSERT_EQ(r.batches.size(), 1u);
  const auto& batch = r.batches[0];
  // The two numerics differ: `numeric(10,2)` fixes a scale and becomes a decimal, while plain
  // `numeric` has none and travels as text, as does the enum.
  const char* types[] = {"Boolean", "Int16", "Int32", "Int64", "Float32", "Float64", "Utf8", "Utf8", "Utf8", "Utf8",
                         "Date32", "Time64(Microsecond)", "Timestamp(Microsecond, None)",
                         "Timestamp(Microsecond, Some(\"UTC\"))", "Utf8", "Utf8", "Utf8", "Binary",
                         "Decimal128(10, 2)", "Utf8", "Utf8"};
  ASSERT_EQ(batch.num_columns(), 21);
  for (int i = 0; i < 21; ++i) {
    SCOPED_TRACE(batch.column_name(i));
    EXPECT_EQ(batch.schema()->field(i)->type()->to_string(), types[i]);
    EXPECT_TRUE(batch.column(i)->is_null(1));
    EXPECT_TRUE(batch.schema()->field(i)->nullable());
  }
  auto text = [&](int c) { return std::string(std::static_pointer_cast<columnar::StringArray>(batch.column(c))->value(0)); };
  // `char(3)` pads to its length, so 'ch' comes back with one trailing space.
  EXPECT_EQ(text(8), "ch ");
  // Days since 1970-01-01: 19723 up to 2024-01-01, plus 31 for January and 28 to reach the 29th.
  EXPECT_EQ(std::static_pointer_cast<columnar::Date32Array>(batch.column(10))->value(0), 19782);
  // 12:34:56.789 is 43200 + 2040 + 56.789 = 45296.789 seconds, held in microseconds.
  EXPECT_EQ(std::static_pointer_cast<columnar::Time64Array>(batch.column(11))->value(0), 45296789000);
  // 19782 days of 86400 seconds plus 45296.789 seconds, in microseconds; with no zone the clock
  // time is taken as it stands.
  EXPECT_EQ(std::static_pointer_cast<columnar::TimestampArray>(batch.column(12))->value(0), 1709210096789000);
  // The input is at +01, so the UTC instant lies 3600 seconds before the zoneless value above.
  EXPECT_EQ(std::static_pointer_cast<columnar::TimestampArray>(batch.column(13))->value(0), 1709206496789000);
  EXPECT_EQ(text(14), "123e4567-e89b-12d3-a456-426614174000");
  // `json` keeps the duplicate key and the trailing zero of 1.50; only the spacing between tokens
  // goes. A parse into numbers and a map would lose both.
  EXPECT_EQ(text(15), R"({"x":1.50,"x":2})");
  EXPECT_EQ(text(16), R"({"x":1.50})");
  EXPECT_EQ(std::static_pointer_cast<columnar::BinaryArray>(batch.column(17))->value(0), "\x01\x02");
  EXPECT_EQ(std::static_pointer_cast<columnar::Decimal128Array>(batch.column(18))->format_value(0), "12.50");
  EXPECT_EQ(text(19), "1.50");
  EXPECT_EQ(text(20), "meh");
}

TEST_F(Execute, NumericsWithoutPrecisionAreMarkedAsNumbersPassedAsText) {
  auto r = execute(
      "select sum(x) as s, avg(x) as a, round(x, 2) as r, x::numeric(10,2) as d, x::text as t "
      "from (values (1.5::numeric(10,1))) v(x) group by x");
  ASSERT_FALSE(r.error) << *r.error;
  ASSERT_EQ(r.batches.size(), 1u);
  const auto& schema = *r.batches[0].schema();
  // `sum`, `avg` and `round` return a numeric without a declared precision, even from a
  // `numeric(10,1)` input, so they are marked. The cast to `numeric(10,2)` has a scale again, and
  // `x::text` is real text, which must not pass for a number.
  const bool marked[] = {true, true, true, false, false};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(schema.field(i)->name());
    EXPECT_EQ(qel_protocol::numeric_text::is_marked(*schema.field(i)), marked[i]);
  }
  EXPECT_EQ(std::static_pointer_cast<columnar::StringArray>(r.batches[0].column(1))->value(0),
            "1.50000000000000000000");
}

TEST_F(Execute, UnreadableColumnsFailBeforeTheResult) {
  struct Case {
    const char* sql;
    const char* error;
  };
  // The names come from the server's type catalogue: an array type is its element's name after an
  // underscore, and the quoted `"char"` is a one-byte type distinct from `char(n)`, which can be
  // read.
  const Case cases[] = {
      {"select interval '1 day' as span",
       "column `span` has type `interval`, which QEL can't read yet; cast it in the query, e.g. `span::text`"},
      {"select array[1, 2] as xs",
       "column `xs` has type `_int4`, which QEL can't read yet; cast it in the query, e.g. `xs::text`"},
      {"select 'a'::\"char\" as c",
       "column `c` has type `char`, which QEL can't read yet; cast it in the query, e.g. `c::text`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = execute(c.sql);
    EXPECT_FALSE(r.columns);  // no `result` reply came first
    EXPECT_EQ(r.error, c.error);
  }
  // A type created at run time has no fixed OID, so its name has to be looked up. An array of an
  // enum must not be taken for the enum itself, which is readable.
  run("drop type if exists qel_mood_arr cascade");
  run("create type qel_mood_arr as enum ('a')");
  EXPECT_EQ(execute("select array['a'::qel_mood_arr] as ms").error,
            "column `ms` has type `_qel_mood_arr`, which QEL can't read yet; cast it in the query, e.g. `ms::text`");
  // The session goes on after each refusal.
  EXPECT_EQ(execute("select 1 as a").rows(), 1);
}

// Text is read as UTF-8 only: a statement that changes the client encoding
// fails, naming the setting, even when its rows have gone (they were
// decoded as UTF-8 from other bytes); the session reads right afterwards.
TEST_F(Execute, ChangingTheClientEncodingFailsTheStatement) {
  const std::string t = table("qel_encoding");
  run("create temp table " + t + " (v text)");
  // Chosen so that a wrong decode would go unnoticed: as LATIN1 these two characters are the bytes
  // C3 A9, which are also valid UTF-8, for a single different character. Checking the bytes alone
  // would not catch it.
  run("insert into " + t + " values ('\u00c3\u00a9')");
  const std::string latin1 =
      "the session's `client_encoding` is now LATIN1, but QEL reads text only as UTF-8; leave `client_encoding` "
      "alone in the query (the server converts text to UTF-8 itself)";
  // The second statement changes the setting while it returns rows. Its `false` makes the change
  // last for the session rather than the transaction, so it is still in force when the statement
  // ends.
  for (const std::string& sql : std::vector<std::string>{"set client_encoding = 'LATIN1'",
                                "select set_config('client_encoding', 'latin1', false) as s, v from " + t}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(execute(sql).error, latin1);
    // Reading the same value in the same session shows the setting went back to UTF8.
    auto after = execute("select v from " + t);
    ASSERT_FALSE(after.error) << *after.error;
    EXPECT_EQ(std::static_pointer_cast<columnar::StringArray>(after.batches.at(0).column(0))->value(0),
              "\u00c3\u00a9");
  }
  // Another spelling of UTF-8 is UTF-8.
  EXPECT_FALSE(execute("set client_encoding = 'utf-8'").error);
}

TEST_F(Execute, BatchesOf8192) {
  struct Case {
    int rows;
    std::vector<std::int64_t> batches;
  };
  // A full last batch is not followed by an empty one (8192 gives one batch), the remainder goes
  // out last (20000 - 2 * 8192 = 3616), and a result with no rows still sends one batch of 0.
  const Case cases[] = {{8192, {8192}}, {8193, {8192, 1}}, {20000, {8192, 8192, 3616}}, {0, {0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    auto r = execute("select g as n from generate_series(1, " + std::to_string(c.rows) + ") g");
    ASSERT_FALSE(r.error) << *r.error;
    std::vector<std::int64_t> sizes;
    for (const auto& b : r.batches) sizes.push_back(b.num_rows());
    EXPECT_EQ(sizes, c.batches);
    EXPECT_EQ(r.rows_sent, static_cast<std::uint64_t>(c.rows));
  }
}

TEST_F(Execute, StatementsWithoutRows) {
  const std::string t = table("qel_norows");
  auto created = execute("create table " + t + " (a int)");
  EXPECT_EQ(created.no_result, 0u);
  EXPECT_EQ(execute("insert into " + t + " values (1), (2)").no_result, 2u);
  // A row limit does not apply to a statement without result columns: both rows go in and are
  // counted.
  EXPECT_EQ(execute("insert into " + t + " values (3), (4)", 5).no_result, 2u);
  // Two inserts of two rows each came before, so the update touches four.
  EXPECT_EQ(execute("update " + t + " set a = a + 1").no_result, 4u);
  EXPECT_EQ(execute("select 1; select 2").error, "ERROR: cannot insert multiple commands into a prepared statement");
  EXPECT_EQ(execute("select 1/0 as x").error, "ERROR: division by zero");
  // A NUL would cut the text short at the client: here the `where`.
  const std::string cut = "delete from " + t + std::string(1, '\0') + " where a = 1";
  // Cut at the NUL, the delete would empty the table, though after the update above no row has a =
  // 1. It must fail before anything reaches the server.
  EXPECT_EQ(execute(cut).error, "error encoding message to server: the statement contains a NUL character");
  EXPECT_EQ(error_of(request(Request{Request::Check{cut}})),
            "error encoding message to server: the statement contains a NUL character");
  // This has no result columns to describe, yet the server answers by starting a copy. The session
  // has to get out of that state, or the next select would fail.
  auto copy = execute("copy (select 1) to stdout");
  EXPECT_EQ(copy.error, "unexpected message from server");
  EXPECT_EQ(execute("select 2 as b").rows(), 1);
  EXPECT_EQ(execute("drop table " + t).no_result, 0u);
}

TEST_F(Execute, RowLimits) {
  run("create temporary sequence calls");
  // Each row the server produces calls nextval once: the count shows what
  // the server really fetched.
  const std::string sql = "select nextval('calls') as n from generate_series(1, 100000)";
  auto ten = execute(sql, 10);
  ASSERT_FALSE(ten.error) << *ten.error;
  ASSERT_EQ(ten.batches.size(), 1u);
  EXPECT_EQ(ten.batches[0].num_rows(), 10);
  EXPECT_EQ(ten.rows_sent, 10u);
  auto calls = execute("select last_value from calls");
  // Equal to the limit: the cursor fetched 10 rows and no more. Reading `last_value` doesn't
  // advance the sequence.
  EXPECT_EQ(std::static_pointer_cast<columnar::Int64Array>(calls.batches[0].column(0))->value(0), 10);

  // A limit of 0 fetches nothing at all: the result, one empty batch.
  auto none = execute(sql, 0);
  ASSERT_FALSE(none.error) << *none.error;
  EXPECT_EQ(none.columns, std::vector<std::string>{"n"});
  EXPECT_EQ(none.rows(), 0);
  EXPECT_EQ(none.rows_sent, 0u);
  calls = execute("select last_value from calls");
  // Still 10, so the limit of 0 produced no row on the server either.
  EXPECT_EQ(std::static_pointer_cast<columnar::Int64Array>(calls.batches[0].column(0))->value(0), 10);

  // 2^40 is far above `kMaxRowLimit`, so the limit is capped rather than overflowing; the batches
  // are those of an unlimited read, 8192 + 8192 + 3616.
  auto huge = execute("select g from generate_series(1, 20000) g", std::uint64_t{1} << 40);
  EXPECT_EQ(huge.rows(), 20000);
  EXPECT_EQ(huge.batches.size(), 3u);

  // Statements a cursor can't hold still honour the limit.
  const std::string t = table("qel_returning");
  run("create table " + t + " (a int)");
  // A cursor can't be declared for an insert, so the limit holds back rows on the client only: two
  // are passed on, but the statement runs to its end and the count below finds five.
  auto returning = execute("insert into " + t + " select generate_series(1, 5) returning a", 2);
  EXPECT_EQ(returning.rows(), 2);
  auto all = execute("select count(*) as c from " + t);
  EXPECT_EQ(std::static_pointer_cast<columnar::Int64Array>(all.batches[0].column(0))->value(0), 5);
  run("drop table " + t);
  EXPECT_EQ(execute("show timezone", 1).rows(), 1);
}

// The statement of a row-limited execute must not end the transaction the
// user's own statements began: their later rollback still undoes their work.
TEST_F(Execute, RowLimitInsideTheUsersTransaction) {
  const std::string t = table("qel_txn");
  // Created before `begin`, so the rollback removes the row but leaves the table there to be
  // counted.
  run("create table " + t + " (a int)");
  run("begin");
  run("insert into " + t + " values (1)");
  auto limited = execute("select a from " + t, 1);
  EXPECT_EQ(limited.rows(), 1);
  // A failing row-limited statement leaves the transaction usable too.
  EXPECT_EQ(execute("select 1 / (a - 1) as x from " + t, 5).error, "ERROR: division by zero");
  // PostgreSQL refuses further statements in a failed transaction. With a = 1 the division above
  // was by zero, so this works only because the savepoint was rolled back.
  EXPECT_EQ(execute("select a from " + t).rows(), 1);
  run("rollback");
  // A second connection sees committed rows only: a count of 0 shows that neither limited
  // statement committed the user's insert.
  auto conn = direct();
  EXPECT_EQ(scalar(conn.get(), "select count(*) from " + t), "0");
  run("drop table " + t);

  // Outside a transaction the statement gets one of its own and leaves none open.
  auto backend = execute("select pg_backend_pid() as pid");
  const auto pid = std::static_pointer_cast<columnar::Int32Array>(backend.batches[0].column(0))->value(0);
  EXPECT_EQ(execute("select 1 as a", 3).rows(), 1);
  // Asked from the other connection, because a session looking at itself would show as active. A
  // transaction left open would read "idle in transaction".
  EXPECT_EQ(scalar(conn.get(), "select state from pg_stat_activity where pid = " + std::to_string(pid)), "idle");
}

TEST_F(Execute, CheckRunsExactlyOneStatementWithoutRunningIt) {
  const std::string t = table("qel_check");
  run("create table " + t + " (a int)");
  run("insert into " + t + " values (1)");
  EXPECT_NE(request(Request{Request::Check{"select * from " + t}}).get<Response::Ok>(), nullptr);
  // The position counts in the user's own text, where `qel_nowhere` starts at character 15, not in
  // a text with "explain" put before it.
  EXPECT_EQ(error_of(request(Request{Request::Check{"select * from qel_nowhere"}})),
            "ERROR: relation \"qel_nowhere\" does not exist (at character 15 of the statement)");
  // A second statement in the text never runs...
  EXPECT_EQ(error_of(request(Request{Request::Check{"select 1; drop table " + t}})),
            "ERROR: cannot insert multiple commands into a prepared statement");
  // ...nor does a text that would make "explain" run the statement.
  EXPECT_NE(error_of(request(Request{Request::Check{"analyze delete from " + t}})), "");
  // Both spellings would turn into options of "explain" once it is put in front, and so carry out
  // the delete. Neither is a valid statement on its own, which is why they are refused.
  EXPECT_NE(error_of(request(Request{Request::Check{"(analyze) delete from " + t}})), "");
  EXPECT_NE(request(Request{Request::Check{"delete from " + t}}).get<Response::Ok>(), nullptr);
  auto conn = direct();
  // The single row and its table outlived the checks above, the plain delete included, so none of
  // them ran.
  EXPECT_EQ(scalar(conn.get(), "select count(*) from " + t), "1");
  run("drop table " + t);
}

// The host closes its end of the pipe while rows stream: the program stops,
// and so does the server's work on the statement.
TEST_F(Execute, HostGoneMidStream) {
  // An ignored signal stays ignored in a spawned process, so a write to the closed pipe returns an
  // error there instead of killing the program, and the exit status below can be checked.
  std::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  // Close-on-exec keeps this side's pipe ends out of the child. If it inherited `out[0]`, its own
  // output pipe would keep a reader and closing it here would go unnoticed. The duplicates made
  // onto stdin and stdout don't carry the flag.
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const std::string path = plugin_path();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);

  qel_protocol::io::FdSink to_sink(in[1]);
  qel_protocol::io::BufferedWriter to(to_sink);
  qel_protocol::io::FdSource from_source(out[0]);
  qel_protocol::io::BufferedReader from(from_source);
  // Part of the statement's text, so that its backend can be found in `pg_stat_activity`.
  const std::string marker = "qel_gone_" + std::to_string(::getpid());
  ASSERT_TRUE(qel_protocol::frame::write_json(to, Request{Request::Hello{0, 0, "test"}}));
  ASSERT_TRUE(qel_protocol::frame::write_json(to, Request{Request::Open{server_.connection(), false}}));
  // The join yields 10^10 rows, too many to finish before the pipes close. The cast to `int8`
  // matters: products reach 10^10, past the `int4` range, and an overflow would end the statement
  // early.
  ASSERT_TRUE(qel_protocol::frame::write_json(
      to, Request{Request::Execute{"select a.g::int8 * b.g as n, '" + marker + "' as m from generate_series(1, 100000) a(g), generate_series(1, 100000) b(g)", std::nullopt}}));
  // hello, ok, result, then the first batch
  for (int i = 0; i < 4; ++i) {
    auto frame = qel_protocol::frame::read_frame(from);
    ASSERT_TRUE(frame) << i;
    // The first three frames are JSON replies and the fourth is Arrow data. Waiting for it makes
    // sure the stream is under way when the pipes close.
    ASSERT_EQ(std::holds_alternative<qel_protocol::frame::Frame::Arrow>(frame->value), i == 3) << frame->debug();
  }
  const auto start = std::chrono::steady_clock::now();
  ::close(out[0]);
  ::close(in[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // A normal exit, not death by a signal, shows that the program handled the failed write itself.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);  // its error reply couldn't be written

  auto conn = direct();
  // The server ends the query once it finds its client gone: a wait that a
  // loaded machine can stretch, so the limit is generous.
  std::string running = "1";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (true) {
    // This query contains the marker too, so its own backend is left out. An idle backend still
    // lists its last statement, so 0 means the connection itself has ended.
    running = scalar(conn.get(), "select count(*) from pg_stat_activity where query like '%" + marker +
                                     "%' and pid <> pg_backend_pid()");
    // The deadline is tested after the count is read, so on a timeout `running` keeps the last
    // count and the check below reports it.
    if (running == "0" || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(running, "0");
}

}  // namespace
}  // namespace source_postgres::testing
