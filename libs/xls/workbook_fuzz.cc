// Any bytes opened as a legacy workbook: every sheet decoded or refused.
#include <cstddef>
#include <cstdint>
#include <string>

#include "xls/workbook.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto book = xls::Workbook::from_bytes(std::string(reinterpret_cast<const char*>(data), size));
  if (!book) return 0;
  for (std::size_t s = 0; s < book->sheet_names().size(); ++s) (void)book->rows(s);
  return 0;
}
