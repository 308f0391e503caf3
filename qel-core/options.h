#pragma once
// Asks the format and destination plugins whether the options a project
// hands them are right, before anything runs. Every distinct option set of a
// plugin is sent once, as a `validate` request, to one process of that plugin
// started in the project root; each answer becomes a diagnostic at every
// place that uses the set. The connection settings of the source profiles the
// project uses are held against the fields their plugin declares, so a
// misspelt key is not silently left to its default.
//
//   diag::Diagnostics diags = loaded.diagnostics;
//   options::check(project, cli.target, /*lenient=*/false, diags);
//   if (diags.has_errors()) ...
//
// Single-threaded; at most one plugin process runs at a time.

#include <optional>
#include <string>

#include "qel-core/diag.h"
#include "qel-core/project/model.h"

namespace qel_core::options {

/// Pushes "invalid-output-option", "invalid-destination-option",
/// "plugin-not-found" (an error; with `lenient`, the warning
/// "options-unchecked" instead), "options-unchecked" and the warning
/// "unknown-connection-setting" (at the key's line in profiles.yml). Never
/// fails.
void check(const project::Project& project, const std::optional<std::string>& target, bool lenient,
           diag::Diagnostics& diags);

}  // namespace qel_core::options
