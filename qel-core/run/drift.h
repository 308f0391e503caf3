#pragma once
// Schema drift: each binding keeps the columns of its last delivered run in
// `target/schema/<report>/<binding>/last_success.json` (names and the
// columnar library's type texts, which never change between versions), and
// the next real run compares its result sets with it before delivering.
//
//   auto lines = schema_drift(schema_dir, produced);   // empty: nothing changed
//   ... deliver ...
//   if (auto written = write_snapshot(schema_dir, produced); !written) ...
//
// Reads and writes only the snapshot file; any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qel-core/run/outcome.h"
#include "qel-core/run/session.h"
#include "qel-core/run/ui.h"
#include "result/result.h"

namespace qel_core::run {

/// {"result_sets": [{"name", "columns": [{"name", "type"}...]}...]} in
/// production and schema order.
Json snapshot(const std::vector<Produced>& produced);

/// Replaces `last_success.json` in `schema_dir` (created as needed) with the
/// snapshot of `produced`; the I/O error's text on failure.
[[nodiscard]] result::Result<void> write_snapshot(const std::filesystem::path& schema_dir,
                                                  const std::vector<Produced>& produced);

/// The drift lines between the stored snapshot and `produced`: gone result
/// sets, removed, retyped and added columns, then new result sets, each in
/// name order. A missing or unreadable snapshot is no drift.
std::vector<std::string> schema_drift(const std::filesystem::path& schema_dir, const std::vector<Produced>& produced);

/// The check before delivery: the drift lines go to `drift`; without
/// `accept` they are the binding's error (the output stays undelivered in
/// `run_dir_shown`), with it a warning.
[[nodiscard]] std::optional<std::string> check_drift(const std::filesystem::path& schema_dir,
                                                     const std::vector<Produced>& produced, bool accept,
                                                     const std::string& run_dir_shown, Ui& ui,
                                                     std::vector<std::string>& drift);

/// The drift lines between two snapshot documents.
std::vector<std::string> compare_snapshots(const Json& previous, const Json& current);

}  // namespace qel_core::run
