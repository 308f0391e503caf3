/*
 * Serves the queries of a binding's templates over the session that its statements also use: rows
 * for small lookups, column names and types, and the loading of lookup tables. Each request holds
 * the session's mutex from before the process is fetched until the answer is complete. Query
 * results arrive in batches through a callback and are copied or dropped there. Loading also
 * changes the session: it asks for read-write first and, on success, pins that mode.
 */
#include "qel-core/run/session_runner.h"

#include <limits>

#include <fmt/format.h>

#include "qel-core/run/texts.h"
#include "qel-core/values/rows.h"
#include "qel-core/secrets.h"
#include "qel-protocol/util.h"

namespace qel_core::run {

using qel_protocol::host::Execution;

// Asking for one row more tells a full result from one that is too long: with a cap of 500, 501
// rows are requested, and only the 501st proves an overflow. At the largest value adding one would
// wrap to 0, so the cap is returned unchanged.
std::uint64_t cap_plus_one(std::uint64_t cap) {
  return cap == std::numeric_limits<std::uint64_t>::max() ? cap : cap + 1;
}

SessionRunner::SessionRunner(std::shared_ptr<Session> session, LogSink sql_log)
    : session_(std::move(session)), sql_log_(std::move(sql_log)) {}

result::Result<render::QueryRows> SessionRunner::run_query(const std::string& sql, std::uint64_t max_rows) {
  // This runs before the lock and before `get`, so refused text doesn't start a process. One
  // statement that isn't a read refuses the whole text, including the reads before it.
  if (session_->unmanaged()) {
    for (const auto& statement : sqlsplit::split(sql)) {
      if (sqlsplit::classify(statement.sql) != sqlsplit::StatementKind::Read) {
        return result::fail("run_query() in an unmanaged report may only read, but got `{}`; give the report a YAML "
                            "to declare it",
                            qel_protocol::util::summarize(secrets::mask(statement.sql), 60));
      }
    }
  }
  if (sql_log_) sql_log_("run_query()", sql);
  std::lock_guard lock(session_->mutex);
  auto process = session_->get();
  if (!process) return tl::unexpected(process.error());
  render::QueryRows out;
  bool named = false, over = false;
  std::optional<std::string> conversion;
  auto ran = (*process)->execute(
      sql, cap_plus_one(max_rows), [&](const columnar::SchemaPtr& schema, columnar::RecordBatch batch) -> result::Result<void> {
        if (!named) {
          for (int i = 0; i < schema->num_fields(); ++i) out.columns.push_back(schema->field(i)->name());
          named = true;
        }
        // With a cap of 500 and 400 rows held, a batch of 100 fits and one of 101 sets `over`.
        // From then on batches are dropped, but the callback still reports success, and the error
        // about size is raised once the request has ended.
        if (over || out.rows.size() + static_cast<std::uint64_t>(batch.num_rows()) > max_rows) {
          over = true;
          return {};
        }
        auto rows = values::batch_rows(batch);
        if (!rows) return tl::unexpected(rows.error());
        for (auto& row : *rows) out.rows.push_back(std::move(row));
        return {};
      });
  // The template's own line is where run_query() stands; the position in
  // the query text has no line of the file to point at.
  if (!ran) return result::fail("run_query() failed: {}", locate_error(0, sql, ran.error().to_string()).message);
  if (over) {
    return result::fail("run_query() returned more than {} rows; it's meant for small lookups — raise the cap with "
                        "`run_query(sql, max_rows=N)` or `run_query_max_rows` in qel_project.yml",
                        max_rows);
  }
  // Without a batch the callback never ran, so an empty result takes its column names from the
  // final schema.
  if (const auto* rows = std::get_if<Execution::Rows>(&ran->value); rows && !named)
    for (int i = 0; i < rows->schema->num_fields(); ++i) out.columns.push_back(rows->schema->field(i)->name());
  return out;
}

// The row limit is 1 because only the schema matters; the row itself is dropped. When no batch
// arrives, the schema of the final outcome is used.
result::Result<std::vector<render::Column>> SessionRunner::columns(const std::string& sql) {
  if (sql_log_) sql_log_("columns()", sql);
  std::lock_guard lock(session_->mutex);
  auto process = session_->get();
  if (!process) return tl::unexpected(process.error());
  columnar::SchemaPtr first;
  auto ran = (*process)->execute(sql, 1, [&](const columnar::SchemaPtr& schema, columnar::RecordBatch) {
    if (!first) first = schema;
    return result::Result<void>{};
  });
  if (!ran) return result::fail(ran.error().to_string());
  const auto* rows = std::get_if<Execution::Rows>(&ran->value);
  if (!rows) return result::fail("the query returned no result set");
  const auto& schema = first ? first : rows->schema;
  std::vector<render::Column> out;
  for (int i = 0; i < schema->num_fields(); ++i)
    out.push_back({schema->field(i)->name(), schema->field(i)->type()->to_string()});
  return out;
}

// An empty optional means that the source has no `load`, which the caller can tell from a load
// that failed.
result::Result<std::optional<render::Loaded>> SessionRunner::load(const std::string& name, const lookups::Table& table) {
  std::lock_guard lock(session_->mutex);
  // A loaded table lives in the session that loaded it, which must be able
  // to write: switch before knowing whether the source can load at all.
  session_->want_read_only(false);
  auto process = session_->get();
  if (!process) return tl::unexpected(process.error());
  if (!(*process)->has("load")) return std::nullopt;
  // Converted only after the capability check, so a source that can't load costs no conversion.
  auto batch = table.to_batch();
  if (!batch) return tl::unexpected(batch.error());
  if (sql_log_)
    sql_log_(fmt::format("lookup `{}`", name), fmt::format("-- {} rows loaded through the plugin's `load` request",
                                                          batch->num_rows()));
  auto loaded = (*process)->load(name, batch->schema(), {*batch});
  if (!loaded) return result::fail(loaded.error().to_string());
  // Set only after success: a failed load leaves the session free to go back to read-only.
  session_->set_loaded();
  return render::Loaded{loaded->relation, loaded->warning};
}

}  // namespace qel_core::run
