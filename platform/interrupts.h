// SPDX-License-Identifier: MIT
#pragma once

// Requests to stop (Ctrl-C and the like), turned into a flag that the run
// reads between two files instead of an end of the process in the middle
// of a write.
namespace platform {

// From now on SIGINT, SIGTERM and SIGHUP (on Windows: Ctrl-C, Ctrl-Break and
// the console being closed) only record that they came.
void catch_interrupts();

// The number of the first such signal received, 0 while none has come. On
// Windows Ctrl-C counts as SIGINT (2), Ctrl-Break as SIGBREAK (21) and the
// closing of the console as SIGHUP (1).
int interrupt_signal();

// Says that the run has stopped for the interrupt and the process is about
// to end. On Windows the closing of the console ends the process as soon
// as its handler returns, so the handler waits for this; elsewhere it does
// nothing.
void interrupt_handled();

}  // namespace platform
