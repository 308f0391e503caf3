/*
 * Tests the compact JSON writer on fixed texts, malformed texts, very deep nesting and values
 * fetched from a PostgreSQL server. The first three call the function with texts made in the test,
 * while the last runs a query and passes in the bytes of its two result columns.
 */
#include "plugins/source-postgres/json_text.h"

#include <string>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "testsupport/missing_peer.h"
#include "plugins/source-postgres/connection.h"
#include "plugins/source-postgres/tests/server.h"

namespace source_postgres::json_text {
namespace {

TEST(JsonText, WritesCompactFormKeepingNumbersAndKeys) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {R"( { "a" : [1, 2.50, -0, 1e2, 1E-7] , "b":{ } ,"c": [ ] } )", R"({"a":[1,2.50,-0,1e2,1E-7],"b":{},"c":[]})"},
      {"12345678901234567890123", "12345678901234567890123"},
      {"0.1000000000000000055511151231257827", "0.1000000000000000055511151231257827"},
      {R"({"k": 1, "k": 2, "j": null})", R"({"k":1,"k":2,"j":null})"},
      {"null", "null"},
      {" true ", "true"},
      {R"(["\u00e9\/\"\\\n\t\u0001", "\ud83d\ude00"])", "[\"\xc3\xa9/\\\"\\\\\\n\\t\\u0001\",\"\xf0\x9f\x98\x80\"]"},
      {R"("\ud800 lone")", R"("\ud800 lone")"},
      {"[[[[]]],{\"x\":[{}]}]", "[[[[]]],{\"x\":[{}]}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    ASSERT_TRUE(compact(c.in, out));
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonText, RefusesMalformedText) {
  // Several texts stop too early (`{`, `1.`, `-`, `tru`), where a reader could run past the input.
  // `01` and `[1] 2` fail only because something follows a complete value.
  for (const char* in : {"", "{", "[1,]", "{\"a\" 1}", "01", "1.", "-", "tru", "[1] 2", "\"a\nb\"", "{1:2}",
                         "\"\\x\"", "[1}", "{\"a\":1]"}) {
    SCOPED_TRACE(in);
    std::string out;
    EXPECT_FALSE(compact(in, out));
  }
}

TEST(JsonText, DeepNestingNeedsNoStack) {
  // The input has no blanks, so its compact form is the input itself. A reader that called itself
  // once per level would risk exhausting the stack at this depth.
  std::string in(200000, '[');
  in.append(200000, ']');
  std::string out;
  ASSERT_TRUE(compact(in, out));
  EXPECT_EQ(out, in);
}

// What the server sends for json (text as entered) and jsonb (its own
// normalised text after a version byte).
TEST(JsonText, ServerValues) {
  auto server = test_server::find();
  if (!server) QEL_PEER_MISSING(test_server::kMissing);
  connection::Connection conn(PQconnectdb(server->conninfo().c_str()));
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  // The final argument, 1, asks for binary results. That is what puts the version byte before the
  // jsonb text; json arrives as its text alone.
  connection::Result res(PQexecParams(
      conn.get(),
      R"(select '{"b": 1.10, "a" : [1e2, 12345678901234567890], "b": 2}'::json,
                '{"b": 1.10, "a" : [1e2, 12345678901234567890], "b": 2}'::jsonb)",
      0, nullptr, nullptr, nullptr, nullptr, 1));
  ASSERT_EQ(PQresultStatus(res.get()), PGRES_TUPLES_OK) << PQerrorMessage(conn.get());
  std::string json_out, jsonb_out;
  ASSERT_TRUE(compact({PQgetvalue(res.get(), 0, 0), static_cast<std::size_t>(PQgetlength(res.get(), 0, 0))}, json_out));
  std::string_view jsonb(PQgetvalue(res.get(), 0, 1), static_cast<std::size_t>(PQgetlength(res.get(), 0, 1)));
  ASSERT_EQ(jsonb.front(), '\1');  // format version
  // The version byte has to be cut off first, since it can't start a JSON value and compact would
  // fail on it.
  ASSERT_TRUE(compact(jsonb.substr(1), jsonb_out));
  EXPECT_EQ(json_out, R"({"b":1.10,"a":[1e2,12345678901234567890],"b":2})");
  // jsonb keeps the last of a repeated key and orders keys itself; its
  // numbers are numerics, written back as the server spells them.
  EXPECT_EQ(jsonb_out, R"({"a":[100,12345678901234567890],"b":2})");
}

}  // namespace
}  // namespace source_postgres::json_text
