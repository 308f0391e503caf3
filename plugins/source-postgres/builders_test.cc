/*
 * Checks how PostgreSQL values become Arrow columns, mostly end to end: a query runs on the test
 * server in binary form, its columns are classified, its rows pushed and the finished batch
 * compared with exact values. A failure to classify or to push comes back as the result, so tests
 * compare the whole message the user would see. Tests on the fixture need the server. The plain
 * ones feed hand-made rows or column descriptions instead, for cases that are awkward to get from
 * a query. The session's time zone is deliberately not UTC.
 */
#include "plugins/source-postgres/builders.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/missing_peer.h"
#include "columnar/array.h"
#include "plugins/source-postgres/connection.h"
#include "plugins/source-postgres/tests/server.h"

namespace source_postgres::builders {
namespace {

using columns::Col;
using columns::Kind;

// Runs `sql` on the test server in binary form and builds one batch from
// all of its rows, the columns classified as the plugin does.
class Build : public ::testing::Test {
 protected:
  // Runs before each test on a fresh fixture object, so every test has its own session, and
  // temporary tables or settings don't leak into the next one.
  void SetUp() override {
    auto server = test_server::find();
    if (!server) QEL_PEER_MISSING(test_server::kMissing);
    conn_.reset(PQconnectdb(server->conninfo().c_str()));
    ASSERT_EQ(PQstatus(conn_.get()), CONNECTION_OK) << PQerrorMessage(conn_.get());
    exec("set timezone to 'America/New_York'");
  }

  // An ASSERT leaves only the function it stands in: after a failed statement the test body still
  // goes on, with the failure recorded.
  void exec(const char* sql) {
    connection::Result res(PQexec(conn_.get(), sql));
    ASSERT_TRUE(PQresultStatus(res.get()) == PGRES_COMMAND_OK || PQresultStatus(res.get()) == PGRES_TUPLES_OK)
        << PQerrorMessage(conn_.get());
  }

  // Goes from query to batch, stopping at the first column that is refused or the first row that
  // fails. The failure is returned and not asserted, as some tests expect it.
  result::Result<columnar::RecordBatch> build(const char* sql) {
    // The last argument asks for every column in binary form, which `push` requires. PQexecParams
    // takes a single statement, so set-up goes through `exec`.
    connection::Result res(PQexecParams(conn_.get(), sql, 0, nullptr, nullptr, nullptr, nullptr, 1));
    // EXPECT, because ASSERT can't be used in a function that returns a value.
    EXPECT_EQ(PQresultStatus(res.get()), PGRES_TUPLES_OK) << PQerrorMessage(conn_.get());
    std::vector<Col> cols;
    std::vector<columnar::FieldPtr> fields;
    for (int i = 0; i < PQnfields(res.get()); ++i) {
      columns::Column c{PQfname(res.get(), i), PQftype(res.get(), i), PQfmod(res.get(), i), "", false};
      // Stands in for the catalogue lookup: while `enum_name_` is set, every column is marked an
      // enum. That is harmless for built-in types, since `classify` looks at their OID first.
      c.is_enum = !enum_name_.empty();
      c.type_name = enum_name_;
      auto col = columns::classify(c);
      if (!col) return tl::unexpected(col.error());
      cols.push_back(*col);
      // The field type comes from the same `Col` that is handed to the builders, which keeps
      // schema and columns in the same order and of matching types.
      fields.push_back(columnar::field(c.name, columns::arrow_type(*col)));
    }
    Builders rows(cols, columnar::schema(fields));
    for (int r = 0; r < PQntuples(res.get()); ++r)
      if (auto pushed = rows.push(res.get(), r); !pushed) return tl::unexpected(pushed.error());
    return rows.finish();
  }

  // The cast is unchecked: `A` must be the array class of the column's Arrow type, for example
  // StringArray for a uuid, which is carried as Utf8.
  template <class A>
  std::shared_ptr<A> column(const columnar::RecordBatch& batch, int i) {
    return std::static_pointer_cast<A>(batch.column(i));
  }

