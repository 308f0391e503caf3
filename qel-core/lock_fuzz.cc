// Any text read as a lock file gives a lock or an error, and a lock that
// reads writes a text that reads back as the same lock.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qel-core/lock.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto lock = qel_core::lock::Lock::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!lock) return 0;
  auto again = qel_core::lock::Lock::parse(lock->text());
  if (!again || *again != *lock) __builtin_trap();
  return 0;
}
