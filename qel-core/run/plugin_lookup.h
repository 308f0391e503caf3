#pragma once
// Which executable serves a declared plugin: a `local:` file used in place,
// or the installed build at the locked version (else the best one the
// declared requirement allows). Used for sources, formats and destinations
// by the run engine, and by the option check before a run.
//
//   auto path = run::find_plugin_in(project.root, project.plugins, Kind::Source, "postgres");
//   if (!path) return path.error().message;   // says to run `qel deps`
//
// Reads the file system on every call and starts nothing. Thread-safe.

#include <filesystem>
#include <string_view>
#include <vector>

#include "qel-core/project/model.h"
#include "result/result.h"

namespace qel_core::run {

/// The executable to start for the plugin `name` of `kind`, or why there is
/// none. A bad version requirement matches any version; an unreadable lock
/// file counts as no pin.
[[nodiscard]] result::Result<std::filesystem::path> find_plugin_in(
    const std::filesystem::path& root, const std::vector<project::PluginRequirement>& plugins,
    qel_protocol::Kind kind, std::string_view name);

}  // namespace qel_core::run
