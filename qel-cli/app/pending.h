#pragma once
// The answer of the commands that are not part of this program yet (`init`
// and `new`): it says so and fails, and does no work.
//
//   return not_available(printer, "init");

#include <string_view>

#include "qel-cli/output/printer.h"

namespace qel_cli::app {

/// Says that `qel <command>` is not available yet; status 1.
int not_available(output::Printer& printer, std::string_view command);

}  // namespace qel_cli::app
