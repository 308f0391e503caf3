#include "in_order/sharing.h"

#include <sched.h>

#include <algorithm>

namespace in_order {

Sharing Sharing::for_this_machine() {
  cpu_set_t set;
  int processors = 1;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) processors = CPU_COUNT(&set);
  return Sharing{static_cast<unsigned>(std::clamp(processors - 1, 1, 8))};
}

}  // namespace in_order
