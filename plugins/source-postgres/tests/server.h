#pragma once
// The throwaway server that scripts/peers/postgres starts for the tests,
// found through its QEL_TEST_PG_* variables. Tests that need it skip when
// they are absent:
//
//   auto server = test_server::find();
//   if (!server) QEL_PEER_MISSING(test_server::kMissing);

#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace source_postgres::test_server {

inline constexpr const char* kMissing =
    "no test PostgreSQL server: run scripts/test, or eval \"$(scripts/peers/postgres start)\" first";

struct Server {
  std::string host, port, socket, user, password, database, ca, role;

  /// A connection object for the plugin: TCP to 127.0.0.1 without TLS.
  nlohmann::ordered_json connection() const {
    return {{"host", host}, {"port", port}, {"user", user}, {"password", password},
            {"database", database}, {"sslmode", "disable"}};
  }
  /// A libpq connection string for direct set-up work.
  std::string conninfo() const {
    return "host=" + host + " port=" + port + " user=" + user + " password=" + password + " dbname=" + database +
           " sslmode=disable";
  }
};

inline std::optional<Server> find() {
  auto get = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
  };
  auto host = get("QEL_TEST_PG_HOST"), port = get("QEL_TEST_PG_PORT"), user = get("QEL_TEST_PG_USER"),
       password = get("QEL_TEST_PG_PASSWORD"), database = get("QEL_TEST_PG_DB"), ca = get("QEL_TEST_PG_CA");
  if (!host || !port || !user || !password || !database || !ca) return std::nullopt;
  return Server{*host, *port, get("QEL_TEST_PG_SOCKET").value_or(""), *user, *password, *database, *ca,
                get("QEL_TEST_PG_ROLE").value_or("")};
}

}  // namespace source_postgres::test_server
