/*
 * Reads the JSON options of a write into typed settings and declares the same two options with
 * their defaults and bounds. Reading leaves the bounds alone: a value of the wrong type falls back
 * to the default, while a non-negative whole number is taken as it stands.
 */
#include "plugins/format-xlsx/options.h"

namespace qel_format_xlsx {

using qel_protocol::Json;
using qel_protocol::options::OptionField;
using qel_protocol::options::OptionType;

Options Options::resolve(const Json& options) {
  Options resolved;
  if (!options.is_object()) return resolved;
  if (auto it = options.find("header"); it != options.end() && it->is_boolean()) resolved.header = it->get<bool>();
  if (auto it = options.find("max_rows_per_sheet"); it != options.end()) {
    if (it->is_number_unsigned()) {
      resolved.max_rows_per_sheet = it->get<uint64_t>();
    } else if (it->is_number_integer() && it->get<int64_t>() >= 0) {
      resolved.max_rows_per_sheet = static_cast<uint64_t>(it->get<int64_t>());
    }
  }
  return resolved;
}

std::vector<OptionField> option_fields() {
  OptionField header("header", OptionType::Boolean, "write column names above each result set");
  header.default_value = true;
  OptionField rows("max_rows_per_sheet", OptionType::Integer,
                   "rows per sheet before continuing on `Name (2)`; Excel's limit less a header");
  rows.default_value = 1000000;
  rows.min = 1;
  // 1048576 - 1 = 1048575, which leaves one row of the grid for the header.
  rows.max = static_cast<double>(kMaxRows - 1);
  return {header, rows};
}

}  // namespace qel_format_xlsx
