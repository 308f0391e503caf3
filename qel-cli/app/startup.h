#pragma once
// Start-up and dispatch of `qel`: parse, settle the verbosity, create the one
// printer, check the run time zone, then follow the road of the subcommand.
// The result is the exit status: 0 success, 1 failure, 2 configuration or
// usage error.
//
//   int main(int argc, char** argv) {
//     return qel_cli::app::main({argv, argv + argc});
//   }

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <date/date.h>

#include "qel-cli/app/cli.h"
#include "qel-cli/output/printer.h"
#include "qel-core/project/model.h"
#include "qel-core/run/options.h"
#include "qel-core/run/project_lock.h"
#include "qel-core/run/outcome.h"

namespace qel_cli::app {

/// The whole program; 128 + the signal number after SIGINT or SIGTERM.
int main(const std::vector<std::string>& args);

/// Parsing, the printer and the road of the subcommand.
int dispatch(const std::vector<std::string>& args);

/// Turns every project directory of `command` into an absolute path, once,
/// before any road runs: plugins work in that directory, and the paths they
/// are handed must mean there what they mean here. Paths below it are still
/// shown as written (`qel_core::shown`).
void make_project_dirs_absolute(Command& command);

/// The project lock of a command that works on `target/`, held while it
/// lives. `held` is false when another command has the lock (said through
/// the printer: stop with status 1); a folder without qel_project.yml is
/// not locked, and the load says what is wrong.
struct ProjectLockHold {
  std::optional<qel_core::run::ProjectLock> lock;
  bool held = true;
};
ProjectLockHold lock_project(const std::filesystem::path& project_dir, output::Printer& printer);

/// Installs the packages the project needs (unless `no_auto_install`), loads
/// the project of `run` and `compile`, prints its diagnostics and points the
/// log at the project; none means stop with status 1 (everything worth
/// saying has been printed).
std::optional<qel_core::project::Project> load_for_run(const ProjectArgs& args,
                                                       output::Printer& printer);

/// Whether `run` and `compile` print a load diagnostic: all but the warnings
/// "missing-target" and "unmanaged-report".
bool shown_on_run_road(const qel_core::diag::Diagnostic& diagnostic);

/// QEL_RUN_DATE when it is a "%Y-%m-%d" date; none otherwise.
std::optional<date::year_month_day> run_date();

/// The warning for a QEL_RUN_DATE that is set but isn't such a date: the run
/// goes on for today, which a rerun for a past date must not miss.
std::optional<std::string> run_date_warning();

/// The `RunOptions` of `run` and of `compile`.
qel_core::run::RunOptions run_options(const RunArgs& args, bool interactive);
qel_core::run::RunOptions compile_options(const CompileArgs& args, bool interactive);

/// What the command line makes of a finished run: the run-level error (1,
/// no "Finished" line), else the "Finished" line and 1 when a binding failed.
int conclude(const qel_core::run::RunSummary& summary, std::string_view command,
             output::Printer& printer);

}  // namespace qel_cli::app
