#pragma once
// Which files under lookups/ form lookup tables, and their configuration.
//
//   auto lookups = discover(root, {"lookups/rates.csv", "lookups/rates.yml"}, diags);
//   // lookups["rates"].columns, .sheet, .load from the sidecar
//
// Reads YAML files only, never the tables themselves (`read` does that).

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "qel-core/diag.h"
#include "qel-core/lookups/lookup.h"

namespace qel_core::lookups {

/// The lookups formed by `files` (project-relative, `/` separators, in the
/// project walk's order), by name. Every problem is an error diagnostic and
/// removes that name; never fails.
std::map<std::string, Lookup> discover(const std::filesystem::path& root,
                                       const std::vector<std::string>& files,
                                       diag::Diagnostics& diags);

}  // namespace qel_core::lookups
