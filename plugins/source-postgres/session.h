#pragma once
// One open PostgreSQL session and the statements run on it: `execute`
// streams a statement's rows to the host as record batches, `check` has the
// server plan a statement without running it.
//
//   Session session(std::move(conn));
//   session.execute("select * from sales", std::nullopt, sink);
//
// Rows are read one at a time from the server's stream and leave in batches
// of `builders::kBatchRows` (earlier for very wide rows), so memory follows
// the batch size, never the result's. A query outside a transaction block
// streams as binary COPY (`copy_stream`), which costs the client far less
// per row; any other statement, or one COPY refuses, streams in single-row
// mode. Both give the same values, batches and failures. A row-limited
// statement reads through a cursor, a batch's worth a fetch, and never
// touches the transaction the user's own statements opened: inside one it
// works under a savepoint, outside it in a transaction of its own.
// Single-threaded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "plugins/source-postgres/builders.h"
#include "plugins/source-postgres/cancel.h"
#include "plugins/source-postgres/columns.h"
#include "plugins/source-postgres/connection.h"
#include "qel-protocol/plugin/interfaces.h"
#include "result/result.h"

namespace source_postgres::session {

/// The most rows a row limit asks of the server.
inline constexpr std::uint64_t kMaxRowLimit = 2147483647;

class Session {
 public:
  explicit Session(connection::Connection conn) : conn_(std::move(conn)), watch_(conn_.get()) {}

  PGconn* conn() const { return conn_.get(); }

  /// Runs one statement. A statement without result columns reports the
  /// rows it affected through `no_result`; any other reports `begin` with
  /// its schema, then its rows in batches. Columns of a type that can't be
  /// read fail the statement before the sink hears of it. A statement that
  /// changes `client_encoding` fails once it has run, and the setting goes
  /// back to UTF8.
  [[nodiscard]] result::Result<void> execute(std::string_view sql, std::optional<std::uint64_t> row_limit,
                                             qel_protocol::plugin::ResultSink& sink);

  /// Has the server plan `sql` ("explain") without running it. The text
  /// must be exactly one statement on its own.
  [[nodiscard]] result::Result<void> check(std::string_view sql);

 private:
  struct CatalogueType {
    std::string name;
    bool is_enum = false;
  };

  struct Prepared {
    std::vector<columns::Column> columns;
    int parameters = 0;  // `$1` and the like, which nothing here supplies
  };

  /// `execute` without the encoding checks.
  [[nodiscard]] result::Result<void> run(std::string_view sql, std::optional<std::uint64_t> row_limit,
                                         qel_protocol::plugin::ResultSink& sink);
  /// Fails, and sets it back, when `client_encoding` is no longer UTF8.
  [[nodiscard]] result::Result<void> encoding_kept();
  /// Prepares `sql` as the unnamed statement and describes it.
  [[nodiscard]] result::Result<Prepared> prepare(std::string_view sql);
  [[nodiscard]] result::Result<void> look_up_types(const std::vector<columns::Column>& columns);
  [[nodiscard]] result::Result<void> run_without_rows(qel_protocol::plugin::ResultSink& sink);
  /// Streams the rows of `sql` (prepared before, with its columns `cols`);
  /// with `cap`, rows past it are read and dropped, never cancelled.
  [[nodiscard]] result::Result<void> stream(std::string_view sql, const Prepared& prepared,
                                            const std::vector<columns::Col>& cols,
                                            const columnar::SchemaPtr& schema, std::optional<std::uint64_t> cap,
                                            qel_protocol::plugin::ResultSink& sink);
  /// Streams the rows of `copy`, a COPY statement of `copy_stream`. Sets
  /// `refused` (and leaves the sink untouched) when COPY can't wrap the
  /// statement.
  [[nodiscard]] result::Result<void> stream_copy(const std::string& copy, const std::vector<columns::Col>& cols,
                                                 const columnar::SchemaPtr& schema, std::optional<std::uint64_t> cap,
                                                 qel_protocol::plugin::ResultSink& sink, bool& refused);
  /// Streams the rows of `sql` in single-row mode.
  [[nodiscard]] result::Result<void> stream_rows(std::string_view sql, const std::vector<columns::Col>& cols,
                                                 const columnar::SchemaPtr& schema, std::optional<std::uint64_t> cap,
                                                 qel_protocol::plugin::ResultSink& sink);
  [[nodiscard]] result::Result<void> fetch_limited(std::string_view sql, const std::vector<columns::Col>& cols,
                                                   const columnar::SchemaPtr& schema, std::uint64_t limit,
                                                   qel_protocol::plugin::ResultSink& sink, bool& cursor_refused);

  connection::Connection conn_;
  cancel::Watch watch_;  // after conn_, so it goes first
  std::unordered_map<Oid, CatalogueType> catalogue_;
};

}  // namespace source_postgres::session
