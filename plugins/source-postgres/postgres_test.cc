// The program as the host sees it: handshake, describe, opening sessions.
#include "plugins/source-postgres/postgres.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "plugins/source-postgres/tests/plugin_fixture.h"

namespace source_postgres::testing {
namespace {

using qel_protocol::testing::PluginChild;

// Runs the program as a child process and compares its replies as whole JSON strings, so field
// order and wording count too.
TEST(Program, HelloAndDescribe) {
  PluginChild child(plugin_path());
  child.send(Request{Request::Hello{0, 0, "test"}});
  auto hello = child.reply();
  ASSERT_NE(hello.get<Response::Hello>(), nullptr) << hello.debug();
  // The reply lists "validate" after the plugin's own four capabilities, although meta doesn't
  // name it.
  EXPECT_EQ(hello.to_json(),
            R"({"type":"hello","protocol_version":0,"kind":"source","name":"postgres","version":"0.0.1-alpha-6",)"
            R"("capabilities":["sessions","read_only","check","load","validate"]})");

  // Fields without a default leave the key out altogether, and the port's default is a JSON
  // number, not a string.
  child.send(Request{Request::Describe{}});
  EXPECT_EQ(child.reply().to_json(),
            R"({"type":"describe","connection_fields":[)"
            R"({"name":"host","description":"server host name","required":false,"secret":false,"default":"localhost"},)"
            R"({"name":"port","description":"server port","required":false,"secret":false,"default":5432},)"
            R"({"name":"user","description":"user name","required":true,"secret":false},)"
            R"({"name":"password","description":"password","required":false,"secret":true},)"
            R"({"name":"database","description":"database name","required":true,"secret":false},)"
            R"({"name":"sslmode","description":"disable, prefer, require, verify-ca or verify-full",)"
            R"("required":false,"secret":false,"default":"prefer"},)"
            R"({"name":"schema","description":"schema to put first on the search path","required":false,)"
            R"("secret":false},)"
            R"({"name":"dbname","description":"database name, when `database` isn't given","required":false,)"
            R"("secret":false},)"
            R"j({"name":"connect_timeout","description":"seconds to wait for the server to answer (default 30, 0 )j"
            R"j(waits for ever)","required":false,"secret":false},)j"
            R"j({"name":"sslrootcert","description":"file of a trusted root certificate (PEM)","required":false,)j"
            R"("secret":false},)"
            R"({"name":"role","description":"role to set after signing in","required":false,"secret":false}]})");


  // Without a session every statement is refused; the program keeps serving.
  for (const auto& r : {Request{Request::Execute{"select 1", std::nullopt}}, Request{Request::Check{"select 1"}}}) {
    child.send(r);
    EXPECT_EQ(child.reply().to_json(), R"({"type":"error","message":"no open session"})");
  }
  // Closing is accepted even though no session was opened, and the program then exits with 0.
  child.send(Request{Request::Close{}});
  EXPECT_EQ(child.reply().to_json(), R"({"type":"ok"})");
  EXPECT_EQ(child.wait(), 0);
}

// Adds nothing to PluginTest; it only gives the tests below their suite name.
class Open : public PluginTest {};

