// SPDX-License-Identifier: MIT
#include "platform/file_system.h"

#include "platform/interrupts.h"

namespace platform {

file_system& real_file_system() {
  // Built once, on the first call, even when several threads make it together.
  static const std::unique_ptr<file_system> fs = make_real_file_system(&interrupt_signal);
  return *fs;
}

}  // namespace platform
