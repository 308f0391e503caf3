/*
 * Checks the decoders against bytes built by hand, then against a live server. The hand-made cases
 * cover only from_sql: digit groups, special values and truncated input. The server test asks for
 * each value twice, as binary and as text, so that the server's own text is the yardstick for
 * from_sql, whose output then feeds the text route that scaled has to agree with.
 */
#include "plugins/source-postgres/numeric.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "testsupport/missing_peer.h"
#include "plugins/source-postgres/connection.h"
#include "plugins/source-postgres/tests/server.h"
#include "qel-protocol/util.h"

namespace source_postgres::numeric {
namespace {

// Builds the wire form with the digit count taken from the list, so a test that wants the count
// and the bytes to disagree has to cut the result afterwards. A weight of -1 goes out as 0xFFFF.
std::vector<std::byte> encode(std::int16_t weight, std::uint16_t sign, std::uint16_t dscale,
                              std::initializer_list<std::uint16_t> digits) {
  std::vector<std::byte> out;
  auto put = [&](std::uint16_t v) {
    out.push_back(std::byte(v >> 8));
    out.push_back(std::byte(v & 0xFF));
  };
  put(static_cast<std::uint16_t>(digits.size()));
  put(static_cast<std::uint16_t>(weight));
  put(sign);
  put(dscale);
  for (auto d : digits) put(d);
  return out;
}

TEST(Numeric, DecodesDigitGroups) {
  struct Case {
    const char* want;
    std::vector<std::byte> bytes;
  };
  const Case cases[] = {
      {"12345.678", encode(1, 0, 3, {1, 2345, 6780})},
      {"100.5", encode(0, 0, 1, {100, 5000})},
      {"0.0001", encode(-1, 0, 4, {1})},
      {"10000", encode(1, 0, 0, {1})},
      {"0.00", encode(0, 0, 2, {})},
      {"-5", encode(0, 0x4000, 0, {5})},
      {"NaN", encode(0, 0xC000, 0, {})},
      {"Infinity", encode(0, 0xD000, 0, {})},
      {"-Infinity", encode(0, 0xF000, 0, {})},
      // A sign the format doesn't name counts as positive.
      {"7", encode(0, 0x1234, 0, {7})},
      // Zero groups inside the integer part keep their four digits.
      {"100000002", encode(2, 0, 0, {1, 0, 2})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out = "left over";
    ASSERT_TRUE(from_sql(c.bytes, out));
    EXPECT_EQ(out, c.want);
  }
}

TEST(Numeric, RefusesShortValues) {
  std::string out;
  auto header_only = encode(0, 0, 0, {1, 2});
  header_only.resize(10);  // one of two digits
  // Seven bytes stop inside the header; ten pass that check but fall short of the 12 that two
  // digits need, so both length checks are reached.
  for (const auto& bytes : {std::vector<std::byte>(7), header_only}) {
    auto got = from_sql(bytes, out);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "short numeric");
  }
}

// The server's own text form is the reference for every value it sends.
TEST(Numeric, MatchesTheServersText) {
  auto server = test_server::find();
  if (!server) QEL_PEER_MISSING(test_server::kMissing);
  connection::Connection conn(PQconnectdb(server->conninfo().c_str()));
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  // Two of these sit on either side of a limit: 170141183460469231731687303715884105727 is the
  // largest signed 128-bit integer and fits at scale 0 only, while the next number up fits at
  // none. 1e-20 becomes 1 at scale 20 but is refused at 0, 2 and 6.
  const char* values[] = {"0",        "0.00",         "1.50",     "-1.50",   "12345.678",  "0.0001",
                          "-0.000001", "10000",       "99999999", "1e-20",   "123456789012345678901234567890.123456789",
                          "NaN",      "Infinity",     "-Infinity", "1e100",  "0.1000",     "-100000002",
                          "170141183460469231731687303715884105727", "170141183460469231731687303715884105728",
                          "-170141183460469231731687303715884105727", "0.000000000000000000000000000000000000001",
                          "12345.123456789", "-0.07"};
  for (const char* v : values) {
    SCOPED_TRACE(v);
    const char* params[] = {v};
    connection::Result binary(PQexecParams(conn.get(), "select $1::numeric", 1, nullptr, params, nullptr, nullptr, 1));
    connection::Result text(PQexecParams(conn.get(), "select $1::numeric::text", 1, nullptr, params, nullptr, nullptr, 0));
    ASSERT_EQ(PQresultStatus(binary.get()), PGRES_TUPLES_OK);
    ASSERT_EQ(PQresultStatus(text.get()), PGRES_TUPLES_OK);
    const auto* bytes = reinterpret_cast<const std::byte*>(PQgetvalue(binary.get(), 0, 0));
    // Binary data can hold zero bytes, so the length comes from libpq; the span points into the
    // binary result and is valid only while that result lives.
    const std::span<const std::byte> value(bytes, static_cast<std::size_t>(PQgetlength(binary.get(), 0, 0)));
    std::string out;
    ASSERT_TRUE(from_sql(value, out));
    EXPECT_EQ(out, PQgetvalue(text.get(), 0, 0));
    // The direct route to a decimal agrees with the text route, refusals included.
    for (std::int8_t scale : {0, 2, 6, 20, 38}) {
      // Without the cast an int8_t would print as a character.
      SCOPED_TRACE(static_cast<int>(scale));
      auto slow = qel_protocol::util::scaled_decimal(out, scale);
      auto fast = scaled(value, scale);
      // Stops here on a mismatch, since the slow value below is read on the strength of fast
      // alone.
      ASSERT_EQ(fast.has_value(), slow.has_value());
      if (fast) {
        EXPECT_TRUE(*fast == *slow);
      }
    }
  }
}

}  // namespace
}  // namespace source_postgres::numeric