  connection::Connection conn_;
  // Name given to each column's type in `build`; empty means no column is an enum.
  std::string enum_name_;
};

TEST_F(Build, NumbersAndFlags) {
  // The first select fixes the column types, and the bare literals and nulls below take them on.
  // The minima are quoted because `-32768::int2` would cast 32768 first, which overflows, and
  // negate afterwards.
  auto batch = build(
      "select 1::int2 as a, 2::int4 as b, 3::int8 as c, 1.5::float4 as d, 2.25::float8 as e, true as f "
      "union all select '-32768'::int2, '-2147483648'::int4, '-9223372036854775808'::int8, 'NaN', '-Infinity', false "
      "union all select null, null, null, null, null, null");
  ASSERT_TRUE(batch) << batch.error().message;
  const char* want[] = {"Int16", "Int32", "Int64", "Float32", "Float64", "Boolean"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(batch->schema()->field(i)->type()->to_string(), want[i]);
  EXPECT_EQ(batch->num_rows(), 3);
  EXPECT_EQ(column<columnar::Int16Array>(*batch, 0)->value(1), -32768);
  EXPECT_EQ(column<columnar::Int32Array>(*batch, 1)->value(0), 2);
  EXPECT_EQ(column<columnar::Int64Array>(*batch, 2)->value(1), INT64_MIN);
  EXPECT_EQ(column<columnar::FloatArray>(*batch, 3)->value(0), 1.5f);
  EXPECT_TRUE(std::isnan(column<columnar::FloatArray>(*batch, 3)->value(1)));
  EXPECT_EQ(column<columnar::DoubleArray>(*batch, 4)->value(1), -INFINITY);
  EXPECT_TRUE(column<columnar::BooleanArray>(*batch, 5)->value(0));
  // Only row 2 is null: NaN and -Infinity in row 1 are values and must not add to the null count.
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(batch->column(i)->is_null(2));
    EXPECT_EQ(batch->column(i)->null_count(), 1);
  }
}

TEST_F(Build, TextKinds) {
  auto batch = build(
      "select 'héllo'::text as t, 'v'::varchar(3) as v, 'ab'::char(4) as c, 'n'::name as n, 'raw' as u, "
      "'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11'::uuid as id, '\\x00ff'::bytea as b");
  ASSERT_TRUE(batch) << batch.error().message;
  EXPECT_EQ(column<columnar::StringArray>(*batch, 0)->value(0), "héllo");
  EXPECT_EQ(column<columnar::StringArray>(*batch, 1)->value(0), "v");
  // The server pads char(4) to its width, and the padding is kept.
  EXPECT_EQ(column<columnar::StringArray>(*batch, 2)->value(0), "ab  ");
  EXPECT_EQ(column<columnar::StringArray>(*batch, 3)->value(0), "n");
  EXPECT_EQ(column<columnar::StringArray>(*batch, 4)->value(0), "raw");  // unknown
  // A uuid is 16 raw bytes in binary form, so its text is always written in lower case, whatever
  // the query used.
  EXPECT_EQ(column<columnar::StringArray>(*batch, 5)->value(0), "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11");
  EXPECT_EQ(batch->schema()->field(6)->type()->to_string(), "Binary");
  // The length is given because the value starts with a NUL, where a plain literal would end.
  EXPECT_EQ(column<columnar::BinaryArray>(*batch, 6)->value(0), std::string_view("\0\xff", 2));
}

TEST_F(Build, DatesAndTimes) {
  auto batch = build(
      "select '1969-12-31'::date as d, '00:00:01.000001'::time as t, "
      "'1969-12-31 23:59:59.5'::timestamp as ts, '2024-03-10 12:00:00+02'::timestamptz as tz "
      "union all select '2000-01-01', '23:59:59.999999', '2000-01-01 00:00:00', '1970-01-01 00:00:00+00'");
  ASSERT_TRUE(batch) << batch.error().message;
  EXPECT_EQ(batch->schema()->field(0)->type()->to_string(), "Date32");
  EXPECT_EQ(batch->schema()->field(1)->type()->to_string(), "Time64(Microsecond)");
  EXPECT_EQ(batch->schema()->field(2)->type()->to_string(), "Timestamp(Microsecond, None)");
  EXPECT_EQ(batch->schema()->field(3)->type()->to_string(), "Timestamp(Microsecond, Some(\"UTC\"))");
  EXPECT_EQ(column<columnar::Date32Array>(*batch, 0)->value(0), -1);
  // Days from 1970 to 2000: 30 * 365 + 7 leap days. The server counts from 2000-01-01, so this row
  // also shows the shift between the two epochs: it arrives as 0.
  EXPECT_EQ(column<columnar::Date32Array>(*batch, 0)->value(1), 10957);
  EXPECT_EQ(column<columnar::Time64Array>(*batch, 1)->value(0), 1000001);
  EXPECT_EQ(column<columnar::Time64Array>(*batch, 1)->value(1), 86399999999);
  // Half a second before the epoch; times before 1970 must come out negative, with the fraction
  // intact.
  EXPECT_EQ(column<columnar::TimestampArray>(*batch, 2)->value(0), -500000);
  // 10957 days * 86400 s * 1000000.
  EXPECT_EQ(column<columnar::TimestampArray>(*batch, 2)->value(1), 946684800000000);
  // The instant, whatever the session's time zone (New York here).
  EXPECT_EQ(column<columnar::TimestampArray>(*batch, 3)->value(0), 1710064800000000);
  EXPECT_EQ(column<columnar::TimestampArray>(*batch, 3)->value(1), 0);
}

// Values PostgreSQL holds that the column's type can't carry fail naming
// the column, what it holds and the cast that gets them through; PostgreSQL's
// last dates, BC dates and 24:00:00 are read.
TEST_F(Build, ValuesTheColumnCantCarryNameTheColumnAndTheCast) {
  struct Case {
    const char* sql;
    const char* error;
  };
  // Column `a` is always good, so a message that named the first column instead of the failing one
  // would be caught. The last case lies 0.224193 s beyond what 64 bits of microseconds since 1970
  // can hold; the server, counting from 2000, can still store it.
  const Case cases[] = {
      {"select 1 as a, 'infinity'::date as d",
       "column `d` holds infinity, which a date column can't carry; cast it in the query, e.g. `d::text`"},
      {"select 1 as a, '-infinity'::timestamp as valid_to",
       "column `valid_to` holds -infinity, which a timestamp column can't carry; cast it in the query, e.g. "
       "`valid_to::text`"},
      {"select 1 as a, 'infinity'::timestamptz as t",
       "column `t` holds infinity, which a timestamptz column can't carry; cast it in the query, e.g. `t::text`"},
      {"select 1 as a, '294247-01-10 04:00:55'::timestamp as t",
       "column `t` holds a timestamp after 294247-01-10 04:00:54.775807, which a timestamp column can't carry; "
       "cast it in the query, e.g. `t::text`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto batch = build(c.sql);
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().message, c.error);
  }
  auto edges = build(
      "select '5874897-12-31'::date as last_day, '4714-11-24 BC'::date as first_day, '24:00:00'::time as t, "
      "'294247-01-10 04:00:54.775807'::timestamp as last_stamp, '4714-11-24 00:00:00+00 BC'::timestamptz as first");
  ASSERT_TRUE(edges) << edges.error().message;
  // Close to the top of 32 bits but within it: 2147483647 is 2440742 days further on.
  EXPECT_EQ(column<columnar::Date32Array>(*edges, 0)->value(0), 2145042905);
  // Julian day 0, the server's first date; 1970-01-01 is Julian day 2440588.
  EXPECT_EQ(column<columnar::Date32Array>(*edges, 1)->value(0), -2440588);
  // One microsecond more than 23:59:59.999999: the end of the day isn't wrapped to 0.
  EXPECT_EQ(column<columnar::Time64Array>(*edges, 2)->value(0), 86400000000);
  EXPECT_EQ(column<columnar::TimestampArray>(*edges, 3)->value(0), INT64_MAX);
  // The same first day in microseconds: -2440588 * 86400 * 1000000.
  EXPECT_EQ(column<columnar::TimestampArray>(*edges, 4)->value(0), -210866803200000000);
}

// Bytes no reader takes: text that isn't UTF-8 (a SQL_ASCII database sends
// it as stored) gets the cast to bytes; a value of the wrong length, the
// generic text with the column, its type and the cast.
TEST(Builders, BytesThatDontDecodeNameTheColumnAndTheCast) {
  const auto schema = columnar::schema({columnar::field("note", columnar::utf8()),
                                        columnar::field("day", columnar::date32())});
  Builders rows({Col{Kind::Text}, Col{Kind::Date}}, schema);
  // In UTF-8 the byte E9 opens a three-byte sequence, which ends here too early. The date beside
  // it is valid, so only `note` can be the cause.
  std::optional<std::string_view> latin1[] = {"caf\xe9", std::string_view("\0\0\0\1", 4)};
  auto pushed = rows.push(latin1);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().message,
            "column `note` holds text that isn't valid UTF-8, which a text column can't carry; cast it in the "
            "query, e.g. `note::bytea`");
  // The same builders are used again only to read the message. A failed push can leave columns of
  // unequal length, so no batch is finished here.
  std::optional<std::string_view> short_date[] = {"ok", std::string_view("\0\1", 2)};
  pushed = rows.push(short_date);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().message,
            "error deserializing column `day`: 2 bytes that aren't a date value; cast it in the query, e.g. "
            "`day::text`");
}

