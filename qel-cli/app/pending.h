#pragma once
// Steps of the command roads whose subsystems are not part of this program
// yet. Each stands where the real call goes and is replaced by it when that
// subsystem lands; none of them pretends to do work it doesn't.
//
//   auto diags = check_plugin_options(project, target);

#include <filesystem>
#include <optional>
#include <string_view>

#include "qel-cli/output/printer.h"
#include "qel-core/diag.h"
#include "qel-core/project/model.h"

namespace qel_cli::app {

/// The plugins' option check; finds nothing until the plugins can be asked.
qel_core::diag::Diagnostics check_plugin_options(const qel_core::project::Project& project,
                                                 const std::optional<std::string>& target);

}  // namespace qel_cli::app
