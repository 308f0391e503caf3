// Any text through the lookup CSV reader: rows or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qel-core/lookups/csv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto rows = qel_core::lookups::parse_csv(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (rows)
    for (const auto& row : rows->rows)
      if (row.values.size() != rows->columns.size()) __builtin_trap();
  return 0;
}
