#pragma once
// The plugin commands (`qel plugin install|update|remove`) and the plugin
// steps other commands take before they work on a project.
//
//   return plugins::install("source/duckdb@^1", project_dir, /*update=*/false, printer);  // exit status
//   if (!plugins::ensure(project, auto_install, /*refresh=*/false, printer)) return 1;
//
// Everything is reported through the printer; single-threaded.

#include <filesystem>
#include <optional>
#include <string_view>

#include "qel-cli/output/printer.h"
#include "qel-core/diag.h"
#include "qel-core/project/model.h"

namespace qel_cli::plugins {

/// The project in `directory`, whatever its diagnostics say; none without a
/// `qel_project.yml` or when it can't be loaded.
std::optional<qel_core::project::Project> project_at(const std::filesystem::path& directory);

/// Installs `[kind/]name[@requirement]` from the registry (or the source the
/// project declares for it) and pins it when the project declares it.
/// `update` picks the newest matching version even over a pin. 0 or 1.
int install(std::string_view plugin, const std::filesystem::path& project_dir, bool update,
            output::Printer& printer);

/// Deletes the installed versions matching `[kind/]name[@version]` and their
/// pins. 0 or 1.
int remove(std::string_view plugin, const std::filesystem::path& project_dir, output::Printer& printer);

/// Makes every declared plugin usable (installing when `auto_install`;
/// `refresh` pins installed plugins that have no pin). False after printing
/// every problem.
bool ensure(const qel_core::project::Project& project, bool auto_install, bool refresh,
            output::Printer& printer);

/// `ensure` for `validate`: problems become diagnostics ("plugin-install-failed",
/// or the warning "plugin-not-installed" without auto-install). Does nothing
/// when `diagnostics` already hold an error.
void check_for_validate(const qel_core::project::Project& project, bool auto_install,
                        qel_core::diag::Diagnostics& diagnostics, output::Printer& printer);

}  // namespace qel_cli::plugins
