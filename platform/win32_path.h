// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <system_error>

// Paths as the Windows API takes them: wide, in the "\\?\" form, which the
// system takes as they are (no length limit of 260 characters, no
// rewriting of names that end in a dot or a space, no device names).
namespace platform {

// `dir` (wide, in that form) joined with the entry `name` (UTF-8).
std::wstring child_path(const std::wstring& dir, const std::string& name);

// The absolute "\\?\" form of a path as typed: GetFullPathNameW resolves
// it against the current directory (of its drive), after which nothing is
// rewritten any more.
std::error_code extended_path(const std::string& path, std::wstring& out);

}  // namespace platform
