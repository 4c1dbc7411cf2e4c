// SPDX-License-Identifier: MIT
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>

#include "platform/interrupts.h"

namespace platform {
namespace {

constexpr int k_sigint = 2;
constexpr int k_sigbreak = 21;
constexpr int k_sighup = 1;

std::atomic<int> g_signal{0};
// Set once the run has stopped; a handler for the closing of the console
// waits for it.
HANDLE g_stopped = nullptr;

// Runs on a thread of its own that the system starts for each event.
BOOL WINAPI record(DWORD event) {
  int signal = 0;
  switch (event) {
    case CTRL_C_EVENT: signal = k_sigint; break;
    case CTRL_BREAK_EVENT: signal = k_sigbreak; break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: signal = k_sighup; break;
    default: return FALSE;
  }
  int none = 0;
  g_signal.compare_exchange_strong(none, signal);
  // Returning ends the process at once for these events (and the system
  // ends it anyway after a few seconds): wait for the file being written.
  if (signal == k_sighup && g_stopped != nullptr) ::WaitForSingleObject(g_stopped, INFINITE);
  return TRUE;
}

}  // namespace

void catch_interrupts() {
  g_stopped = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(&record, TRUE);
}

int interrupt_signal() { return g_signal.load(); }

void interrupt_handled() {
  if (g_stopped != nullptr) ::SetEvent(g_stopped);
}

}  // namespace platform
