// SPDX-License-Identifier: MIT
#include "platform/processors.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>

#include <thread>
#endif

namespace platform {
namespace {

#ifdef _WIN32

TEST(UsableProcessors, AreThoseOfTheProcessAffinity) {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  ASSERT_TRUE(::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask));
  // Keeps only the lowest set bit, so a processor already allowed: for 1100, the negation ends in
  // 0100 and the result is 0100.
  const DWORD_PTR lowest = process_mask & (~process_mask + 1);
  ASSERT_TRUE(::SetProcessAffinityMask(::GetCurrentProcess(), lowest));
  const unsigned restricted = usable_processor_count();
  // The mask binds the whole process, so it is restored before the count is judged.
  ASSERT_TRUE(::SetProcessAffinityMask(::GetCurrentProcess(), process_mask));
  EXPECT_EQ(restricted, 1u);
}

#else

// The affinity asked is the calling thread's: a thread of its own is
// restricted, and the test's others are left alone.
TEST(UsableProcessors, AreThoseOfTheAffinity) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(usable_processor_count(), static_cast<unsigned>(CPU_COUNT(&all)));
  unsigned restricted = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &one);
        break;
      }
    // A refused restriction leaves the count at 0, which fails the expectation after the join.
    if (::sched_setaffinity(0, sizeof one, &one) == 0) restricted = usable_processor_count();
  }).join();
  EXPECT_EQ(restricted, 1u);
}

#endif

}  // namespace
}  // namespace platform
