#pragma once
// Connecting to a PostgreSQL server with the settings of a profile.
//
// Only the profile decides: the client's own defaults from PG* environment
// variables, ~/.pgpass and ~/.postgresql/root.crt are kept out. TLS follows
// PostgreSQL's `sslmode` meanings; the verifying modes trust the system's
// certificate store plus `sslrootcert`, the others never verify.
//
//   auto conn = connection::connect(settings);  // "can't connect to Postgres at ..."
//   PQexec(conn->get(), "select 1");

#include <memory>

#include <libpq-fe.h>

#include "plugins/source-postgres/settings.h"
#include "result/result.h"

namespace source_postgres::connection {

struct CloseConnection {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
/// One connection; dropping it closes the connection.
using Connection = std::unique_ptr<PGconn, CloseConnection>;

struct ClearResult {
  void operator()(PGresult* res) const { PQclear(res); }
};
/// One result of the client; dropping it frees it.
using Result = std::unique_ptr<PGresult, ClearResult>;

/// Connects (blocking, within the settings' time-out) in UTF-8 as
/// application "qel". Fails with "can't connect to Postgres at {address}:
/// {what went wrong}".
[[nodiscard]] result::Result<Connection> connect(const settings::Settings& settings);

/// Fails unless the server reports the session's `client_encoding` as UTF8,
/// as `connect` set it: text is read as UTF-8 and nothing else, so a
/// statement that changed the setting fails rather than deliver text the
/// server converted to another encoding.
[[nodiscard]] result::Result<void> client_encoding_is_utf8(PGconn* conn);

}  // namespace source_postgres::connection
