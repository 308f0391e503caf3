#pragma once
// What a run hands back: one `BindingOutcome` per binding, gathered in a
// `RunSummary`, and the `BindingPlan` a dry run describes. Their JSON forms
// are what the console's JSON events and the results file carry.
//
//   RunSummary summary = run::run(project, options, ui);
//   return summary.failed() ? 1 : 0;

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qel_core::run {

using Json = nlohmann::ordered_json;  // variables keep the order they were built in

enum class Status { Success, Error, DryRun, Checked };

/// "success", "error", "dry_run" or "checked".
std::string_view word(Status status);

struct BindingOutcome {
  std::string report;
  std::optional<std::string> set;
  std::string binding;  // the Set name, "default", or "-" for a failed Set choice
  Status status = Status::Success;
  std::chrono::nanoseconds elapsed{0};
  std::optional<std::string> error;
  std::string detail;  // the summary line
  std::vector<std::filesystem::path> files;
  std::optional<std::string> schedule;
  std::optional<Json> schedule_vars;
  Json vars = Json::object();
  std::string timezone;
};

struct RunSummary {
  std::vector<BindingOutcome> outcomes;  // in the order the bindings ended
  std::optional<std::string> error;      // selection failed; then no outcome

  /// A run-level error or any binding that ended in error; dry runs and live
  /// checks never fail a run.
  bool failed() const;
};

struct PlannedDestination {
  std::string profile;
  std::optional<std::string> kind;    // "local" for the built-in copy
  std::optional<std::string> target;  // the name looked for, when the profile exists
  std::optional<std::string> path;
  bool delivers = false;
};

struct BindingPlan {
  std::string report;
  std::optional<std::string> set;
  std::vector<std::string> compiled;  // project-relative, forward slashes
  std::string profile;
  std::string source_type;
  std::string target;
  std::string format;
  std::string output;  // project-relative, forward slashes
  std::vector<PlannedDestination> destinations;
  std::vector<std::string> schedules;
};

/// Every member always present, absent values as null, in field order.
Json to_json(const PlannedDestination& destination);
Json to_json(const BindingPlan& plan);

/// Whole milliseconds of a duration, as the JSON forms count them.
std::uint64_t millis(std::chrono::nanoseconds elapsed);

}  // namespace qel_core::run
