#pragma once

#include <cstddef>
#include <string_view>

// How the platform writes paths.
namespace platform {

inline constexpr char k_separator = '/';

inline constexpr bool is_separator(char c) { return c == '/'; }

// Length of the anchor that starts `path` (the root separator), 0 for a
// relative path.
inline constexpr std::size_t anchor_length(std::string_view path) {
  return !path.empty() && is_separator(path.front()) ? 1 : 0;
}

}  // namespace platform
