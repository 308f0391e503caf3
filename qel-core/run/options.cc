/*
 * Turns a run's options into an ordered JSON object for the log and the results file. Absent
 * options become null and are not left out, so the set of keys is the same for every run.
 */
#include "qel-core/run/options.h"

#include <fmt/core.h>

namespace qel_core::run {

namespace {

nlohmann::ordered_json or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string iso_date(date::year_month_day date) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

nlohmann::ordered_json RunOptions::params(date::year_month_day date) const {
  // An ordered object keeps insertion order, so the order of the statements below is the order of
  // the keys in the output.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["selector"] = or_null(selector);
  out["set"] = or_null(set);
  out["schedule"] = or_null(schedule);
  out["target"] = or_null(target);
  out["profile"] = or_null(profile);
  nlohmann::ordered_json by_name = nlohmann::ordered_json::object();
  for (const auto& [name, value] : vars) by_name[name] = value;  // std::map: name order
  out["vars"] = std::move(by_name);
  // The date comes from the caller, not from the `run_date` member, which may be absent.
  out["run_date"] = iso_date(date);
  out["timezone"] = or_null(timezone);
  out["output_name"] = or_null(output_name);
  out["output_path"] = or_null(output_path);
  out["dry_run"] = dry_run;
  out["preview"] = preview ? nlohmann::ordered_json(*preview) : nlohmann::ordered_json(nullptr);
  out["accept_schema_change"] = accept_schema_change;
  return out;
}

}  // namespace qel_core::run
