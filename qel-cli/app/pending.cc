#include "qel-cli/app/pending.h"

#include <fmt/format.h>

namespace qel_cli::app {

int not_available(output::Printer& printer, std::string_view command) {
  printer.error(fmt::format("`qel {}` is not available yet", command));
  return 1;
}

}  // namespace qel_cli::app
