/*
 * Returns an empty set of diagnostics for whatever project and target it is given.
 */
#include "qel-cli/app/pending.h"

#include <fmt/format.h>

namespace qel_cli::app {

qel_core::diag::Diagnostics check_plugin_options(const qel_core::project::Project&,
                                                 const std::optional<std::string>&) {
  return {};
}

}  // namespace qel_cli::app
