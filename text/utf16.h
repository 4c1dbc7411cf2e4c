// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "text/utf8.h"

// Between the program's text (UTF-8 bytes) and the UTF-16 of Windows.
//
// Windows names are sequences of 16-bit units that need not be valid
// UTF-16: a lone surrogate is allowed. Such a unit is carried in the
// program's text as the three bytes UTF-8 would give its code point
// (the generalisation known as WTF-8), so that every name comes back to
// exactly the units it came from.
namespace text {

inline constexpr char32_t k_replacement_character = 0xFFFD;

// Appends the UTF-8 form of the 16-bit units `text`.
template <class Char>
void append_utf8(std::string& out, std::basic_string_view<Char> text) {
  static_assert(sizeof(Char) == 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = static_cast<std::uint16_t>(text[i]);
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) {
      const char32_t low = static_cast<std::uint16_t>(text[i + 1]);
      if (low >= 0xDC00 && low < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    text::append_utf8(out, c);
  }
}

// Appends the 16-bit units of `text`; a byte that starts no well-formed
// sequence becomes U+FFFD.
template <class String>
void append_utf16(String& out, std::string_view text) {
  using unit = typename String::value_type;
  static_assert(sizeof(unit) == 2);
  for (std::size_t i = 0; i < text.size();) {
    const text::decoded d = text::decode_at(text, i, text::surrogates::accepted);
    const char32_t c = d.length > 0 ? d.code_point : k_replacement_character;
    i += d.length > 0 ? d.length : 1;
    if (c < 0x10000) {
      out += static_cast<unit>(c);
    } else {
      out += static_cast<unit>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<unit>(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
}

// Appends `text` as valid UTF-8, for output that leaves the program: each
// lone surrogate and each byte that starts no well-formed sequence becomes
// U+FFFD.
inline void append_valid_utf8(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Taken as one sequence, a lone surrogate is replaced as one unit.
    const text::decoded d = text::decode_at(text, i, text::surrogates::accepted);
    const bool is_surrogate = d.code_point >= 0xD800 && d.code_point < 0xE000;
    if (d.length > 0 && !is_surrogate)
      out.append(text.substr(i, d.length));
    else
      text::append_utf8(out, k_replacement_character);
    i += d.length > 0 ? d.length : 1;
  }
}

#ifdef _WIN32
// The wide strings of the Windows API, from and to the program's text.
inline std::wstring to_wide(std::string_view text) {
  std::wstring out;
  append_utf16(out, text);
  return out;
}

inline std::string to_utf8(std::wstring_view text) {
  std::string out;
  append_utf8(out, text);
  return out;
}
#endif

}  // namespace text
