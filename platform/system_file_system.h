// SPDX-License-Identifier: MIT
#pragma once

#include <utility>

#include "platform/file_system.h"
#include "platform/input_wait.h"

namespace platform {

// The operating system's file system, on either system: its readers of a
// list wait for input only until `interrupted` tells of an interrupt.
class system_file_system : public file_system {
 public:
  explicit system_file_system(interrupt_query interrupted)
      : m_interrupted(std::move(interrupted)) {}

 protected:
  const interrupt_query& interrupted() const { return m_interrupted; }

 private:
  interrupt_query m_interrupted;
};

}  // namespace platform
