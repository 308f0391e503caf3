#pragma once
// The run driver's services for the command line: refusing a schedule name
// the project doesn't declare, and removing the project's `target/`.
//
//   printer.error(run::unknown_schedule(project, "nightly"));  // a name it doesn't declare
//   auto removed = run::clean(project_dir);   // true, false (nothing there) or the I/O error

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

#include "qel-core/project/model.h"

namespace qel_core::run {

/// The error text for a schedule name the project doesn't declare.
std::string unknown_schedule(const project::Project& project, std::string_view name);

/// Removes `<project_dir>/target` with everything below it. True when it was
/// there and is gone, false when there was nothing (a directory whose
/// metadata can't be read counts as absent), or the removal's error.
tl::expected<bool, std::error_code> clean(const std::filesystem::path& project_dir);

}  // namespace qel_core::run
