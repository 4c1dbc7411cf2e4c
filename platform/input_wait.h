// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <system_error>

namespace platform {

// Asked between two waits for input: the number of the interrupt that came
// (see interrupt_signal), 0 while none has.
using interrupt_query = std::function<int()>;

// Waits for input that may never come (a terminal, a pipe whose writer
// waits) only until an interrupt comes, which it reports as
// std::errc::interrupted. `wait_once(ready)` waits a short while at most
// and sets `ready` once input is there, or a read would return at once.
template <class WaitOnce>
std::error_code wait_for_input(const interrupt_query& interrupted, WaitOnce&& wait_once) {
  for (;;) {
    if (interrupted() != 0) return std::make_error_code(std::errc::interrupted);
    bool ready = false;
    if (std::error_code ec = wait_once(ready)) return ec;
    if (ready) return {};
  }
}

}  // namespace platform
