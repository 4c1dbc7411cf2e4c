// SPDX-License-Identifier: MIT
#pragma once

// The statuses the program exits with.
namespace cli {

// The process's exit statuses.
inline constexpr int k_exit_success = 0;
inline constexpr int k_exit_failure = 1;           // a file-system or output operation failed
inline constexpr int k_exit_usage = 2;             // the command line was malformed
inline constexpr int k_exit_files_to_convert = 3;  // --check found files that need converting
// Stopped by an interrupt: this plus the signal's number, as shells report it.
inline constexpr int k_exit_interrupted = 128;

}  // namespace cli
