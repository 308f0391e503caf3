#pragma once
// Loading one lookup's data into a typed `Table`: a reader per file kind
// (CSV, JSON, JSON Lines, workbook sheets, the rows of a YAML lookup), then
// the checks every source shares (names, declared columns) and the
// conversion of each value to its column's type.
//
//   auto table = read(project_root, lookup);
//   if (!table) report(lookup.file, table.error().message);  // one line, no file name

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qel-core/lookups/lookup.h"
#include "qel-core/lookups/raw_rows.h"
#include "qel-core/lookups/table.h"
#include "result/result.h"

namespace qel_core::lookups {

/// Reads the file of `lookup` below `root` afresh. The first problem met
/// is the error; no partial table.
result::Result<Table> read(const std::filesystem::path& root, const Lookup& lookup);

/// Rows from JSON objects, labelled "entry N"; columns are the keys in the
/// order first met.
result::Result<RawRows> read_objects(const std::vector<const nlohmann::ordered_json*>& entries);

/// One value converted to `type`; the error is the bare reason ("`x` isn't
/// an integer").
result::Result<Cell> convert(const std::optional<std::string>& value, ColType type);

}  // namespace qel_core::lookups
