// SPDX-License-Identifier: MIT
#include <windows.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <thread>

#include "platform/processors.h"

namespace platform {

unsigned usable_processor_count() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) &&
      process_mask != 0)
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process_mask)));
  // A process that spans several processor groups has no single mask.
  return std::max(std::thread::hardware_concurrency(), 1u);
}

}  // namespace platform
