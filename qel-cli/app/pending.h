#pragma once
// Steps of the command roads whose subsystems are not part of this program
// yet. Each stands where the real call goes and is replaced by it when that
// subsystem lands; none of them pretends to do work it doesn't.
//
//   if (!ensure_plugins(project, auto_install, printer)) return 1;

#include <filesystem>
#include <optional>
#include <string_view>

#include "qel-cli/output/printer.h"
#include "qel-core/diag.h"
#include "qel-core/project/model.h"
#include "qel-core/run/options.h"
#include "qel-core/run/outcome.h"

namespace qel_cli::app {

/// Rewrites load diagnostics about undeclared plugins into how to declare
/// them; they stay as the loader wrote them until the installer lands.
void explain_undeclared(qel_core::diag::Diagnostics& diagnostics);

/// Plugin sync: declared plugins are taken as `local:` or already installed.
bool ensure_plugins(const qel_core::project::Project& project, bool auto_install,
                    output::Printer& printer);

/// Validate's plugin step: with no installer, nothing is installed and
/// nothing is added; the option check that follows finds what is missing.
void check_for_validate(const qel_core::project::Project& project, bool auto_install,
                        qel_core::diag::Diagnostics& diagnostics, output::Printer& printer);

/// The plugins' option check; finds nothing until the plugins can be asked.
qel_core::diag::Diagnostics check_plugin_options(const qel_core::project::Project& project,
                                                 const std::optional<std::string>& target);

/// The run engine. Until it exists it says so and gives no summary, which
/// ends the command with status 1.
std::optional<qel_core::run::RunSummary> run_engine(const qel_core::project::Project& project,
                                                    const qel_core::run::RunOptions& options,
                                                    output::Printer& printer,
                                                    std::string_view command);

/// Validate's silent compile. Until the engine exists there is no summary
/// and nothing is compiled (the report lists no plans).
std::optional<qel_core::run::RunSummary> run_silently(const qel_core::project::Project& project,
                                                      const qel_core::run::RunOptions& options,
                                                      qel_core::run::Ui& ui);

/// For the commands that have no road yet: says so; status 1.
int not_available(output::Printer& printer, std::string_view command);

}  // namespace qel_cli::app
