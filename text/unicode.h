// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

// UTF-8 text helpers that never reject input: file names are arbitrary bytes,
// so bytes that are not valid UTF-8 always come out exactly as they went in.
namespace text {

inline bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

inline char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// The default full lower-case mapping of `s`, Final_Sigma rule for U+03A3
// included. Bytes that are not part of valid UTF-8 are copied unchanged.
std::string to_lower(std::string_view s);

// The part of `s` between leading and trailing White_Space characters.
// Invalid UTF-8 bytes are not white space.
std::string_view trim_white_space(std::string_view s);

}  // namespace text
