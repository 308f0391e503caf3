#pragma once
// The command line's side of macro packages: syncing the git packages a
// project declares before it loads, each install shown as an "Installed"
// line and each failure as an error.
//
//   if (!sync_packages(project_dir, printer)) return 1;

#include <filesystem>

#include "qel-cli/output/printer.h"

namespace qel_cli::app {

/// True when every declared git package is installed at its pin.
bool sync_packages(const std::filesystem::path& project_dir, output::Printer& printer);

}  // namespace qel_cli::app
