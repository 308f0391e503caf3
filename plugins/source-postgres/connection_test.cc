/*
 * Checks `connect` against a loopback socket that never answers, a port nobody listens on and a
 * real test server, mostly by comparing whole error messages. Settings start as JSON, go through
 * `settings::read` and then to `connect`; the fixture's `open` joins both steps, so an error from
 * either comes back the same way. The fixture looks the server up before each test, and a test
 * changes its own copy of the connection JSON. The time-out test stands outside the fixture and
 * needs no Postgres server. The last test changes process-wide environment variables, which later
 * tests in the same process share.
 */
#include "plugins/source-postgres/connection.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "testsupport/loopback.h"
#include "testsupport/missing_peer.h"
#include "plugins/source-postgres/tests/server.h"

namespace source_postgres::connection {
namespace {

using Json = nlohmann::ordered_json;

// A loopback port that nothing listens on (bound, then let go).
std::string closed_port() {
  // The temporary socket lives to the end of this expression: the port is read while still bound,
  // and is released before the caller gets the number.
  return std::to_string(testsupport::LoopbackSocket(testsupport::LoopbackSocket::Bound).port());
}

TEST(ConnectTimeout, AServerThatNeverAnswersEndsTheAttempt) {
  // Listening, so the kernel completes the connection, but never accepting
  // or answering.
  const testsupport::LoopbackSocket silent(testsupport::LoopbackSocket::Listening);
  // With TLS off, the client sends its startup message at once and the one-second limit runs out
  // waiting for that reply, not for the answer to a TLS request.
  auto s = settings::read(Json{{"host", "127.0.0.1"}, {"port", std::to_string(silent.port())},
                               {"user", "nobody"}, {"sslmode", "disable"}, {"connect_timeout", 1}});
  ASSERT_TRUE(s) << s.error().message;
  auto conn = connect(*s);
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().message.find("timeout expired"), std::string::npos) << conn.error().message;
}

class Connect : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = test_server::find();
    // The next line dereferences `found`, so it relies on this macro leaving SetUp when there is
    // no server.
    if (!found) QEL_PEER_MISSING(test_server::kMissing);
    server_ = *found;
  }

  result::Result<Connection> open(const Json& connection) {
    auto s = settings::read(connection);
    if (!s) return tl::unexpected(s.error());
    return connect(*s);
  }

  // Gives the first column of the first row, so `sql` must return at least one row. The text is
  // copied into the string before `res` frees the memory it came from; a NULL would read as an
  // empty string.
  std::string query_text(PGconn* conn, const char* sql) {
    Result res(PQexec(conn, sql));
    EXPECT_EQ(PQresultStatus(res.get()), PGRES_TUPLES_OK) << PQerrorMessage(conn);
    return PQgetvalue(res.get(), 0, 0);
  }

  test_server::Server server_;
};

TEST_F(Connect, PasswordsAndAddresses) {
  auto good = open(server_.connection());
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_EQ(query_text(good->get(), "select current_setting('application_name')"), "qel");
  EXPECT_EQ(query_text(good->get(), "select current_setting('client_encoding')"), "UTF8");

  auto socket = server_.connection();
  socket["host"] = server_.socket;
  auto by_socket = open(socket);
  ASSERT_TRUE(by_socket) << by_socket.error().message;

  auto wrong = server_.connection();
  wrong["password"] = "not the password";
  auto refused = open(wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "can't connect to Postgres at 127.0.0.1:" + server_.port + "/" + server_.database +
                ": FATAL: password authentication failed for user \"" + server_.user + "\"");

  auto none = server_.connection();
  none.erase("password");
  EXPECT_EQ(open(none).error().message, "can't connect to Postgres at 127.0.0.1:" + server_.port + "/" +
                                            server_.database + ": authentication error: fe_sendauth: no password supplied");

  // The client library would fall back to the operating system's user name here; the expected text
  // shows that a profile without a user is refused instead.
  auto no_user = server_.connection();
  no_user.erase("user");
  EXPECT_EQ(open(no_user).error().message, "can't connect to Postgres at 127.0.0.1:" + server_.port + "/" +
                                               server_.database + ": invalid configuration: user missing");

  auto no_db = server_.connection();
  no_db["database"] = "no_such_db";
  EXPECT_EQ(open(no_db).error().message, "can't connect to Postgres at 127.0.0.1:" + server_.port +
                                             "/no_such_db: FATAL: database \"no_such_db\" does not exist");
}