TEST_F(Build, Numerics) {
  // A union forgets type modifiers; a table keeps them.
  exec("create temp table nums (d numeric(10,2), n numeric, wide numeric(40,2), whole numeric(38,0))");
  exec("insert into nums values (12.50, 1.50, 1.5, 123.4), (-0.07, 'NaN', null, "
       "99999999999999999999999999999999999999)");
  // The modifiers decide the types: `n` has none and `wide` exceeds 38 digits, so both become
  // text, while `d` and `whole` fit a decimal.
  auto batch = build("select * from nums");
  ASSERT_TRUE(batch) << batch.error().message;
  EXPECT_EQ(batch->schema()->field(0)->type()->to_string(), "Decimal128(10, 2)");
  EXPECT_EQ(batch->schema()->field(1)->type()->to_string(), "Utf8");
  EXPECT_EQ(batch->schema()->field(2)->type()->to_string(), "Utf8");
  EXPECT_EQ(batch->schema()->field(3)->type()->to_string(), "Decimal128(38, 0)");
  // Decimals hold the unscaled integer: 12.50 at scale 2 is 1250, and -0.07 is -7.
  EXPECT_EQ(column<columnar::Decimal128Array>(*batch, 0)->value(0), columnar::Decimal128(1250));
  EXPECT_EQ(column<columnar::Decimal128Array>(*batch, 0)->value(1), columnar::Decimal128(-7));
  EXPECT_EQ(column<columnar::StringArray>(*batch, 1)->value(0), "1.50");
  EXPECT_EQ(column<columnar::StringArray>(*batch, 1)->value(1), "NaN");
  // Inserted as 1.5, but the column's scale of 2 makes the server store and show two decimals.
  EXPECT_EQ(column<columnar::StringArray>(*batch, 2)->value(0), "1.50");
  // The largest value of 38 digits, far beyond 64 bits, hence compared as text.
  EXPECT_EQ(column<columnar::Decimal128Array>(*batch, 3)->format_value(1), "99999999999999999999999999999999999999");

  // A lone select keeps the modifier of its cast, so this is a decimal column, and a decimal has
  // no NaN. In the text column above the same value passes.
  auto nan = build("select 'NaN'::numeric(10,2) as d");
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().message, "`NaN` isn't a decimal that fits scale 2");
}

