#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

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
