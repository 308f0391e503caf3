/*
 * Checks both forms of a lookup table, SQL text and record batch, against expected values written
 * out by hand, then runs the generated SQL on a PostgreSQL server. The plain tests stay inside the
 * process. The OnPostgres tests build a connection from QEL_TEST_PG_* variables and compare what
 * the server sends back as text. code_label() gives two of the tests a small table, which they
 * empty to reach the case without rows.
 */
#include "qel-core/lookups/table.h"

#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "testsupport/missing_peer.h"
#include "columnar/array.h"
#include "qel-core/lookups/numbers.h"

namespace qel_core::lookups {
namespace {

dates::Day day(int y, unsigned m, unsigned d) { return date::sys_days(date::year(y) / m / d); }

// Floats keep a mark that sets them apart from integers, as in 1.0. Large ones are written out up
// to 1e15 and take an exponent at 1e16; small ones are plain at 0.0001 and take an exponent at
// 0.00001. In texts, a quote or backslash at an end leaves no empty piece beside its chr() call.
TEST(Literal, EveryKind) {
  struct Case {
    Cell cell;
    const char* sql;
  } cases[] = {
      {Null{}, "NULL"},
      {std::int64_t{-7}, "-7"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {-0.0, "-0.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e20, "1e20"},
      {0.00001, "1e-5"},
      {0.000015, "1.5e-5"},
      {0.0001, "0.0001"},
      {true, "true"},
      {false, "false"},
      {day(2024, 2, 29), "date '2024-02-29'"},
      {std::string(""), "''"},
      {std::string("plain\nline"), "'plain\nline'"},
      {std::string("O'Brien"), "('O' || chr(39) || 'Brien')"},
      {std::string("'"), "(chr(39))"},
      {std::string("''"), "(chr(39) || chr(39))"},
      {std::string("It's a\\b"), "('It' || chr(39) || 's a' || chr(92) || 'b')"},
      {std::string("ends\\"), "('ends' || chr(92))"},
  };
  for (const auto& c : cases) EXPECT_EQ(literal(c.cell), c.sql);
}

// The same values that literal() would write with an exponent come out in full digits here: 1.5e-7
// has six zeros after the point and then 15.
TEST(PlainDecimal, NoExponent) {
  EXPECT_EQ(plain_decimal(0.5), "0.5");
  EXPECT_EQ(plain_decimal(1e20), "100000000000000000000");
  EXPECT_EQ(plain_decimal(1.5e-7), "0.00000015");
  EXPECT_EQ(plain_decimal(-2.25), "-2.25");
}

// The null label in the second row puts a NULL beside a text in the same column.
Table code_label() {
  return Table{{"code", "label"},
               {ColType::Integer, ColType::String},
               {{std::int64_t{1}, std::string("A")}, {std::int64_t{2}, Null{}}}};
}

// A VALUES list needs at least one row, so a table without rows gets one NULL per column, here
// two, and the condition 1 = 0 removes that row again.
TEST(InlineSql, RowsAndEmptyTables) {
  EXPECT_EQ(code_label().inline_sql(),
            "(select * from (values\n  (1, 'A'),\n  (2, NULL)\n) as t(code, label))");
  Table empty = code_label();
  empty.rows.clear();
  EXPECT_EQ(empty.inline_sql(),
            "(select * from (values (NULL, NULL)) as t(code, label) where 1 = 0)");
  EXPECT_EQ(Table{}.inline_sql(), "(select * from (values ()) as t() where 1 = 0)");
}

// The match ignores case but takes the whole word, so orders isn't quoted. Region keeps its
// capital because the server folds unquoted names to lower case itself.
TEST(InlineSql, ReservedColumnNamesAreQuotedInLowerCase) {
  EXPECT_EQ(column_sql("order"), "\"order\"");
  EXPECT_EQ(column_sql("User"), "\"user\"");
  EXPECT_EQ(column_sql("GROUP"), "\"group\"");
  EXPECT_EQ(column_sql("orders"), "orders");
  EXPECT_EQ(column_sql("Region"), "Region");
}

TEST(ToBatch, TypesNullsAndDates) {
  Table t{{"s", "i", "n", "b", "d"},
          {ColType::String, ColType::Integer, ColType::Number, ColType::Boolean, ColType::Date},
          {{std::string("x"), std::int64_t{5}, 1.5, true, day(2024, 2, 29)},
           {Null{}, Null{}, Null{}, Null{}, day(1969, 12, 31)}}};
  auto batch = t.to_batch();
  ASSERT_TRUE(batch) << batch.error().message;
  EXPECT_EQ(batch->num_rows(), 2);
  EXPECT_EQ(batch->schema()->field(4)->type()->to_string(), columnar::date32()->to_string());
  const auto& dates = static_cast<const columnar::Date32Array&>(*batch->column(4));
  // Days are counted from 1970-01-01: 2024-02-29 is day 19782, and the day before the epoch is -1,
  // so earlier dates must stay negative.
  EXPECT_EQ(dates.value(0), 19782);
  EXPECT_EQ(dates.value(1), -1);
  // Column 4 is left out because its second row holds a date, not a null.
  for (int c = 0; c < 4; ++c) {
    EXPECT_TRUE(batch->column(c)->is_valid(0));
    EXPECT_TRUE(batch->column(c)->is_null(1));
  }
  // Column 4 is nullable too though it holds no null, so the schema doesn't depend on the data.
  for (int c = 0; c < 5; ++c) EXPECT_TRUE(batch->schema()->field(c)->nullable());
}

TEST(ToBatch, EmptyAndColumnlessTables) {
  Table t = code_label();
  t.rows.clear();
  auto batch = t.to_batch();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->num_rows(), 0);
  EXPECT_EQ(batch->num_columns(), 2);
  EXPECT_FALSE(Table{}.to_batch());
}

// Region becomes region here although column_sql leaves it alone: the server reads an unquoted
// Region as region, so both ways end at the same name.
TEST(ToBatch, FieldsAreNamedAsInlineSqlNamesThem) {
  Table t{{"Order", "Region"}, {ColType::String, ColType::String}, {}};
  auto batch = t.to_batch();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->column_name(0), "order");
  EXPECT_EQ(batch->column_name(1), "region");
}

// The generated SQL on a real server.
class OnPostgres : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* host = std::getenv("QEL_TEST_PG_HOST");
    if (!host) QEL_PEER_MISSING("QEL_TEST_PG_* not set");
    std::string conninfo = std::string("host=") + host;
    // libpq splits the string at spaces, so each value is quoted to keep the spaces inside it.
    for (auto [env, key] : {std::pair{"QEL_TEST_PG_PORT", "port"}, {"QEL_TEST_PG_USER", "user"},
                            {"QEL_TEST_PG_PASSWORD", "password"}, {"QEL_TEST_PG_DB", "dbname"}})
      if (const char* v = std::getenv(env)) conninfo += std::string(" ") + key + "='" + v + "'";
    if (const char* ca = std::getenv("QEL_TEST_PG_CA"))
      conninfo += std::string(" sslmode=verify-ca sslrootcert='") + ca + "'";
    // PQconnectdb gives a handle even when connecting fails, so the reason can be read from it and
    // TearDown still has it to free.
    conn_ = PQconnectdb(conninfo.c_str());
    if (PQstatus(conn_) != CONNECTION_OK) FAIL() << PQerrorMessage(conn_);
  }
  void TearDown() override {
    if (conn_) PQfinish(conn_);
  }
  // Every row of the query as texts ("NULL" for nulls), columns separated by "|".
  std::vector<std::string> rows(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    std::vector<std::string> out;
    // A failed query is reported here and has no tuples, so the list comes back empty.
    EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQresultErrorMessage(r) << sql;
    for (int i = 0; i < PQntuples(r); ++i) {
      std::string line;
      for (int c = 0; c < PQnfields(r); ++c) {
        if (c) line += "|";
        // PQgetvalue gives an empty string for a null, so PQgetisnull has to be asked first.
        line += PQgetisnull(r, i, c) ? "NULL" : PQgetvalue(r, i, c);
      }
      out.push_back(line);
    }
    PQclear(r);
    return out;
  }
  PGconn* conn_ = nullptr;
};

