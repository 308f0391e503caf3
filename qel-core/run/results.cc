// `run_results.json`: the machine-readable record every real run of a binding
// leaves in its run directory, also when it failed.

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "qel-core/run/binding_run.h"
#include "qel-core/run/texts.h"
#include "qel-core/secrets.h"
#include "qel-core/run/replace_file.h"

namespace qel_core::run {

namespace {

// An absent value becomes an explicit null, so its key stays in the record.
Json or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Rounding down to whole seconds also keeps fractions out of `%S`: 12:00:00.900 gives 12:00:00Z.
// The literal Z holds because the system clock counts in UTC.
std::string rfc3339_seconds(std::chrono::system_clock::time_point at) {
  return date::format("%Y-%m-%dT%H:%M:%SZ", date::floor<std::chrono::seconds>(at));
}

}  // namespace

// Failing to write the record only warns, so it doesn't change the outcome of the run it
// describes.
void BindingRun::write_results(Status status, const std::optional<std::string>& error) {
  std::error_code io;
  std::filesystem::create_directories(run_dir, io);
  if (io) {
    ui.warn(fmt::format("can't write run_results.json: {}", io.message()));
    return;
  }
  Json out = Json::object();
  out["report"] = report.name;
  out["set"] = or_null(binding.set);
  out["binding"] = label_;
  out["managed"] = report.managed;
  out["profile"] = or_null(binding.profile);
  out["target"] = target.empty() ? Json(nullptr) : Json(target);
  out["schedule"] = or_null(options.schedule);
  out["schedule_vars"] = schedule_vars ? *schedule_vars : Json(nullptr);
  out["vars"] = resolved_vars;
  out["run_date"] = iso_date(run_date);
  out["timezone"] = std::string(timezone->name());
  out["params"] = options.params(run_date);
  out["status"] = word(status);
  out["error"] = or_null(error);
  out["preview"] = options.preview.has_value();
  // The test is for presence, not value: a preview limit of 0 is recorded as 0, and null means
  // there was no preview.
  out["row_limit"] = options.preview ? Json(*options.preview) : Json(nullptr);
  out["started_at"] = rfc3339_seconds(started_at);
  // The duration comes from the steady clock, so a change of the wall clock during the run can't
  // distort it.
  out["duration_ms"] = millis(std::chrono::steady_clock::now() - started);
  Json sets = Json::array();
  for (const auto& p : produced) {
    Json columns = Json::array();
    // Names come from the schema, so a result set with zero rows still lists its columns.
    for (int i = 0; i < p.schema->num_fields(); ++i) columns.push_back(p.schema->field(i)->name());
    sets.push_back(Json{{"name", p.name}, {"query", p.query}, {"rows", p.rows}, {"columns", std::move(columns)}});
  }
  out["result_sets"] = std::move(sets);
  Json files = Json::array();
  for (const auto& [path, delivered_to] : outputs) {
    // The error-code overload doesn't throw when an output is gone; it returns the largest
    // integer, which is why the size is written as 0 on error. A successful call clears `io`, so
    // one bad file doesn't affect the next.
    const auto size = std::filesystem::file_size(path, io);
    files.push_back(Json{{"path", rel(project.root, path)},
                         {"size", io ? 0 : size},
                         {"delivered_to", or_null(delivered_to)}});
  }
  out["outputs"] = std::move(files);
  out["delivery"] = or_null(delivery);
  out["deliveries"] = Json(deliveries);
  out["schema_drift"] = Json(drift);

  // The `replace` handler swaps invalid UTF-8 for the replacement character, where the default
  // would throw. Masking works on the finished text, before it reaches the disk.
  const std::string text =
      secrets::mask(out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
  if (auto written = replace_file::write(run_dir / "run_results.json", text); !written)
    ui.warn(fmt::format("can't write run_results.json: {}", written.error().message));
}

}  // namespace qel_core::run
