/*
 * Resolves rendered destinations against the project's profiles without delivering anything, and
 * condenses a binding's results into one line. Both functions only read their arguments and build
 * new values. The line is collected as a list of optional parts and joined at the end, so an
 * absent part leaves no stray space.
 */
#include "qel-core/run/plans.h"

#include <fmt/format.h>

#include "qel-core/run/texts.h"

namespace qel_core::run {

std::vector<PlannedDestination> planned_destinations(const Delivery& delivery,
                                                     const std::vector<RenderedDest>& dests) {
  std::vector<PlannedDestination> planned;
  for (const auto& dest : dests) {
    PlannedDestination p;
    p.profile = dest.profile;
    p.path = dest.path;
    // Three results are possible. A resolved profile gets kind, target and `delivers`; a declared
    // one without a matching output gets only the target name that was looked for; an undeclared
    // one keeps just its profile and path.
    if (auto resolved = dest_output(delivery, dest.profile)) {
      p.kind = resolved->second->type;
      p.target = resolved->first;
      p.delivers = true;
    } else if (auto declared = delivery.project.profiles.destinations.find(dest.profile);
               declared != delivery.project.profiles.destinations.end()) {
      p.target = wanted_target(delivery, declared->second);
    }
    planned.push_back(std::move(p));
  }
  return planned;
}

std::string summary_line(const Summary& summary) {
  std::vector<std::string> parts;
  if (!summary.produced.empty()) {
    std::uint64_t rows = 0;
    // Rows are added up over the result sets: 1,234,000 and 567 give "2 result sets, 1,234,567
    // rows".
    for (const auto& p : summary.produced) rows += p.rows;
    parts.push_back(fmt::format("{} result set{}, {} row{}", summary.produced.size(),
                                summary.produced.size() == 1 ? "" : "s", thousands(rows), rows == 1 ? "" : "s"));
  }
  if (!summary.outputs.empty()) {
    std::vector<std::string> names;
    for (const auto& [path, location] : summary.outputs) names.push_back(path.filename().string());
    parts.push_back(fmt::format("→ {}", fmt::join(names, ", ")));
  }
  std::vector<std::string> locations;
  for (const auto& record : summary.deliveries) {
    // A record without a string location, such as a skipped delivery, adds nothing, so the note
    // below can still appear.
    if (auto found = record.find("location"); found != record.end() && found->is_string())
      locations.push_back(found->get<std::string>());
  }
  if (!locations.empty()) {
    // A single location is enough to suppress the note, even if other destinations were skipped.
    parts.push_back(fmt::format("→ {}", fmt::join(locations, ", ")));
  } else if (summary.note && !summary.preview && summary.declares_destinations) {
    parts.push_back(fmt::format("({})", *summary.note));
  }
  return fmt::format("{}", fmt::join(parts, " "));
}

}  // namespace qel_core::run
