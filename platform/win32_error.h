// SPDX-License-Identifier: MIT
#pragma once

#include <system_error>

// Windows error codes as std::error_code: compared with std::errc where a
// generic meaning exists, and told as the system's own text in UTF-8.
namespace platform {

const std::error_category& win32_category();

inline std::error_code win32_error(unsigned long code) {
  return {static_cast<int>(code), win32_category()};
}

// The calling thread's last Windows error.
std::error_code last_win32_error();

// Whether `code` says the file system has no such call, as some answer an
// information class they do not know.
bool is_unsupported_call(unsigned long code);

}  // namespace platform
