#pragma once
// The run engine's entry: which (report, binding) pairs a run takes (by
// schedule, by selector or all reports, each report's Sets chosen), run
// strictly one after another. Also the command line's two helpers: the text
// for a schedule name the project doesn't declare, and removing `target/`.
//
//   RunSummary summary = run::run(project, options, ui);
//   printer.error(run::unknown_schedule(project, "nightly"));  // a name it doesn't declare
//   auto removed = run::clean(project_dir);   // true, false (nothing there) or the I/O error

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

#include "qel-core/project/model.h"
#include "qel-core/run/binding_run.h"
#include "qel-core/run/options.h"
#include "qel-core/run/outcome.h"
#include "qel-core/run/ui.h"

namespace qel_core::run {

/// Runs what `options` select; only a selection failure (an unknown
/// schedule, a selector error) is the summary's error, every other failure
/// is one binding's outcome.
RunSummary run(const project::Project& project, const RunOptions& options, Ui& ui,
               const MakeTemplates& make_templates);

/// `run` with the project's renderer.
RunSummary run(const project::Project& project, const RunOptions& options, Ui& ui);

/// The bindings of `report` that a run without `--schedule` takes, in order
/// (copies, with `--profile` applied), or why its Set couldn't be chosen.
result::Result<std::vector<project::Binding>> choose_bindings(const project::Project& project,
                                                              const project::Report& report,
                                                              const RunOptions& options, Ui& ui);

/// The error text for a schedule name the project doesn't declare.
std::string unknown_schedule(const project::Project& project, std::string_view name);

/// Removes `<project_dir>/target` with everything below it, holding the
/// project lock. True when it was there and is gone, false when there was
/// nothing (a directory whose metadata can't be read counts as absent).
/// Fails for a directory without `qel_project.yml` (nothing is removed
/// there), while another command holds the lock, or with "can't remove
/// target/: {}".
result::Result<bool> clean(const std::filesystem::path& project_dir);

}  // namespace qel_core::run
