// Registry indexes and GitHub replies come from the network: any bytes must
// read as a value or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qel-core/manager/index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qel_core::manager::Index::parse(text);
  (void)qel_core::manager::index_from_releases(text, "u", "o/r", qel_core::manager::Kind::Source, "pg");
  return 0;
}