TEST_F(OnPostgres, InlineTablesReadBackExactly) {
  Table t{{"order", "User", "label", "amount", "ok", "day"},
          {ColType::Integer, ColType::String, ColType::String, ColType::Number, ColType::Boolean,
           ColType::Date},
          {{std::int64_t{1}, std::string("a"), std::string("It's a\\b"), 1e20, true, day(2024, 2, 29)},
           {std::int64_t{-7}, Null{}, std::string("line\nbreak ''"), 0.00001, false, Null{}}}};
  // PostgreSQL reads 1e20 and 1e-5 as numeric constants, which is why they come back in full
  // digits.
  EXPECT_EQ(rows("select \"order\", \"user\", label, amount, ok, day from " + t.inline_sql() +
                 " x order by 1"),
            (std::vector<std::string>{"-7|NULL|line\nbreak ''|0.00001|f|NULL",
                                      "1|a|It's a\\b|100000000000000000000|t|2024-02-29"}));
  t.rows.clear();
  EXPECT_TRUE(rows("select * from " + t.inline_sql() + " x").empty());
}

TEST_F(OnPostgres, EveryReservedWordIsQuoted) {
  // The server's own list: words it reserves, or allows only as type or function names.
  for (const auto& word : rows("select word from pg_get_keywords() where catcode in ('R', 'T')"))
    EXPECT_EQ(column_sql(word), "\"" + word + "\"") << word;
}

}  // namespace
}  // namespace qel_core::lookups
