/*
 * Turns statuses, plans and durations into the words, JSON and numbers used for reporting, and
 * decides whether a run failed. A plan is converted by calling the overload for a single
 * destination on each of its destinations.
 */
#include "qel-core/run/outcome.h"

#include <algorithm>

namespace qel_core::run {

namespace {

Json or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

std::string_view word(Status status) {
  switch (status) {
    case Status::Success: return "success";
    case Status::Error: return "error";
    case Status::DryRun: return "dry_run";
    case Status::Checked: return "checked";
  }
  // Reached only by a value outside the enumerators, which is then reported as an error.
  return "error";
}

bool RunSummary::failed() const {
  // The run-level error is needed as well, because a failed selection leaves no outcomes to
  // search.
  return error.has_value() ||
         std::any_of(outcomes.begin(), outcomes.end(),
                     [](const BindingOutcome& o) { return o.status == Status::Error; });
}

Json to_json(const PlannedDestination& d) {
  Json out = Json::object();
  out["profile"] = d.profile;
  out["kind"] = or_null(d.kind);
  out["target"] = or_null(d.target);
  out["path"] = or_null(d.path);
  out["delivers"] = d.delivers;
  return out;
}

Json to_json(const BindingPlan& p) {
  Json out = Json::object();
  out["report"] = p.report;
  out["set"] = or_null(p.set);
  out["compiled"] = p.compiled;
  out["profile"] = p.profile;
  out["source_type"] = p.source_type;
  out["target"] = p.target;
  out["format"] = p.format;
  out["output"] = p.output;
  Json destinations = Json::array();
  for (const auto& d : p.destinations) destinations.push_back(to_json(d));
  out["destinations"] = std::move(destinations);
  out["schedules"] = p.schedules;
  return out;
}

std::uint64_t millis(std::chrono::nanoseconds elapsed) {
  // duration_cast drops the fraction and doesn't round: 1,999,999 ns gives 1.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace qel_core::run
