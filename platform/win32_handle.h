// SPDX-License-Identifier: MIT
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <system_error>
#include <utility>

#include "platform/win32_error.h"

// The holder of a Windows handle, closed when it goes.
namespace platform {

// Owns a Windows handle and closes it on scope exit; the close of a written
// file is checked explicitly. Both failure values of the API (null and
// INVALID_HANDLE_VALUE) count as no handle.
class unique_handle {
 public:
  explicit unique_handle(HANDLE h = INVALID_HANDLE_VALUE) : m_handle(h) {}
  unique_handle(unique_handle&& other) noexcept : m_handle(other.m_handle) {
    other.m_handle = INVALID_HANDLE_VALUE;
  }
  unique_handle& operator=(unique_handle&& other) noexcept {
    std::swap(m_handle, other.m_handle);
    return *this;
  }
  unique_handle(const unique_handle&) = delete;
  unique_handle& operator=(const unique_handle&) = delete;
  ~unique_handle() { (void)close(); }

  HANDLE get() const { return m_handle; }
  bool is_open() const { return m_handle != INVALID_HANDLE_VALUE && m_handle != nullptr; }

  // Closes now, if open, and tells whether the system accepted it.
  std::error_code close() {
    if (!is_open()) return {};
    const HANDLE h = std::exchange(m_handle, INVALID_HANDLE_VALUE);
    return ::CloseHandle(h) ? std::error_code{} : last_win32_error();
  }

 private:
  HANDLE m_handle;
};

}  // namespace platform
