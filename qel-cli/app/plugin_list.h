#pragma once
// `qel plugin list`: the installed plugin executables the program would use
// from the current directory, each started once for its handshake, as a
// plain table on standard output (unmasked, whatever the log format).
//
//   return plugin_list(printer);   // always 0: a broken plugin still gets its row

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qel-cli/output/printer.h"
#include "qel-core/plugins/installed.h"

namespace qel_cli::app {

int plugin_list(output::Printer& printer);

/// The table's rows, header first: KIND, NAME, VERSION, PROTOCOL, PATH. Starts
/// and closes one plugin at a time.
std::vector<std::vector<std::string>> plugin_rows(const std::vector<qel_core::plugins::InstalledPlugin>& plugins);

}  // namespace qel_cli::app
