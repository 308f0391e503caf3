// Reads arbitrary text as a version and as a requirement: nothing may crash,
// and whatever reads must print back to text that reads to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "semver/requirement.h"
#include "semver/version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto version = semver::Version::parse(text);
  if (version) {
    auto again = semver::Version::parse(version->to_string());
    if (!again || *again != *version) std::abort();
  }
  auto req = semver::Requirement::parse(text);
  if (req) {
    auto again = semver::Requirement::parse(req->to_string());
    if (!again || *again != *req) std::abort();
    if (version) (void)req->matches(*version);
  }
  return 0;
}
