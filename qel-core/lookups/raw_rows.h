#pragma once
// What every source reader hands to the common checks: column names and
// rows of optional texts, each row labelled for messages ("line 3",
// "row 7", "entry 2").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel_core::lookups {

struct RawRow {
  std::uint64_t number = 0;  // the label's number
  std::vector<std::optional<std::string>> values;  // one per column; none = absent
};

struct RawRows {
  std::string_view label;  // "line", "row" or "entry"
  std::vector<std::string> columns;
  std::vector<RawRow> rows;
};

}  // namespace qel_core::lookups
