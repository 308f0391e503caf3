#include "qel-cli/app/pending.h"

#include <fmt/format.h>

namespace qel_cli::app {

qel_core::diag::Diagnostics check_plugin_options(const qel_core::project::Project&,
                                                 const std::optional<std::string>&) {
  return {};
}

int not_available(output::Printer& printer, std::string_view command) {
  printer.error(fmt::format("`qel {}` is not available yet", command));
  return 1;
}

}  // namespace qel_cli::app
