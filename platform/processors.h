// SPDX-License-Identifier: MIT
#pragma once

// How many processors the process may run on.
namespace platform {

// The logical processors this process may run on: those of its affinity
// (taskset, a container's cpuset, Windows' start /affinity), which may be
// fewer than the machine has. At least 1.
unsigned usable_processor_count();

}  // namespace platform
