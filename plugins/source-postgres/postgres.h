#pragma once
// The PostgreSQL source: the plugin object that the serve loop drives. It
// keeps one session open across a binding's statements, can make it
// read-only, checks statements with "explain" and loads lookup tables into
// temporary tables of the session.
//
//   source_postgres::Postgres source;
//   qel_protocol::plugin::serve_source(source_postgres::kMeta, source);

#include <optional>
#include <string>
#include <vector>

#include "plugins/source-postgres/session.h"
#include "qel-protocol/plugin/serve.h"

namespace source_postgres {

/// Name, version and capabilities of the `qel-source-postgres` program.
qel_protocol::plugin::PluginMeta meta();

class Postgres : public qel_protocol::plugin::Source {
 public:
  std::vector<qel_protocol::msg::ConnectionField> connection_fields() override;

  /// Connects and runs the session statements (role, search path,
  /// read-only); only then does the new session replace the open one.
  result::Result<void> open(const qel_protocol::Json& connection, bool read_only) override;
  result::Result<void> execute(const std::string& sql, std::optional<std::uint64_t> row_limit,
                               qel_protocol::plugin::ResultSink& sink) override;
  result::Result<void> check(const std::string& sql) override;
  result::Result<qel_protocol::plugin::Loaded> load(const std::string& name,
                                                    qel_protocol::plugin::ResultSet& rows) override;

 private:
  /// The open session, or "no open session".
  result::Result<session::Session*> client();

  std::optional<session::Session> session_;
};

}  // namespace source_postgres
