// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string_view>

// How the platform writes paths.
namespace platform {

#ifdef _WIN32

// Both slashes separate components; the text form uses the backslash.
inline constexpr char k_separator = '\\';

// What the name of a program file ends with, in any case.
inline constexpr std::string_view k_program_suffix = ".exe";

inline constexpr bool is_separator(char c) { return c == '\\' || c == '/'; }

namespace detail {

inline constexpr bool is_drive_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// End of the component that starts at `pos`, and of the one separator after it.
inline constexpr std::size_t past_component(std::string_view path, std::size_t pos) {
  while (pos < path.size() && !is_separator(path[pos])) ++pos;
  return pos < path.size() ? pos + 1 : pos;
}

}  // namespace detail

// Length of the anchor that starts `path`: a drive with or without its root
// separator ("C:\", "C:"), a UNC share with its separator ("\\server\share\",
// which also covers "\\?\C:\"), or a lone root separator ("\"). 0 for a
// relative path.
inline constexpr std::size_t anchor_length(std::string_view path) {
  if (path.size() >= 2 && detail::is_drive_letter(path[0]) && path[1] == ':')
    return path.size() > 2 && is_separator(path[2]) ? 3 : 2;
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]))
    return detail::past_component(path, detail::past_component(path, 2));
  return !path.empty() && is_separator(path.front()) ? 1 : 0;
}

// Whether a name appended to `path` needs a separator before it. A drive
// anchor without its root ("C:") takes the name directly, as in "C:notes";
// no name from a listing can end in a colon.
inline constexpr bool needs_separator(std::string_view path) {
  return !path.empty() && !is_separator(path.back()) && path.back() != ':';
}

#else

inline constexpr char k_separator = '/';

inline constexpr std::string_view k_program_suffix = "";

inline constexpr bool is_separator(char c) { return c == '/'; }

// Length of the anchor that starts `path` (the root separator), 0 for a
// relative path.
inline constexpr std::size_t anchor_length(std::string_view path) {
  return !path.empty() && is_separator(path.front()) ? 1 : 0;
}

// Whether a name appended to `path` needs a separator before it.
inline constexpr bool needs_separator(std::string_view path) {
  return !path.empty() && !is_separator(path.back());
}

#endif

}  // namespace platform