TEST_F(Connect, ServerDown) {
  const std::string port = closed_port();
  auto down = server_.connection();
  down["port"] = port;
  auto got = open(down);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "can't connect to Postgres at 127.0.0.1:" + port + "/" + server_.database +
                                     ": error connecting to server: Connection refused");

  auto gone = server_.connection();
  // A host starting with a slash is the directory of a Unix socket to the client library, so this
  // fails on a missing path rather than a refused port.
  gone["host"] = "/nonexistent";
  EXPECT_EQ(open(gone).error().message, "can't connect to Postgres at /nonexistent:" + server_.port + "/" +
                                            server_.database + ": error connecting to server: No such file or directory");
}

TEST_F(Connect, TlsModes) {
  struct Case {
    const char* name;
    const char* host;
    const char* sslmode;
    bool with_root;
    std::optional<bool> tls;  // none: the connection fails
    const char* error = "";
  };
  const Case cases[] = {
      {"disable", "127.0.0.1", "disable", false, false},
      {"prefer", "127.0.0.1", "prefer", false, true},
      {"require never verifies", "127.0.0.1", "require", false, true},
      {"require ignores a root file", "127.0.0.1", "require", true, true},
      {"verify-ca without our root", "localhost", "verify-ca", false, std::nullopt,
       "error performing TLS handshake: SSL error: certificate verify failed"},
      {"verify-ca", "127.0.0.1", "verify-ca", true, true},
      {"verify-full", "localhost", "verify-full", true, true},
      {"verify-full checks the name", "127.0.0.1", "verify-full", true, std::nullopt,
       "error performing TLS handshake: server certificate for \"localhost\" (and 1 other name) does not match host "
       "name \"127.0.0.1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = server_.connection();
    conn["host"] = c.host;
    conn["sslmode"] = c.sslmode;
    if (c.with_root) conn["sslrootcert"] = server_.ca;
    auto got = open(conn);
    if (!c.tls) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, "can't connect to Postgres at " + std::string(c.host) + ":" + server_.port + "/" +
                                         server_.database + ": " + c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    // `prefer` would also connect without TLS, so success alone doesn't show that the session is
    // encrypted.
    EXPECT_EQ(PQsslInUse(got->get()) == 1, *c.tls);
  }
}

// A root file in ~/.postgresql makes the client verify under `require`;
// ours must not, and must not pick up PG* variables either.
TEST_F(Connect, ClientDefaultsStayOut) {
  const auto home = std::filesystem::temp_directory_path() / ("qel-home-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home / ".postgresql");
  // A readable root file that doesn't vouch for the test server: a client that picked it up would
  // verify under `require` and fail to connect.
  std::filesystem::copy_file("/etc/ssl/certs/ca-certificates.crt", home / ".postgresql/root.crt",
                             std::filesystem::copy_options::overwrite_existing);
  // Copied into a string first, because the pointer from getenv may not survive the setenv that
  // follows.
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("PGPASSWORD", server_.password.c_str(), 1);
  ::setenv("PGOPTIONS", "-c search_path=nowhere", 1);

  auto conn = server_.connection();
  conn["sslmode"] = "require";
  auto required = open(conn);
  ASSERT_TRUE(required) << required.error().message;
  EXPECT_EQ(PQsslInUse(required->get()), 1);
  // The server's default path; had PGOPTIONS been read, this would be `nowhere`.
  EXPECT_EQ(query_text(required->get(), "show search_path"), "\"$user\", public");

  conn.erase("password");
  EXPECT_FALSE(open(conn));  // PGPASSWORD was not used
  // The variable was set above, so null here shows that connecting took it out of the process's
  // environment.
  EXPECT_EQ(std::getenv("PGPASSWORD"), nullptr);

  ::setenv("HOME", old_home.c_str(), 1);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace source_postgres::connection
