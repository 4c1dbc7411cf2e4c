// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Decoding and encoding of single UTF-8 sequences.
namespace text {

struct decoded {
  char32_t code_point;
  // 0 when the bytes are not a well-formed sequence.
  std::size_t length;
};

inline constexpr decoded k_invalid{0, 0};

// Whether the three-byte forms of U+D800..U+DFFF are taken: they are not
// UTF-8, but they are how a program that holds Windows names as bytes
// carries a lone surrogate.
enum class surrogates { rejected, accepted };

constexpr bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The sequence that starts at s[i]. Follows the Unicode standard's table of
// well-formed sequences: C0, C1 and F5..FF never lead, and the narrower
// second-byte ranges after E0, ED, F0 and F4 rule out the other overlong
// forms, surrogates (unless accepted) and values past U+10FFFF.
inline decoded decode_at(std::string_view s, std::size_t i,
                         surrogates allowed = surrogates::rejected) {
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t code_point = 0;
  unsigned char second_min = 0x80;
  unsigned char second_max = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
    if (lead == 0xE0) second_min = 0xA0;
    if (lead == 0xED && allowed == surrogates::rejected) second_max = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xF0) second_min = 0x90;
    if (lead == 0xF4) second_max = 0x8F;
  } else {
    return k_invalid;
  }
  if (s.size() - i < length) return k_invalid;
  const auto second = static_cast<unsigned char>(s[i + 1]);
  if (second < second_min || second > second_max) return k_invalid;
  code_point = (code_point << 6) | (second & 0x3F);
  for (std::size_t k = 2; k < length; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (!is_continuation(b)) return k_invalid;
    code_point = (code_point << 6) | (b & 0x3F);
  }
  return {code_point, length};
}

// Appends the UTF-8 form of `c` (a surrogate gets its three-byte form).
inline void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace text
