#pragma once
// Failure texts for what the PostgreSQL client reports. A server's error
// report reads "ERROR: relation \"t\" does not exist" (severity and message,
// then " (detail)" and "; hint: ..." when the server sent them, and last
// " (at character 15 of the statement)" when it gave a position); any other
// failure is a short text for its kind followed by the client's own words,
// "error communicating with the server: server closed the connection
// unexpectedly".
//
//   if (PQresultStatus(res) == PGRES_FATAL_ERROR) return result::fail(describe::failure(res, conn));

#include <string>
#include <string_view>

#include <libpq-fe.h>

namespace source_postgres::describe {

/// The text for a failed command. `res` may be null (the client gave no
/// result at all); `conn` supplies the client's message then.
std::string failure(const PGresult* res, const PGconn* conn);

/// Only the kind of a failed command, without the server's words: "db error"
/// for a server error report, else the client's short text.
std::string short_text(const PGresult* res, const PGconn* conn);

/// The text for a failed connection attempt, from the client's message
/// (which may hold one line per address tried).
std::string connection(std::string_view client_message);

}  // namespace source_postgres::describe
