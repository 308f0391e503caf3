#pragma once
// What is shown of a binding beside its steps: the destinations of the plan
// a dry run describes, and the one-line summary an outcome carries
// ("2 result sets, 1,234,567 rows → a.csv, b.csv → exports/a.csv, ...").
//
//   plan.destinations = planned_destinations(delivery, destinations);
//   outcome.detail = summary_line({produced, outputs, deliveries, note, preview, declared});
//
// Pure functions over the binding's data; any thread.

#include <optional>
#include <string>
#include <vector>

#include "qel-core/run/delivery.h"
#include "qel-core/run/outcome.h"
#include "qel-core/run/session.h"

namespace qel_core::run {

/// One planned delivery per rendered destination, in order: its target's
/// type and name when it resolves; else no kind, and the name looked for
/// when the profile is declared.
std::vector<PlannedDestination> planned_destinations(const Delivery& delivery, const std::vector<RenderedDest>& dests);

/// What a binding's summary line is made of.
struct Summary {
  const std::vector<Produced>& produced;
  const Outputs& outputs;
  const std::vector<Json>& deliveries;
  const std::optional<std::string>& note;  // why nothing was delivered
  bool preview = false;
  bool declares_destinations = false;
};

/// Result sets and rows, then "→ files", then "→ locations" or "(note)";
/// the parts present, joined by spaces; possibly empty.
std::string summary_line(const Summary& summary);

}  // namespace qel_core::run
