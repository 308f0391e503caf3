/*
 * Table-driven tests that parse small JSON connections and compare the port or server read from
 * them, or the exact error message, with the row's expectation. The default port is 22 throughout,
 * so a row expecting 22 shows the fallback at work.
 */
#include "qel-protocol/plugin/server.h"

#include <gtest/gtest.h>

namespace qel_protocol::plugin {
namespace {

TEST(ConnPort, ReadsNumbersAndTextsAndFallsBackForOtherKinds) {
  const struct {
    const char* connection;
    int port;  // -1: refused
  } cases[] = {
      {R"({})", 22},
      {R"({"port":null})", 22},
      {R"({"port":true})", 22},
      {R"({"port":[2222]})", 22},
      {R"({"port":{"n":1}})", 22},
      {R"({"port":2222})", 2222},
      {R"({"port":0})", 0},
      {R"({"port":65535})", 65535},
      {R"({"port":-1})", 22},
      {R"({"port":22.5})", 22},
      {R"({"port":2222.0})", 22},
      {R"({"port":2e3})", 22},
      {R"({"port":70000})", -1},
      {R"({"port":"2222"})", 2222},
      {R"({"port":"+2222"})", 2222},
      {R"({"port":"0"})", 0},
      {R"({"port":"65535"})", 65535},
      {R"({"port":"70000"})", -1},
      {R"({"port":"-1"})", -1},
      {R"({"port":""})", -1},
      {R"({"port":"+"})", -1},
      {R"({"port":" 22"})", -1},
      {R"({"port":"22x"})", -1},
      {R"({"port":"99999999999999999999"})", -1},
  };
  for (const auto& c : cases) {
    // Names the row's JSON in a failure, since all rows share the same assertions.
    SCOPED_TRACE(c.connection);
    const auto connection = Json::parse(c.connection);
    const auto port = conn_port(connection, 22);
    if (c.port < 0) {
      ASSERT_FALSE(port);
      // The key must exist for this read-only lookup, so a row expecting -1 has to contain a port.
      const auto& raw = connection["port"];
      // A text is quoted without its JSON quotes, `22x`, while a number appears as dumped,
      // `70000`.
      EXPECT_EQ(port.error().message,
                "invalid `port` `" + (raw.is_string() ? raw.get<std::string>() : raw.dump()) + "`");
    } else {
      ASSERT_TRUE(port) << port.error().message;
      EXPECT_EQ(*port, c.port);
    }
  }
}

// Order shows in rows with two problems: a missing host is reported before port "x", and port "x"
// before the missing user name. The last row has no port, so the default lets reading go on to the
// empty user name.
TEST(ConnServer, ReadsHostPortAndUserInThatOrder) {
  const struct {
    const char* connection;
    const char* error;  // empty: read
  } cases[] = {
      {R"({"host":"h","port":"2222","username":"u"})", ""},
      {R"({"port":"x","username":"u"})", "the profile output needs a `host` field"},
      {R"({"host":"h","port":"x"})", "invalid `port` `x`"},
      {R"({"host":"h","username":""})", "the profile output needs a `username` field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connection);
    const auto server = conn_server(Json::parse(c.connection), 22);
    if (*c.error) {
      ASSERT_FALSE(server);
      EXPECT_EQ(server.error().message, c.error);
    } else {
      ASSERT_TRUE(server) << server.error().message;
      // Every row that succeeds shares these values, so a new one must use them too.
      EXPECT_EQ(server->host, "h");
      EXPECT_EQ(server->port, 2222);
      EXPECT_EQ(server->username, "u");
    }
  }
}

}  // namespace
}  // namespace qel_protocol::plugin
