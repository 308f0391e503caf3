#pragma once
// Lookup tables kept in spreadsheets (.xlsx and legacy .xls): one sheet's
// used range as raw rows, the first used row giving the column names.

#include <filesystem>
#include <optional>
#include <string>

#include "qel-core/lookups/raw_rows.h"
#include "result/result.h"

namespace qel_core::lookups {

/// The rows of `sheet` (the first sheet when none is named), labelled
/// "row N" with the sheet's row numbers. Rows without a value under a named
/// column are skipped. A cell holding an error value, or a date that names
/// no real date, fails with a message naming it.
result::Result<RawRows> read_sheet(const std::filesystem::path& path,
                                   const std::optional<std::string>& sheet);

/// The text of a date serial ("2024-02-29" at midnight, else with the time
/// to the second); none when it names no date from year 1 to 9999.
std::optional<std::string> serial_text(double serial, bool date1904);

}  // namespace qel_core::lookups
