// Any text is a valid or invalid timing rule, never a crash; a cron line or
// rule that is refused names the text it refused.
#include <cstddef>
#include <cstdint>
#include <string>

#include "qel-core/schedule.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto problem = qel_core::schedule::validate_cron(text); problem && !problem->starts_with("invalid cron `"))
    __builtin_trap();
  if (auto problem = qel_core::schedule::validate_rrule(text); problem && !problem->starts_with("invalid rrule `" + text))
    __builtin_trap();
  (void)qel_core::schedule::weekday(text);
  return 0;
}
