/*
 * Picks a wait limit, using the environment's value only if it is all digits and above zero, and
 * words limits for messages.
 */
#include "qel-protocol/plugin/idle_limit.h"

#include <cstdlib>

#include <fmt/core.h>

namespace qel_protocol::plugin {

std::chrono::milliseconds idle_limit(std::chrono::milliseconds standard) {
  const char* text = std::getenv("QEL_TEST_IDLE_LIMIT_MS");
  if (!text || !*text) return standard;
  long long ms = 0;
  for (const char* c = text; *c; ++c) {
    // Tested before the next digit is added, so `ms` stays at or below 864,000,009 and can't
    // overflow.
    if (*c < '0' || *c > '9' || ms > 86'400'000) return standard;
    ms = ms * 10 + (*c - '0');
  }
  return ms > 0 ? std::chrono::milliseconds(ms) : standard;
}

std::string seconds_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{:g} s", static_cast<double>(limit.count()) / 1000.0);
}

}  // namespace qel_protocol::plugin
