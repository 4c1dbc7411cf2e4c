// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

#include "lineend/crlf.h"

namespace lineend::testing_reference {

// Replaces every occurrence of `from`, left to right, by `to`. Plain loops
// over raw bytes, so that it stays cheap in unoptimised sanitizer builds.
inline byte_buffer replace_all(const byte_buffer& in, std::string_view from, std::string_view to) {
  byte_buffer out(in.size() * std::max(from.size(), to.size()));
  const std::uint8_t* const s = in.data();
  const std::size_t n = in.size();
  const char* const f = from.data();
  const std::size_t f_size = from.size();
  std::uint8_t* w = out.data();
  for (std::size_t i = 0; i < n;) {
    std::size_t matched = 0;
    while (matched < f_size && i + matched < n &&
           s[i + matched] == static_cast<std::uint8_t>(f[matched])) {
      ++matched;
    }
    if (matched == f_size) {
      w = std::copy(to.data(), to.data() + to.size(), w);
      i += matched;
    } else {
      *w++ = s[i++];
    }
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
  return out;
}

// The conversion written as three whole-buffer replacements, the plain form
// every faster one must agree with.
inline byte_buffer three_pass_reference(const byte_buffer& in) {
  return replace_all(replace_all(replace_all(in, "\r\n", "\n"), "\r", "\n"), "\n", "\r\n");
}

// The value of each whole code unit of `in`, read plainly byte by byte in the
// byte order of `encoding`.
inline std::vector<std::uint32_t> decode_units(const byte_buffer& in, text_encoding encoding) {
  const std::size_t size = unit_size(encoding);
  const bool big_endian = encoding == text_encoding::utf16be || encoding == text_encoding::utf32be;
  std::vector<std::uint32_t> units;
  for (std::size_t at = 0; at + size <= in.size(); at += size) {
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < size; ++k)
      value |= std::uint32_t{in[at + k]} << (8 * (big_endian ? size - 1 - k : k));
    units.push_back(value);
  }
  return units;
}

// Appends each of `units` to `out` in the byte order of `encoding`.
inline void encode_units(const std::vector<std::uint32_t>& units, text_encoding encoding,
                         byte_buffer& out) {
  const std::size_t size = unit_size(encoding);
  const bool big_endian = encoding == text_encoding::utf16be || encoding == text_encoding::utf32be;
  for (const std::uint32_t value : units)
    for (std::size_t k = 0; k < size; ++k)
      out.push_back(static_cast<std::uint8_t>(value >> (8 * (big_endian ? size - 1 - k : k))));
}

inline std::vector<std::uint32_t> replace_all_units(const std::vector<std::uint32_t>& in,
                                                    const std::vector<std::uint32_t>& from,
                                                    const std::vector<std::uint32_t>& to) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < in.size();) {
    if (i + from.size() <= in.size() && std::equal(from.begin(), from.end(), in.begin() + i)) {
      out.insert(out.end(), to.begin(), to.end());
      i += from.size();
    } else {
      out.push_back(in[i++]);
    }
  }
  return out;
}

// The three replacements on the code units of `in`, its trailing partial
// unit appended as it was.
inline byte_buffer three_pass_unit_reference(const byte_buffer& in, text_encoding encoding) {
  const std::vector<std::uint32_t> cr = {k_cr}, lf = {k_lf}, cr_lf = {k_cr, k_lf};
  std::vector<std::uint32_t> units = decode_units(in, encoding);
  units =
      replace_all_units(replace_all_units(replace_all_units(units, cr_lf, lf), cr, lf), lf, cr_lf);
  byte_buffer out;
  encode_units(units, encoding, out);
  const std::size_t partial = in.size() % unit_size(encoding);
  out.insert(out.end(), in.end() - static_cast<std::ptrdiff_t>(partial), in.end());
  return out;
}

// Calls `check` on every buffer of up to 8 bytes over {a, CR, LF}, until it
// returns false.
template <typename Check>
void for_each_short_buffer(Check check) {
  const std::uint8_t alphabet[] = {'a', k_cr, k_lf};
  for (std::size_t length = 0; length <= 8; ++length) {
    std::size_t count = 1;
    for (std::size_t i = 0; i < length; ++i) count *= 3;
    for (std::size_t code = 0; code < count; ++code) {
      byte_buffer in(length);
      for (std::size_t i = 0, c = code; i < length; ++i, c /= 3) in[i] = alphabet[c % 3];
      if (!check(in)) return;
    }
  }
}

}  // namespace lineend::testing_reference
