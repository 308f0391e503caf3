#pragma once
// The answer of a command that is not part of this program yet (`init`):
// it says so and fails, and does no work.
//
//   return not_available(printer, "init");

#include <string_view>

#include "qel-cli/output/printer.h"

namespace qel_cli::app {

/// Says that `qel <command>` is not available yet; status 1.
int not_available(output::Printer& printer, std::string_view command);

}  // namespace qel_cli::app