TEST_F(Open, FailuresKeepServing) {
  const std::string at = "127.0.0.1:" + server_.port + "/" + server_.database;
  struct Case {
    const char* name;
    Json change;
    std::string error;
  };
  // The expected port and sslmode errors carry no address, unlike the two that begin with "can't
  // connect". The unknown role fails only at "set role", after signing in, and is reported by kind
  // alone. The explicit length 9 keeps the NUL and what follows it in the password; without it the
  // string would stop at "pass".
  const Case cases[] = {
      {"bad password", {{"password", "wrong"}},
       "can't connect to Postgres at " + at + ": FATAL: password authentication failed for user \"" +
           server_.user + "\""},
      {"port text", {{"port", "54 32"}}, "invalid `port` `54 32`"},
      {"port number", {{"port", 5432.5}}, "`port` must be a number"},
      {"sslmode", {{"sslmode", "Require"}},
       "unknown `sslmode` `Require` (disable, prefer, require, verify-ca, verify-full)"},
      {"unknown role", {{"role", "qel_no_such_role"}}, "db error"},
      {"NUL in the password", {{"password", std::string("pass\0word", 9)}},
       "can't connect to Postgres at " + at + ": invalid configuration: `password` contains a NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy each round keeps one case's change from leaking into the next.
    Json conn = server_.connection();
    for (const auto& [k, v] : c.change.items()) conn[k] = v;
    EXPECT_EQ(error_of(open_with(conn)), c.error);
  }
  // A failed open leaves no session behind, and the program still answers.
  EXPECT_EQ(execute("select 1").error, "no open session");
  // The same child then opens a good session, so the failures above did no lasting harm.
  open();
  EXPECT_EQ(execute("select 1 as one").rows(), 1);
}

TEST_F(Open, ServerDown) {
  // Stop nothing shared: a port with no server behind it is a server that is down.
  Json conn = server_.connection();
  conn["port"] = 1;
  // A local port with no listener refuses at once, so the test doesn't wait out a timeout.
  EXPECT_EQ(error_of(open_with(conn)), "can't connect to Postgres at 127.0.0.1:1/" + server_.database +
                                           ": error connecting to server: Connection refused");
}

TEST_F(Open, TlsVerifiedAgainstTheGivenRoot) {
  Json conn = server_.connection();
  // The verify-full mode also matches the certificate's name against the host, so the connection
  // goes by name instead of by address.
  conn["host"] = "localhost";
  conn["sslmode"] = "verify-full";
  conn["sslrootcert"] = server_.ca;
  ASSERT_NE(open_with(conn).get<Response::Ok>(), nullptr);
  auto ssl = execute("select ssl from pg_stat_ssl where pid = pg_backend_pid()");
  ASSERT_EQ(ssl.rows(), 1);
  EXPECT_TRUE(std::static_pointer_cast<columnar::BooleanArray>(ssl.batches[0].column(0))->value(0));

  // Only the root is taken away, so the failure shows that the success above depended on it.
  conn.erase("sslrootcert");
  EXPECT_EQ(error_of(open_with(conn)), "can't connect to Postgres at localhost:" + server_.port + "/" +
                                           server_.database +
                                           ": error performing TLS handshake: SSL error: certificate verify failed");
}

TEST_F(Open, SessionStatements) {
  Json conn = server_.connection();
  conn["role"] = server_.role;
  // A name with a space, capitals and quotes puts the quoting to the test; the schema needn't
  // exist, since Postgres accepts unknown names on the search path.
  conn["schema"] = "Odd \"Schema\"";
  ASSERT_NE(open_with(conn, /*read_only=*/true).get<Response::Ok>(), nullptr);
  // The settings are read back from the server itself; current_user has the type name, hence the
  // cast to text.
  auto who = execute("select current_user::text as u, current_setting('search_path') as p, "
                     "current_setting('transaction_read_only') as ro");
  ASSERT_FALSE(who.error) << *who.error;
  ASSERT_EQ(who.rows(), 1);
  auto text = [&](int c) { return std::string(std::static_pointer_cast<columnar::StringArray>(who.batches[0].column(c))->value(0)); };
  EXPECT_EQ(text(0), server_.role);
  EXPECT_EQ(text(1), "\"Odd \"\"Schema\"\"\", public");
  EXPECT_EQ(text(2), "on");

  // Read-only mode refuses to create even a temporary table.
  EXPECT_EQ(execute("create temp table t (a int)").error, "ERROR: cannot execute CREATE TABLE in a read-only transaction");
}

// Temporary tables belong to one server session, so losing qel_first shows that the second open
// made a new connection.
TEST_F(Open, ASecondOpenReplacesTheSession) {
  open();
  run("create temp table qel_first (a int)");
  EXPECT_FALSE(execute("select * from qel_first").error);
  open();
  // The text before the table name, up to and including the space, is 14 characters long, so the
  // name starts at character 15.
  EXPECT_EQ(execute("select * from qel_first").error,
            "ERROR: relation \"qel_first\" does not exist (at character 15 of the statement)");
}

}  // namespace
}  // namespace source_postgres::testing
