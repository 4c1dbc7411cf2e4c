// SPDX-License-Identifier: MIT
#include <sched.h>

#include <algorithm>
#include <thread>

#include "platform/processors.h"

namespace platform {

unsigned usable_processor_count() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  // A kernel whose mask does not fit the set: every processor it knows.
  return std::max(std::thread::hardware_concurrency(), 1u);
}

}  // namespace platform
