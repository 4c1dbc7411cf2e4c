// SPDX-License-Identifier: MIT
#include "platform/win32_error.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

#include "text/utf16.h"

namespace platform {
namespace {

class win32_error_category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "win32"; }

  // The system's text for `code` in the user's language, without the line
  // break that ends it.
  std::string message(int code) const override {
    wchar_t text[1024];
    DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                         static_cast<DWORD>(code), 0, text, sizeof text / sizeof text[0], nullptr);
    while (length > 0 &&
           (text[length - 1] == L'\r' || text[length - 1] == L'\n' || text[length - 1] == L' '))
      --length;
    if (length == 0) return "erreur Windows " + std::to_string(static_cast<DWORD>(code));
    return text::to_utf8(std::wstring_view(text, length));
  }

  // The generic meanings the walk and the pass test for.
  std::error_condition default_error_condition(int code) const noexcept override {
    switch (static_cast<DWORD>(code)) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_INVALID_DRIVE:
      case ERROR_BAD_NETPATH:
      case ERROR_BAD_NET_NAME:
      // A reparse point that no filter of the system resolves: like a
      // broken link, there is nothing behind it.
      case ERROR_CANT_ACCESS_FILE: return std::errc::no_such_file_or_directory;
      case ERROR_DIRECTORY: return std::errc::not_a_directory;
      case ERROR_CANT_RESOLVE_FILENAME: return std::errc::too_many_symbolic_link_levels;
      case ERROR_ACCESS_DENIED: return std::errc::permission_denied;
      case ERROR_PRIVILEGE_NOT_HELD: return std::errc::operation_not_permitted;
      case ERROR_NOT_ENOUGH_MEMORY:
      case ERROR_OUTOFMEMORY: return std::errc::not_enough_memory;
      case ERROR_DISK_FULL:
      case ERROR_HANDLE_DISK_FULL: return std::errc::no_space_on_device;
      case ERROR_FILE_TOO_LARGE: return std::errc::file_too_large;
      case ERROR_BROKEN_PIPE:
      case ERROR_NO_DATA: return std::errc::broken_pipe;
      // A link whose target lies outside the tree being walked.
      case ERROR_NOT_SAME_DEVICE: return std::errc::cross_device_link;
      case ERROR_FILE_EXISTS:
      case ERROR_ALREADY_EXISTS: return std::errc::file_exists;
      default: return {code, *this};
    }
  }
};

}  // namespace

const std::error_category& win32_category() {
  static const win32_error_category category;
  return category;
}

std::error_code last_win32_error() { return win32_error(::GetLastError()); }

bool is_unsupported_call(unsigned long code) {
  return code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED ||
         code == ERROR_INVALID_FUNCTION || code == ERROR_CALL_NOT_IMPLEMENTED;
}

}  // namespace platform
