/*
 * Counts the processors in the affinity mask: 4 give 3 workers, 1 or a failed call gives 1.
 */
#include "in_order/workers.h"

#include <sched.h>

#include <algorithm>

namespace in_order {

unsigned workers_for_this_machine() {
  cpu_set_t set;
  int processors = 1;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) processors = CPU_COUNT(&set);
  return static_cast<unsigned>(std::clamp(processors - 1, 1, 8));
}

}  // namespace in_order
