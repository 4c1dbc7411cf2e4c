#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Between the program's text (UTF-8 bytes) and the UTF-16 of Windows.
//
// Windows names are sequences of 16-bit units that need not be valid
// UTF-16: a lone surrogate is allowed. Such a unit is carried in the
// program's text as the three bytes UTF-8 would give its code point
// (the generalisation known as WTF-8), so that every name comes back to
// exactly the units it came from.
namespace platform {

// Appends the UTF-8 form of the 16-bit units `text`.
template <class Char>
void append_utf8(std::string& out, std::basic_string_view<Char> text) {
  static_assert(sizeof(Char) == 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t c = static_cast<std::uint16_t>(text[i]);
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) {
      const std::uint32_t low = static_cast<std::uint16_t>(text[i + 1]);
      if (low >= 0xDC00 && low < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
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
}

namespace detail {

inline constexpr std::uint32_t k_replacement = 0xFFFD;

// The code point of the sequence at text[i], and its length; U+FFFD and 1
// for a byte that starts no well-formed sequence (surrogates are accepted).
inline std::uint32_t decode_utf8(std::string_view text, std::size_t i, std::size_t& length) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t lead = byte(i);
  length = 1;
  if (lead < 0x80) return lead;
  std::size_t count;
  std::uint32_t c;
  std::uint32_t least;
  if ((lead & 0xE0) == 0xC0) {
    count = 2, c = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    count = 3, c = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    count = 4, c = lead & 0x07, least = 0x10000;
  } else {
    return k_replacement;
  }
  if (i + count > text.size()) return k_replacement;
  for (std::size_t k = 1; k < count; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return k_replacement;
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  if (c < least || c > 0x10FFFF) return k_replacement;
  length = count;
  return c;
}

}  // namespace detail

// Appends the 16-bit units of `text`; a byte that starts no well-formed
// sequence becomes U+FFFD.
template <class String>
void append_utf16(String& out, std::string_view text) {
  using unit = typename String::value_type;
  static_assert(sizeof(unit) == 2);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length;
    const std::uint32_t c = detail::decode_utf8(text, i, length);
    i += length;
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
    std::size_t length;
    const std::uint32_t c = detail::decode_utf8(text, i, length);
    const bool is_surrogate = c >= 0xD800 && c < 0xE000;
    if (c == detail::k_replacement || is_surrogate)
      out += "\xEF\xBF\xBD";
    else
      out.append(text.substr(i, length));
    i += length;
  }
}

}  // namespace platform
