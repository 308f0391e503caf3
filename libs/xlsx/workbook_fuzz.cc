// Any bytes opened as a workbook: every sheet read to its end or its error.
#include <cstddef>
#include <cstdint>
#include <string>

#include "xlsx/workbook.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto book = xlsx::Workbook::from_bytes(std::string(reinterpret_cast<const char*>(data), size));
  if (!book) return 0;
  for (std::size_t s = 0; s < book->sheet_names().size(); ++s) {
    auto reader = book->sheet(s);
    if (!reader) continue;
    xlsx::Row row;
    for (auto more = reader->next(row); more && *more; more = reader->next(row)) {
    }
  }
  return 0;
}