TEST_F(Build, JsonKeepsWhatWasWritten) {
  auto batch = build(
      R"(select '{"a": 1.10, "a": 1e2, "big": 12345678901234567890}'::json as j,
                '{"a": 1.10, "a": 1e2, "big": 12345678901234567890}'::jsonb as b,
                'null'::json as jnull, null::jsonb as sqlnull)");
  ASSERT_TRUE(batch) << batch.error().message;
  // Only the spaces between tokens go. The repeated key, the spelling of 1.10 and 1e2, and an
  // integer too large for a signed 64-bit value stay.
  EXPECT_EQ(column<columnar::StringArray>(*batch, 0)->value(0), R"({"a":1.10,"a":1e2,"big":12345678901234567890})");
  // Here the server has already kept the last of the repeated keys and turned 1e2 into 100 on
  // storing the jsonb.
  EXPECT_EQ(column<columnar::StringArray>(*batch, 1)->value(0), R"({"a":100,"big":12345678901234567890})");
  // JSON's null is a value, the text `null`; only SQL's NULL makes a null entry.
  EXPECT_EQ(column<columnar::StringArray>(*batch, 2)->value(0), "null");
  EXPECT_TRUE(batch->column(3)->is_null(0));
}

TEST_F(Build, EnumsAndRefusedTypes) {
  // Unlike a temporary table, the type outlives the session, so one left by an earlier run has to
  // go first.
  exec("drop type if exists qel_mood cascade");
  exec("create type qel_mood as enum ('happy', 'sad')");
  enum_name_ = "qel_mood";
  auto moods = build("select 'sad'::qel_mood as m");
  ASSERT_TRUE(moods) << moods.error().message;
  EXPECT_EQ(column<columnar::StringArray>(*moods, 0)->value(0), "sad");
  enum_name_.clear();

  struct Case {
    Oid type;
    const char* name;
  };
  // Type 18 is the server's one-byte "char", not the char(n) that is read as text.
  for (const Case c : {Case{18, "char"}, Case{1186, "interval"}, Case{1007, "_int4"}, Case{869, "inet"}}) {
    SCOPED_TRACE(c.name);
    auto refused = columns::classify({"col", c.type, -1, c.name, false});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              std::string("column `col` has type `") + c.name +
                  "`, which QEL can't read yet; cast it in the query, e.g. `col::text`");
  }
}

