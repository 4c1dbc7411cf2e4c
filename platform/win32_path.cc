// SPDX-License-Identifier: MIT
#include "platform/win32_path.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string_view>

#include "platform/win32_error.h"
#include "text/utf16.h"

namespace platform {

std::wstring child_path(const std::wstring& dir, const std::string& name) {
  std::wstring path = dir;
  // A root such as "\\?\C:\" already ends in a backslash; `dir` must not be empty, as back() needs
  // a character.
  if (path.back() != L'\\') path += L'\\';
  text::append_utf16(path, name);
  return path;
}

std::error_code extended_path(const std::string& path, std::wstring& out) {
  const std::wstring typed = text::to_wide(path);
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        ::GetFullPathNameW(typed.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return last_win32_error();
    // On success `n` excludes the terminating null, so it is below the size; otherwise it is the
    // size needed, null included, for another try.
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);
  }
  const std::wstring_view f = full;
  // Tested before the plain "\\" they also begin with; "\\server\share" becomes
  // "\\?\UNC\server\share".
  if (f.starts_with(L"\\\\?\\") || f.starts_with(L"\\\\.\\"))
    out = full;
  else if (f.starts_with(L"\\\\"))
    out = L"\\\\?\\UNC\\" + std::wstring(f.substr(2));
  else
    out = L"\\\\?\\" + full;
  return {};
}

}  // namespace platform
