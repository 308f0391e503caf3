// Any bytes, read as UTF-8, through every encoder: no crash, and a failure
// always points inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "encoding/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string out;
  for (int e = 0; e <= static_cast<int>(encoding::Encoding::XUserDefined); ++e) {
    out.clear();
    auto done = encoding::encode(static_cast<encoding::Encoding>(e), text, out);
    if (!done && done.error().offset >= size) std::abort();
  }
  (void)encoding::for_label(text);
  return 0;
}
