#pragma once
// Where a binding's output files go: its declared destinations with their
// templates rendered, each resolved to a profile target and served in turn.
// A target of type local (the built-in `local`, or a declared one) copies
// the files below the project directory; any other type is a destination
// plugin that gets `deliver`. A failed destination does not stop the others
// but fails the binding; a skipped one (its profile lacks the target) is a
// warning.
//
//   auto dests = render_destinations(output, report_file, templates);
//   Delivery delivery{project, options.target, run.target, run_dir};
//   if (auto failed = deliver(delivery, *dests, outputs, deliveries, note, ui)) return failed;
//
// Single-threaded: one destination plugin at a time, on the run's thread.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel-core/profiles.h"
#include "qel-core/project/model.h"
#include "qel-core/run/binding_run.h"
#include "qel-core/run/ui.h"
#include "qel-protocol/msg.h"
#include "result/result.h"

namespace qel_core::run {

/// Output files in the order they were written, each with the first
/// location it was delivered to.
using Outputs = std::vector<std::pair<std::filesystem::path, std::optional<std::string>>>;

/// The output's destinations in declaration order, paths and option values
/// rendered under `name` (the report's file).
[[nodiscard]] result::Result<std::vector<RenderedDest>> render_destinations(const project::Output& output,
                                                                            const std::string& name,
                                                                            Templates& templates);

/// What delivery needs of the binding around it.
struct Delivery {
  const project::Project& project;
  std::optional<std::string> run_target;  // --target
  std::string source_target;              // the binding's source target
  std::filesystem::path run_dir;
};

/// A destination profile's target: its name and the target itself; none for
/// a profile that isn't declared or lacks the target. "local" undeclared is
/// the built-in copy under the source target's name.
std::optional<std::pair<std::string, const profiles::ProfileTarget*>> dest_output(const Delivery& delivery,
                                                                                  const std::string& profile);

/// The name `dest_output` looks for in a declared profile.
std::string wanted_target(const Delivery& delivery, const profiles::Profile& profile);

/// Why a declared destination profile is skipped.
std::string skip_note(const Delivery& delivery, const std::string& profile);

/// Hands the output files to every destination in turn: fills `deliveries`
/// (one record each), the outputs' first locations and `note`; reports
/// through `ui`. Returns the binding's error when any destination failed.
[[nodiscard]] std::optional<std::string> deliver(const Delivery& delivery, const std::vector<RenderedDest>& dests,
                                                 Outputs& outputs, std::vector<Json>& deliveries,
                                                 std::optional<std::string>& note, Ui& ui);

/// The groups of one `deliver` request each: all files together when the
/// plugin takes several at once, else one file per request.
std::vector<std::vector<qel_protocol::msg::DeliveryFile>> delivery_groups(
    std::vector<qel_protocol::msg::DeliveryFile> files, bool multi_file);

}  // namespace qel_core::run