TEST(Classify, NumericTypmods) {
  auto numeric = [](std::int32_t typmod) { return *columns::classify({"n", 1700, typmod, "numeric", false}); };
  // Packs as the server does: (10, 2) gives 655360 + 2 + 4 = 655366. The mask keeps a negative
  // scale in the low 16 bits, so that -2 becomes 65534 and leaves the precision alone.
  auto typmod = [](int p, int s) { return ((p << 16) | (s & 0xFFFF)) + 4; };
  EXPECT_EQ(numeric(typmod(10, 2)), (Col{Kind::Decimal, 10, 2}));
  // Both limits at once: 38 digits, and a scale equal to the precision.
  EXPECT_EQ(numeric(typmod(38, 38)), (Col{Kind::Decimal, 38, 38}));
  EXPECT_EQ(numeric(typmod(1, 0)), (Col{Kind::Decimal, 1, 0}));
  EXPECT_EQ(numeric(-1), Col{Kind::NumericText});
  // From here on each modifier breaks one limit: too many digits, a negative scale, a scale above
  // the precision. All fall back to text.
  EXPECT_EQ(numeric(typmod(39, 2)), Col{Kind::NumericText});
  EXPECT_EQ(numeric(typmod(10, -2)), Col{Kind::NumericText});
  EXPECT_EQ(numeric(typmod(5, 6)), Col{Kind::NumericText});
}

TEST(Builders, WideRowsMakeABatchEarly) {
  auto schema = columnar::schema({columnar::field("t", columnar::utf8())});
  Builders rows({Col{Kind::Text}}, schema);
  // One row holding a 1 MiB text value, as the server would send it.
  std::string wide(1 << 20, 'x');
  auto* res = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
  PGresAttDesc attr{};
  attr.name = const_cast<char*>("t");
  attr.typid = 25;
  attr.format = 1;
  ASSERT_TRUE(PQsetResultAttrs(res, 1, &attr));
  // Setting a value in the row just past the last one adds that row.
  ASSERT_TRUE(PQsetvalue(res, 0, 0, wide.data(), static_cast<int>(wide.size())));
  int pushed = 0;
  // The same row is pushed again and again. Bytes end the loop, after 64 rows of 1 MiB, long
  // before the 8192 rows that would also fill a batch.
  while (!rows.full()) {
    ASSERT_TRUE(rows.push(res, 0));
    ++pushed;
  }
  PQclear(res);
  EXPECT_EQ(pushed, kBatchBytes / (1 << 20));
  EXPECT_EQ(rows.finish()->num_rows(), pushed);
}

TEST(Builders, EmptyBatchKeepsTheSchema) {
  auto schema = columnar::schema({columnar::field("a", columnar::int32())});
  Builders rows({Col{Kind::Int4}}, schema);
  EXPECT_EQ(rows.rows(), 0);
  // Finishing without rows succeeds with an empty batch, so a query that finds nothing still has
  // its columns described.
  auto batch = rows.finish();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->num_rows(), 0);
  EXPECT_TRUE(batch->schema()->equals(*schema));
}

}  // namespace
}  // namespace source_postgres::builders
