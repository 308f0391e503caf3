// Fuzzes the decoders of values that arrive from the server. The first
// byte picks the decoder; the rest is the value. Beyond not crashing:
// compact JSON is a fixed point, the direct decimal route agrees with the
// text route, and lossy UTF-8 comes out valid.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "utf8/utf8.h"

#include "plugins/source-postgres/json_text.h"
#include "plugins/source-postgres/numeric.h"
#include "qel-protocol/util.h"

using namespace source_postgres;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view value(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      std::string once;
      if (!json_text::compact(value, once)) break;
      std::string twice;
      if (!json_text::compact(once, twice) || twice != once) std::abort();
      break;
    }
    case 1: {
      const auto bytes = std::as_bytes(std::span(value));
      std::string text;
      if (!numeric::from_sql(bytes, text)) break;
      for (std::int8_t scale : {0, 2, 10, 38}) {
        auto fast = numeric::scaled(bytes, scale);
        if (!fast) continue;  // the text route names every refusal
        auto slow = qel_protocol::util::scaled_decimal(text, scale);
        if (!slow || *slow != *fast) std::abort();
      }
      break;
    }
    default: {
      std::string out;
      utf8::append_lossy(value, out);
      if (!utf8::valid(out) || (utf8::valid(value) && out != value)) std::abort();
      break;
    }
  }
  return 0;
}
