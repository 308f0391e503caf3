#pragma once
// The template call-backs that reach the database: `run_query()`,
// `columns()` and lookup loading, on the binding's own source session, so
// what templates create is there for the statements and the other way round.
//
//   auto runner = std::make_shared<SessionRunner>(session, ui.sql_log());
//   setup.runner = runner;                          // the renderer's QueryRunner
//
// Calls come from the engine's thread while a template renders; each holds
// the session's lock for its whole request.

#include <memory>

#include "qel-core/render/context.h"
#include "qel-core/run/session.h"

namespace qel_core::run {

class SessionRunner : public render::QueryRunner {
 public:
  SessionRunner(std::shared_ptr<Session> session, LogSink sql_log);

  /// At most `max_rows` rows; one more is asked for, to tell an oversize
  /// result without reading it all.
  result::Result<render::QueryRows> run_query(const std::string& sql, std::uint64_t max_rows) override;
  /// The columns of `sql`'s result (the statement runs, for one row at most).
  result::Result<std::vector<render::Column>> columns(const std::string& sql) override;
  /// Loads the table into the source as a relation templates can use; none
  /// when the source can't load. The session is read-write from then on.
  result::Result<std::optional<render::Loaded>> load(const std::string& name, const lookups::Table& table) override;

 private:
  std::shared_ptr<Session> session_;
  LogSink sql_log_;
};

/// `cap + 1`, or `cap` when that is the largest count there is.
std::uint64_t cap_plus_one(std::uint64_t cap);

}  // namespace qel_core::run
