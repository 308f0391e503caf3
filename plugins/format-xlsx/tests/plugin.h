#pragma once
// Test helpers: the real `qel-format-xlsx` program behind pipes, and
// openpyxl's view of a workbook (tests/read_workbook.py).

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "columnar/builder.h"
#include "qel-protocol/tests/plugin_session.h"
#include "testsupport/command.h"

namespace qel_format_xlsx::testing {

using qel_protocol::Json;
using qel_protocol::testing::PluginSession;

/// A started plugin that has answered `hello`; closed at the end.
class Plugin : public PluginSession {
 public:
  Plugin() : PluginSession(std::string(QEL_BINARY_DIR) + "/plugins/format-xlsx/qel-format-xlsx") {}
  ~Plugin() { close(); }

  /// One result set of a write: its meta fields and its batches.
  struct Set {
    Json meta;
    std::vector<columnar::RecordBatch> batches;
  };
  /// Sends a whole write conversation; returns the reply after `finish`, or
  /// the error reply that came before it.
  Json write(const std::string& path, const Json& options, const std::vector<Set>& sets,
             const Json& template_value = nullptr) {
    Json metas = Json::array();
    int index = 1;
    for (const auto& set : sets) {
      Json meta = {{"query", "q"}, {"result_index", index++}};
      meta.update(set.meta);
      metas.push_back(meta);
    }
    Json request{{"type", "write"}, {"path", path}, {"format", "xlsx"}, {"options", options}, {"result_sets", metas}};
    if (!template_value.is_null()) request["template"] = template_value;
    child().send(request);
    for (const auto& set : sets) {
      // A set starts with an Arrow frame, if only of its schema.
      if (set.batches.empty()) child().send_batch(*columnar::RecordBatch::make(
          columnar::schema({columnar::field("n", columnar::int64())}), 0, {columnar::Int64Builder().finish()}));
      for (const auto& batch : set.batches) child().send_batch(batch);
      child().send(Json{{"type", "result_set_end"}});
    }
    child().send(Json{{"type", "finish"}});
    return reply();
  }
};

inline std::string run(const std::string& command) {
  auto run = testsupport::run_command(command);
  if (!run.started) throw std::runtime_error("can't run " + command);
  if (run.status != 0) throw std::runtime_error(command + " failed: " + run.out);
  return std::move(run.out);
}

/// openpyxl's view of the workbook (see tests/read_workbook.py).
inline Json read_back(const std::string& mode, const std::string& path, const std::string& extra = "") {
  const auto out = run("/usr/bin/python3 " + std::string(QEL_SOURCE_DIR) +
                       "/plugins/format-xlsx/tests/read_workbook.py " + mode + " '" + path + "' " + extra);
  return mode == "raw" ? Json(out) : Json::parse(out);
}

}  // namespace qel_format_xlsx::testing
