// Reading rows as a binary COPY stream: the statements it wraps, the stream
// parser on hand-made bytes, and through the real program, that COPY and
// single-row mode give the same batches and the same failures.
#include "plugins/source-postgres/copy_stream.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "columnar/array.h"
#include "plugins/source-postgres/tests/plugin_fixture.h"

namespace source_postgres::testing {
namespace {

// Compares the generated text exactly, without a server; `std::nullopt` marks a statement that has
// to run on its own.
TEST(CopyStatement, WrapsQueriesOnly) {
  struct Case {
    const char* sql;
    std::optional<std::string> copy;
  };
  // Leading blanks and comments stay in the output, while blanks and semicolons at the end go: `
  // SELECT 1 ;; \n` keeps its two leading spaces and ends at the 1. The first word is matched
  // whole, so `selected` and `select_1` don't count as `select`. An unclosed comment swallows the
  // rest of the text and leaves an empty word, which matches nothing.
  const Case cases[] = {
      {"select 1", "COPY (select 1\n) TO STDOUT (FORMAT binary)"},
      {"  SELECT 1 ;; \n", "COPY (  SELECT 1\n) TO STDOUT (FORMAT binary)"},
      {"select 1 -- the last line's comment", "COPY (select 1 -- the last line's comment\n) TO STDOUT (FORMAT binary)"},
      {"select 1 -- a comment;", "COPY (select 1 -- a comment\n) TO STDOUT (FORMAT binary)"},
      {"/* a /* nested */ comment */ (values (1))", "COPY (/* a /* nested */ comment */ (values (1))\n) TO STDOUT (FORMAT binary)"},
      {"-- first\nwith x as (select 1) select * from x",
       "COPY (-- first\nwith x as (select 1) select * from x\n) TO STDOUT (FORMAT binary)"},
      {"table t", "COPY (table t\n) TO STDOUT (FORMAT binary)"},
      {"Insert into t values (1) returning a", "COPY (Insert into t values (1) returning a\n) TO STDOUT (FORMAT binary)"},
      {"update t set a = 1 returning a", "COPY (update t set a = 1 returning a\n) TO STDOUT (FORMAT binary)"},
      {"delete from t returning a", "COPY (delete from t returning a\n) TO STDOUT (FORMAT binary)"},
      {"show timezone", std::nullopt},
      {"explain select 1", std::nullopt},
      {"fetch 1 from c", std::nullopt},
      {"execute p", std::nullopt},
      {"call p()", std::nullopt},
      {"selected", std::nullopt},
      {"select_1", std::nullopt},
      {"/* unclosed", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(copy_stream::statement(c.sql), c.copy);
  }
}

// Big-endian, as the stream has it: 2 becomes the bytes 00 02, and -1 becomes FF FF, the row count
// that ends the stream.
std::string be16(std::int16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
// As a value's length, -1 gives four FF bytes, which mark NULL; 0 is an empty value.
std::string be32(std::int32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string header(std::int32_t flags = 0, std::string extension = "") {
  // The length 11 is given because the signature ends in a NUL byte, which a plain C string would
  // lose. Without an extension the header is 19 bytes: 11 of signature, 4 of flags and 4 of
  // extension length.
  return std::string("PGCOPY\n\377\r\n\0", 11) + be32(flags) + be32(static_cast<std::int32_t>(extension.size())) +
         extension;
}

TEST(CopyParser, ReadsRowsNullsAndTheEnd) {
  // Held in a variable because the parser's values are views into it. The header takes 22 bytes
  // with its 3-byte extension, the first row 13, the second 11 and the end marker 2, so `pos` goes
  // to 35, 46 and then 48.
  const std::string stream = header(0, "ext") + be16(2) + be32(3) + "abc" + be32(-1) + be16(2) + be32(0) + be32(1) +
                             "x" + be16(-1);
  copy_stream::Parser parser(2);
  std::size_t pos = 0;
  ASSERT_EQ(parser.next(stream, pos), copy_stream::Parser::Status::Row);
  EXPECT_EQ(parser.row()[0], "abc");
  EXPECT_EQ(parser.row()[1], std::nullopt);
  ASSERT_EQ(parser.next(stream, pos), copy_stream::Parser::Status::Row);
  EXPECT_EQ(parser.row()[0], "");  // empty, not NULL
  EXPECT_EQ(parser.row()[1], "x");
  EXPECT_EQ(parser.next(stream, pos), copy_stream::Parser::Status::End);
  EXPECT_EQ(pos, stream.size());
}

// A row cut anywhere is incomplete and read whole once the rest comes.
TEST(CopyParser, RowCutAnywhere) {
  const std::string first = header() + be16(1) + be32(4) + "abcd";
  // The stream is 29 bytes. Cuts of 0 to 18 bytes fall inside the header and leave `pos` at 0;
  // from 19 on, the header is consumed and `pos` stays at 19, before the row.
  for (std::size_t cut = 0; cut < first.size(); ++cut) {
    SCOPED_TRACE(cut);
    copy_stream::Parser parser(1);
    std::size_t pos = 0;
    EXPECT_EQ(parser.next(first.substr(0, cut), pos), copy_stream::Parser::Status::Incomplete);
    EXPECT_LE(pos, cut);
    // The same parser and `pos` carry on with the longer data. This works because `first` begins
    // with the bytes already seen, and the parser remembers whether it has read the header.
    ASSERT_EQ(parser.next(first, pos), copy_stream::Parser::Status::Row);
    EXPECT_EQ(parser.row()[0], "abcd");
    EXPECT_EQ(pos, first.size());
  }
}

TEST(CopyParser, Malformed) {
  // Each stream is long enough to reach the check it aims at; a shorter one would come back as
  // Incomplete. The counts are judged against the parser's single column.
  const std::string rows[] = {
      std::string("PGCOPY\n\377\r\n\1", 11) + be32(0) + be32(0) + be16(1) + be32(0),  // signature
      header(1 << 16) + be16(1) + be32(0),                                           // rows carry OIDs
      header() + be16(2) + be32(0) + be32(0),                                        // two values, not one
      header() + be16(-2),                                                           // a negative count
      header() + be16(1) + be32(-5),                                                 // a negative length
  };
  for (const auto& stream : rows) {
    copy_stream::Parser parser(1);
    std::size_t pos = 0;
    EXPECT_EQ(parser.next(stream, pos), copy_stream::Parser::Status::Malformed);
  }
}

// Runs statements through the plugin in a session opened for each test. A transaction block is the
// switch between the paths: outside one, a wrappable statement goes as COPY; inside one, it runs
// in single-row mode.
class CopyPath : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so it has to be checked here
    // before a session is opened.
    if (IsSkipped()) return;
    open();
  }
  // The process id keeps test processes that share a database from using each other's tables.
  std::string table(const char* stem) { return std::string(stem) + "_" + std::to_string(::getpid()); }

  // The statement as the server ran it: COPY wraps it on the COPY path.
  std::string server_text(const std::string& sql) {
    // Meant for statements that select `current_query()`: the first column must be text, since the
    // cast below isn't checked.
    auto r = execute(sql);
    EXPECT_FALSE(r.error) << *r.error;
    if (r.batches.empty()) return "";
    return std::string(std::static_pointer_cast<columnar::StringArray>(r.batches[0].column(0))->value(0));
  }

  // The outcome on the COPY path (outside a transaction block) and in
  // single-row mode (inside one).
  std::pair<Outcome, Outcome> both_ways(const std::string& sql, std::optional<std::uint64_t> row_limit = std::nullopt) {
    // The statement runs twice. What the COPY run changes stays in the database, while the second
    // run is rolled back. The rollback also ends a block that a failure has aborted, in which the
    // server would refuse further statements.
    auto copied = execute(sql, row_limit);
    run("begin");
    auto single = execute(sql, row_limit);
    run("rollback");
    return {std::move(copied), std::move(single)};
  }

  static void expect_same(const Outcome& a, const Outcome& b) {
    EXPECT_EQ(a.error, b.error);
    EXPECT_EQ(a.columns, b.columns);
    EXPECT_EQ(a.rows_sent, b.rows_sent);
    EXPECT_EQ(a.no_result, b.no_result);
    // Batches are indexed in step below, so a different number of them ends the comparison here.
    // That leaves this helper only; the calling test goes on.
    ASSERT_EQ(a.batches.size(), b.batches.size());
    for (std::size_t i = 0; i < a.batches.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(a.batches[i].equals(b.batches[i]));
      // Repeats the comparison column by column so that a failure names the column. Stopping at
      // the smaller column count keeps the index valid for both batches.
      for (int c = 0; c < a.batches[i].num_columns() && c < b.batches[i].num_columns(); ++c)
        EXPECT_TRUE(a.batches[i].column(c)->equals(*b.batches[i].column(c))) << a.batches[i].column_name(c);
    }
  }
};

TEST_F(CopyPath, WhichStatementsStreamAsCopy) {
  // `current_query()` returns the text the server received, so the result itself shows which path
  // was taken.
  EXPECT_EQ(server_text("select current_query() as q"),
            "COPY (select current_query() as q\n) TO STDOUT (FORMAT binary)");
  // Inside the user's transaction block a refused COPY would end it.
  run("begin");
  EXPECT_EQ(server_text("select current_query() as q"), "select current_query() as q");
  run("rollback");
  // A last semicolon followed by a comment makes COPY's grammar refuse it:
  // the statement runs on its own.
  EXPECT_EQ(server_text("select current_query() as q; -- done"), "select current_query() as q; -- done");
  EXPECT_EQ(execute("show timezone").rows(), 1);
  EXPECT_EQ(execute("explain select 1").columns, std::vector<std::string>{"QUERY PLAN"});
}

// Every type read here, at its extremes and as NULL, in more rows than one
// batch holds: COPY and single-row mode give equal batches.
TEST_F(CopyPath, EveryTypeDecodesAlikeBothWays) {
  // The enum type outlives the session, unlike the temporary table below, so one left by an
  // earlier run has to go first.
  run("drop type if exists qel_mood_copy cascade");
  run("create type qel_mood_copy as enum ('ok', 'meh')");
  run("create temp table extremes (b bool, i2 int2, i4 int4, i8 int8, f4 float4, f8 float8, t text, v varchar(5), "
      "c char(3), n name, d date, tm time, ts timestamp, tz timestamptz, u uuid, j json, jb jsonb, by bytea, "
      "dec numeric(10,2), wide numeric(38,10), num numeric, e qel_mood_copy)");
  run("insert into extremes values (true, -32768, -2147483648, -9223372036854775808, '-Infinity', '-Infinity', '', "
      "'', '', '', '4713-01-01 BC', '00:00', '4713-01-01 00:00 BC', '4713-01-01 00:00+00 BC', "
      "'00000000-0000-0000-0000-000000000000', 'null', '[]', '\\x', -99999999.99, "
      "-9999999999999999999999999999.9999999999, 'NaN', 'ok')");
  run("insert into extremes values (false, 32767, 2147483647, 9223372036854775807, 'Infinity', 'Infinity', "
      "repeat('long ', 3000), 'abcde', 'abc', repeat('n', 63), '5874897-12-31', '24:00:00', "
      "'9999-12-31 23:59:59.999999', '9999-12-31 23:59:59.999999+00', 'ffffffff-ffff-ffff-ffff-ffffffffffff', "
      "'{\"a\": [1, 2.50, \"x\"], \"a\": {}}', '{\"k\": [true, null, 1e3]}', '\\x00ff10', 99999999.99, "
      "9999999999999999999999999999.9999999999, 123456789012345678901234567890.123456789, 'meh')");
  // Zeros, NaN, and text with accents, quotes and a line feed. The timestamptz 23:00 at offset -01
  // is midnight UTC on 2000-01-01, the point PostgreSQL counts its timestamps from.
  run("insert into extremes values (true, 0, 0, 0, 'NaN', 'NaN', E'h\\u00e9llo \\u20ac, \"q\"\\n', 'x', 'a', 'x', "
      "'2000-01-01', '23:59:59.999999', '2000-01-01 00:00', '1999-12-31 23:00-01', "
      "'123e4567-e89b-12d3-a456-426614174000', '\"s\"', '\"s\"', '\\x00', 0.01, 0, -0.000001, 'ok')");
  // An int4 of -1 has the same four bytes as the NULL marker, so it tests that lengths and values
  // aren't confused. The floats are the smallest above zero, and the 1970 dates lie before
  // PostgreSQL's own starting point of 2000.
  run("insert into extremes values (false, -1, -1, -1, '1.4e-45', '4.9e-324', 'x', 'y', 'z', 'w', '1970-01-01', "
      "'12:00', '1970-01-01 00:00', '1970-01-01 00:00+00', '123e4567-e89b-12d3-a456-426614174000', "
      "'1.50', '1.50', '\\xdeadbeef', -0.01, 0.0000000001, 1e-100, 'meh')");
  run("insert into extremes default values");  // NULL in every column

  // Five rows times 2000 gives 10000 rows in two batches, so the comparison crosses a batch
  // boundary. The column `g` tells apart the copies of a row.
  auto [copied, single] = both_ways("select x.*, g from extremes x, generate_series(1, 2000) g");
  ASSERT_FALSE(copied.error) << *copied.error;
  EXPECT_EQ(copied.rows(), 10000);
  EXPECT_EQ(copied.batches.size(), 2u);
  expect_same(copied, single);
}

TEST_F(CopyPath, FailuresAlikeBothWays) {
  const std::string t = table("qel_copy_fail");
  run("create table " + t + " (a int)");
  // In the second case g = 10000 divides by zero after 9999 good rows. In the date case the
  // unreadable value is in the last of 9000 rows.
  const std::string cases[] = {
      // before the first row, and after a whole batch has left
      "select 1 / 0 as x",
      "select 1 / (10000 - g) as x from generate_series(1, 20000) g",
      // values this program can't read
      "select timestamp '294276-12-31 23:59:59.999999' as ts",
      "select g, case when g = 9000 then 'infinity'::date else current_date end as d from generate_series(1, 9000) g",
      // parameters nothing supplies
      "select $1::int as a",
      "select * from " + t + " where a = $1",
      // one statement only
      "select 1 as a; select 2 as b",
      "select * from qel_nowhere",
  };
  for (const auto& sql : cases) {
    SCOPED_TRACE(sql);
    auto [copied, single] = both_ways(sql);
    // Needed beside the comparison, because two runs that both succeed would also be equal.
    EXPECT_TRUE(copied.error);
    expect_same(copied, single);
  }
  // The loop shows that the two paths agree; the exact wording is pinned here.
  EXPECT_EQ(execute("select 1 / (10000 - g) as x from generate_series(1, 20000) g").error, "ERROR: division by zero");
  EXPECT_EQ(execute("select 'infinity'::date as d").error,
            "column `d` holds infinity, which a date column can't carry; cast it in the query, e.g. `d::text`");
  // The session goes on.
  EXPECT_EQ(execute("select 1 as a").rows(), 1);
  run("drop table " + t);
}

TEST_F(CopyPath, RowLimitsAndRowsAfterTheCap) {
  const std::string t = table("qel_copy_cap");
  run("create table " + t + " (a int)");
  // No cursor holds `insert ... returning`: all of it runs, two rows come.
  auto inserted = execute("insert into " + t + " select g from generate_series(1, 20000) g returning a", 2);
  ASSERT_FALSE(inserted.error) << *inserted.error;
  EXPECT_EQ(inserted.rows(), 2);
  auto conn = direct();
  // The limit cut what was delivered, not what was inserted: 2 rows came back, yet 20000 are in
  // the table.
  EXPECT_EQ(scalar(conn.get(), "select count(*) from " + t), "20000");
  // The order makes the ten rows the same in both runs.
  auto [copied, single] = both_ways("select a from " + t + " order by a", 10);
  EXPECT_EQ(copied.rows(), 10);
  expect_same(copied, single);
  auto deleted = execute("delete from " + t + " where a <= 9000 returning a");
  EXPECT_EQ(deleted.rows(), 9000);
  // 20000 inserted less the 9000 just deleted.
  EXPECT_EQ(scalar(conn.get(), "select count(*) from " + t), "11000");
  run("drop table " + t);
}

// COPY refuses a statement that a rule rewrites; the statement then runs
// on its own, once.
TEST_F(CopyPath, RefusedByCopyRunsOnce) {
  const std::string t = table("qel_copy_rule");
  run("create table " + t + " (a int)");
  run("create table " + t + "_log (a int)");
  run("create rule log_it as on insert to " + t + " do also insert into " + t + "_log values (new.a)");
  auto r = execute("insert into " + t + " values (7) returning a");
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.rows(), 1);
  auto conn = direct();
  // A refused COPY that had already inserted would leave 2 rows here, and 2 in the log table
  // through the rule.
  EXPECT_EQ(scalar(conn.get(), "select count(*) from " + t), "1");
  EXPECT_EQ(scalar(conn.get(), "select count(*) from " + t + "_log"), "1");
  // Goes before the log table: its rule refers to that table, and the server won't drop a table
  // that something still depends on.
  run("drop table " + t);
  run("drop table " + t + "_log");
}

// COPY TO runs in a read-only session; what the statement may not do is
// refused with the statement's own text.
TEST_F(CopyPath, ReadOnlySession) {
  const std::string t = table("qel_copy_ro");
  // Created while the session can still write; the read-only one opened next couldn't do it.
  run("create table " + t + " (a int)");
  open(/*read_only=*/true);
  EXPECT_EQ(server_text("select current_query() as q"),
            "COPY (select current_query() as q\n) TO STDOUT (FORMAT binary)");
  auto [copied, single] = both_ways("insert into " + t + " values (1) returning a");
  // The message names INSERT, the user's statement, and not the COPY around it.
  EXPECT_EQ(copied.error, "ERROR: cannot execute INSERT in a read-only transaction");
  expect_same(copied, single);
  // Back to a session that can write, which dropping the table needs.
  open();
  run("drop table " + t);
}

TEST_F(CopyPath, NoRows) {
  // The series from 1 to 0 is empty. A binary COPY stream carries no column names, so equal
  // `columns` show that a result without rows is still described.
  auto [copied, single] = both_ways("select g as n from generate_series(1, 0) g");
  ASSERT_FALSE(copied.error) << *copied.error;
  EXPECT_EQ(copied.rows(), 0);
  EXPECT_EQ(copied.rows_sent, 0u);
  expect_same(copied, single);
}

}  // namespace
}  // namespace source_postgres::testing
