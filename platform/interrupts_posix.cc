// SPDX-License-Identifier: MIT
#include <signal.h>

#include <atomic>

#include "platform/interrupts.h"

namespace platform {
namespace {

std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "read and written from a signal handler");

void record(int signal) {
  int none = 0;
  g_signal.compare_exchange_strong(none, signal);
}

}  // namespace

void catch_interrupts() {
  struct sigaction action = {};
  action.sa_handler = &record;
  sigemptyset(&action.sa_mask);
  // Calls under way go on: the run looks at the flag only between files.
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

int interrupt_signal() { return g_signal.load(); }

void interrupt_handled() {}

}  // namespace platform
