/*
 * Runs a binding's SQL through one plugin process that is started by the first request and kept
 * until it is closed or the access mode changes. The functions that take a `Session` lock its
 * mutex and then ask it for the process, so a failure to start or open comes back from whichever
 * call happens to be first. `Session`'s own methods take no lock and rely on the caller to hold
 * it. Kept rows stream from the plugin into a spool file, and only a finished file is listed in
 * `produced`.
 */
#include "qel-core/run/session.h"

#include <chrono>

#include <fmt/format.h>
#include <fmt/std.h>

#include "qel-core/run/spool.h"
#include "qel-core/run/texts.h"

namespace qel_core::run {

using qel_protocol::host::Execution;
using qel_protocol::host::PluginProcess;

namespace {

/// "{file}:{line}: {error}", at the line the source's error points to.
std::string failure_at(const Statement& statement, std::string error) {
  const auto at = locate_error(statement.line, statement.sql, std::move(error));
  return fmt::format("{}:{}: {}", statement.file.generic_string(), at.line, at.message);
}

}  // namespace

// Nothing is started here. An unmanaged session begins with read-only wanted, a managed one with
// read-write.
Session::Session(result::Result<std::filesystem::path> plugin, std::filesystem::path dir,
                 result::Result<Json> connection, LogSink log, bool unmanaged)
    : plugin_(std::move(plugin)),
      dir_(std::move(dir)),
      connection_(std::move(connection)),
      log_(std::move(log)),
      unmanaged_(unmanaged),
      read_only_(unmanaged) {}

// The pointer refers to the process held in this session, so it is good only until `close` or a
// change of mode; use it under the same lock that covered this call. A stored plugin or connection
// error is returned again on every call.
result::Result<PluginProcess*> Session::get() {
  if (process_) return &*process_;
  if (!plugin_) return tl::unexpected(plugin_.error());
  if (!connection_) return tl::unexpected(connection_.error());
  auto started = PluginProcess::start_in(*plugin_, log_, dir_);
  if (!started) return result::fail(started.error().to_string());
  // Only an unmanaged report's session is ever read-only, and only where the
  // plugin can open one.
  const bool read_only = unmanaged_ && read_only_ && started->has("read_only");
  // The process is stored only once `open` has succeeded. After a failure `process_` is still
  // empty, and the next call starts from the beginning.
  if (auto opened = started->open(*connection_, read_only); !opened)
    return result::fail("can't open the source connection: {}", opened.error().to_string());
  process_.emplace(std::move(*started));
  return &*process_;
}

// Asking for the current mode returns early and spares the process a restart. For example, an
// unmanaged session starts read-only; asking for read-write closes its process and the next `get`
// opens another; after `set_loaded`, a request for read-only is ignored.
void Session::want_read_only(bool read_only) {
  if (read_only && loaded_) return;
  if (read_only == read_only_) return;
  close();
  read_only_ = read_only;
}

void Session::close() {
  if (!process_) return;
  process_->close();
  process_.reset();
}

// What the plugin can do is known only from a running process, so this starts and opens it, but
// sends no statement. `count` only serves the message.
result::Result<void> check_sessions(Session& session, std::size_t count, const std::string& source_type) {
  std::lock_guard lock(session.mutex);
  auto process = session.get();
  if (!process) return tl::unexpected(process.error());
  if ((*process)->has("sessions")) return {};
  return result::fail(
      "this Binding runs {} statements, but the `{}` source plugin can't hold one session across them; nothing was run",
      count, source_type);
}

// `n` names the spool file, so it must be unique within the run directory. Errors from starting
// the session are returned as they are, while those of the statement itself get its file and line.
result::Result<void> execute_statement(Ui& ui, Session& session, const std::filesystem::path& run_dir,
                                       std::uint64_t n, const Statement& statement,
                                       std::optional<std::uint64_t> row_limit, std::vector<Produced>& produced) {
  const std::string label = fmt::format("{}:{}", statement.file.generic_string(), statement.line);
  ui.sql_log()(label, statement.sql);
  const auto spool_path = run_dir / ".spool" / fmt::format("{}.arrow", n);
  SpoolWriter spool(spool_path);

  const auto start = std::chrono::steady_clock::now();
  // Declared outside the block so that the outcome outlives the lock: the session is free again
  // before the result is reported and the spool finished.
  std::optional<Execution> execution;
  {
    std::lock_guard lock(session.mutex);
    auto process = session.get();
    if (!process) return tl::unexpected(process.error());
    // A result nobody keeps is drained without being written anywhere.
    auto ran = (*process)->execute_frames(
        statement.sql, row_limit,
        [&](const columnar::SchemaPtr& schema, const columnar::Buffer& payload) -> result::Result<void> {
          if (!statement.keeps_result) return {};
          return spool.append(schema, payload);
        });
    if (!ran) return result::fail(failure_at(statement, ran.error().to_string()));
    execution = std::move(*ran);
  }

  std::string detail;
  const auto* rows = std::get_if<Execution::Rows>(&execution->value);
  if (rows) {
    detail = fmt::format("{} row{}", thousands(rows->rows), rows->rows == 1 ? "" : "s");
  } else if (auto affected = std::get<Execution::NoResult>(execution->value).rows_affected) {
    detail = fmt::format("no result set ({} affected)", *affected);
  } else {
    detail = "no result set";
  }
  // Reported before the check for a missing result set, since the statement did run even if the
  // binding then fails.
  ui.step(false, "Executed", fmt::format("{}  {}", label, detail), std::chrono::steady_clock::now() - start);

  if (!statement.keeps_result) return {};
  if (!rows) {
    return result::fail(
        "{}: `{}` makes a tab, but its last statement returned no result set; if the query only prepares data (a temp "
        "view, a SET), add `tab: false` to it in the YAML",
        label, statement.query);
  }
  // The schema comes from the final outcome, not from a batch, so it is there even when the query
  // returned no rows.
  if (auto done = spool.finish(rows->schema); !done) return done;
  produced.push_back({statement.query, spool_path, "", std::nullopt, rows->schema, rows->rows, std::nullopt});
  return {};
}

// The lock is held for the whole list, so no template query can come between a setup statement and
// those that depend on it. Failures are gathered and returned as one error. A source that can't
// check gives a warning and counts as success.
result::Result<void> live_check(Ui& ui, Session& session, const std::vector<Statement>& statements,
                                const std::string& source_type) {
  std::lock_guard lock(session.mutex);
  auto process = session.get();
  if (!process) return tl::unexpected(process.error());
  if (!(*process)->has("check")) {
    ui.warn(fmt::format("  not checkable: the `{}` source plugin can't check statements without running them",
                        source_type));
    return {};
  }
  std::vector<std::string> failures;
  std::optional<std::string> unexecuted;  // the last statement checked but not run
  const LogSink sql_log = ui.sql_log();
  for (const auto& statement : statements) {
    const std::string at = fmt::format("{}:{}", statement.file.generic_string(), statement.line);
    const bool setup = statement.kind == sqlsplit::StatementKind::TempSetup;
    sql_log(setup ? at : at + " (check)", statement.sql);
    if (setup) {
      auto ran = (*process)->execute_frames(statement.sql, std::nullopt,
                                            [](const auto&, const auto&) { return result::Result<void>{}; });
      // A failed setup doesn't stop the loop; later statements are still checked and may fail
      // because of it.
      if (!ran) failures.push_back(failure_at(statement, ran.error().to_string()));
      continue;
    }
    if (auto checked = (*process)->check(statement.sql); !checked) {
      std::string failure = failure_at(statement, checked.error().to_string());
      // Say a statement of kind `Other` at a.sql:1 was only checked, and one at a.sql:5 then
      // fails: the message points to a.sql:1, whose effect the second may need.
      if (unexecuted)
        failure += fmt::format(" (may be a false positive: the setup statement at {} wasn't executed during the check)",
                               *unexecuted);
      failures.push_back(std::move(failure));
    }
    // Set after the check, so a statement is never named as the cause of its own failure.
    if (statement.kind == sqlsplit::StatementKind::Other) unexecuted = at;
  }
  if (failures.empty()) return {};
  std::string joined;
  // Two failures a and b become "a", a line break, four spaces and "b"; the first gets no
  // separator.
  for (const auto& f : failures) joined += (joined.empty() ? "" : "\n    ") + f;
  return result::fail(joined);
}

}  // namespace qel_core::run
