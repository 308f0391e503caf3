#pragma once
// The source side of one binding: a single source plugin process, started
// on first use, opened with the binding's connection, and shared by the
// binding's statements and its templates' queries. Also the execution of one
// statement into its spool file, the check that several statements can share
// the session, and the live check of `validate --live`.
//
//   auto session = std::make_shared<Session>(plugin, root, connection, log, report.managed == false);
//   std::unique_lock lock(session->mutex);
//   auto process = session->get();            // starts and opens on first use
//
// A session is shared by the binding run and its template call-backs; every
// use holds `mutex` for the whole request. The plugin host's reader threads
// only call `log`.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "columnar/type.h"
#include "qel-core/run/ui.h"
#include "qel-core/sqlsplit.h"
#include "qel-protocol/host/process.h"
#include "result/result.h"

namespace qel_core::run {

/// One rendered statement the engine executes.
struct Statement {
  std::string query;
  std::filesystem::path file;  // the query's SQL file as declared
  std::uint64_t line = 0;      // of its first character past leading comments
  std::string sql;             // unmasked
  bool keeps_result = false;   // the last statement of a query that makes a tab
  sqlsplit::StatementKind kind = sqlsplit::StatementKind::Other;
};

/// One kept result set and its spool file.
struct Produced {
  std::string query;
  std::filesystem::path spool;
  std::string name;  // filled by result-set naming
  std::optional<std::string> anchor;
  columnar::SchemaPtr schema;
  std::uint64_t rows = 0;
  std::optional<bool> header;
};

class Session {
 public:
  /// `plugin` and `connection` may hold the error that locating the plugin or
  /// rendering the connection gave; it is returned by the first `get`.
  Session(result::Result<std::filesystem::path> plugin, std::filesystem::path dir, result::Result<Json> connection,
          LogSink log, bool unmanaged);

  /// The running process, started (handshake and `open`) when there is none.
  [[nodiscard]] result::Result<qel_protocol::host::PluginProcess*> get();
  /// The mode of the next open; a change closes a running process. Once a
  /// lookup table was loaded the session stays read-write: the temporary
  /// tables it made live only as long as the process does.
  void want_read_only(bool read_only);
  /// Closes the running process, if any; the next `get` starts another.
  void close();

  bool unmanaged() const { return unmanaged_; }
  bool read_only() const { return read_only_; }
  bool loaded() const { return loaded_; }
  void set_loaded() { loaded_ = true; }

  std::mutex mutex;

 private:
  result::Result<std::filesystem::path> plugin_;
  std::optional<qel_protocol::host::PluginProcess> process_;
  std::filesystem::path dir_;
  result::Result<Json> connection_;
  LogSink log_;
  bool unmanaged_;
  bool read_only_;
  bool loaded_ = false;
};

/// Fails unless the source holds one session across `count` statements.
[[nodiscard]] result::Result<void> check_sessions(Session& session, std::size_t count, const std::string& source_type);

/// Runs statement number `n`; a kept result goes to `<run_dir>/.spool/<n>.arrow`
/// and is appended to `produced`. `row_limit` is the preview's.
[[nodiscard]] result::Result<void> execute_statement(Ui& ui, Session& session, const std::filesystem::path& run_dir,
                                                     std::uint64_t n, const Statement& statement,
                                                     std::optional<std::uint64_t> row_limit,
                                                     std::vector<Produced>& produced);

/// Checks every statement without running it where the source can; temp
/// setups run for real so that later statements see their objects.
[[nodiscard]] result::Result<void> live_check(Ui& ui, Session& session, const std::vector<Statement>& statements,
                                              const std::string& source_type);

}  // namespace qel_core::run
