/*
 * Implements the plugin object on top of one optional session. A connection is built and set up on
 * the side by open and stored only once every step has succeeded; execute, check and load then
 * reach it through client, which fails while none is stored. Errors pass up as result values, so
 * the caller can go on to its next request.
 */
#include "plugins/source-postgres/postgres.h"

#include "plugins/source-postgres/connection.h"
#include "plugins/source-postgres/describe.h"
#include "plugins/source-postgres/lookup.h"
#include "plugins/source-postgres/settings.h"

namespace source_postgres {

using qel_protocol::msg::ConnectionField;

// The HelloAndDescribe test compares these values literally, so a change here needs one there.
qel_protocol::plugin::PluginMeta meta() {
  return {"postgres", "0.0.1-alpha-6", {"sessions", "read_only", "check", "load"}};
}

std::vector<ConnectionField> Postgres::connection_fields() {
  std::vector<ConnectionField> fields = {
      {"host", "server host name"},
      {"port", "server port"},
      {"user", "user name"},
      {"password", "password"},
      {"database", "database name"},
      {"sslmode", "disable, prefer, require, verify-ca or verify-full"},
      {"schema", "schema to put first on the search path"},
      {"dbname", "database name, when `database` isn't given"},
      {"connect_timeout", "seconds to wait for the server to answer (default 30, 0 waits for ever)"},
      {"sslrootcert", "file of a trusted root certificate (PEM)"},
      {"role", "role to set after signing in"},
  };
  // These assignments go by position in the list above, so a field inserted before sslmode shifts
  // them: put one ahead of password and the secret flag lands on the wrong field.
  fields[0].default_value = "localhost";
  fields[1].default_value = settings::kDefaultPort;
  fields[2].required = true;
  fields[3].secret = true;
  fields[4].required = true;
  fields[5].default_value = "prefer";
  return fields;
}

result::Result<void> Postgres::open(const qel_protocol::Json& connection, bool read_only) {
  auto settings = settings::read(connection);
  if (!settings) return tl::unexpected(settings.error());
  auto conn = connection::connect(*settings);
  if (!conn) return tl::unexpected(conn.error());

  std::vector<std::string> statements;
  // Identifiers can't be sent as parameters of a set command, so they are quoted into the text:
  // the schema Odd "Schema" becomes "Odd ""Schema""".
  if (settings->role) statements.push_back("set role " + lookup::quote_ident(*settings->role));
  if (settings->schema) statements.push_back("set search_path to " + lookup::quote_ident(*settings->schema) + ", public");
  // Sets the default for the session's later transactions; a plain "set transaction" would end
  // with its own statement.
  if (read_only) statements.push_back("set session characteristics as transaction read only");
  for (const auto& sql : statements) {
    connection::Result res(PQexec(conn->get(), sql.c_str()));
    // The new connection closes as `conn` goes; an open session stays.
    if (PQresultStatus(res.get()) != PGRES_COMMAND_OK)
      return result::fail(describe::short_text(res.get(), conn->get()));
  }
  // An earlier session is destroyed here, and its temporary tables go with its connection.
  session_.emplace(std::move(*conn));
  return {};
}

result::Result<session::Session*> Postgres::client() {
  if (!session_) return result::fail("no open session");
  // Points into session_, so it is valid only until the next successful open.
  return &*session_;
}

result::Result<void> Postgres::execute(const std::string& sql, std::optional<std::uint64_t> row_limit,
                                       qel_protocol::plugin::ResultSink& sink) {
  auto session = client();
  if (!session) return tl::unexpected(session.error());
  return (*session)->execute(sql, row_limit, sink);
}

result::Result<void> Postgres::check(const std::string& sql) {
  auto session = client();
  if (!session) return tl::unexpected(session.error());
  return (*session)->check(sql);
}

result::Result<qel_protocol::plugin::Loaded> Postgres::load(const std::string& name,
                                                            qel_protocol::plugin::ResultSet& rows) {
  // Name and columns are checked before the session, so a bad name is reported even when nothing
  // is open.
  auto relation = lookup::relation_name(name);
  if (!relation) return tl::unexpected(relation.error());
  auto columns = lookup::column_definitions(*rows.schema);
  if (!columns) return tl::unexpected(columns.error());
  auto session = client();
  if (!session) return tl::unexpected(session.error());
  // The rows go to the server as UTF-8 text.
  if (auto utf8 = connection::client_encoding_is_utf8((*session)->conn()); !utf8)
    return tl::unexpected(utf8.error());
  auto copied = lookup::fill((*session)->conn(), *relation, *columns, rows);
  if (!copied) return tl::unexpected(copied.error());
  return qel_protocol::plugin::Loaded{*relation, *copied, std::nullopt};
}

}  // namespace source_postgres
