#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>

#include "lineend/crlf.h"

namespace lineend::testing_reference {

// Replaces every occurrence of `from`, left to right, by `to`.
inline byte_buffer replace_all(const byte_buffer& in, std::initializer_list<std::uint8_t> from,
                               std::initializer_list<std::uint8_t> to) {
  byte_buffer out(in.size() * std::max(from.size(), to.size()));
  std::size_t written = 0;
  const auto matches_at = [&](std::size_t i) {
    if (in.size() - i < from.size()) return false;
    for (const std::uint8_t b : from) {
      if (in[i++] != b) return false;
    }
    return true;
  };
  for (std::size_t i = 0; i < in.size();) {
    if (matches_at(i)) {
      written = std::copy(to.begin(), to.end(), out.begin() + written) - out.begin();
      i += from.size();
    } else {
      out[written++] = in[i++];
    }
  }
  out.resize(written);
  return out;
}

// The conversion written as three whole-buffer replacements, the plain form
// every faster one must agree with.
inline byte_buffer three_pass_reference(const byte_buffer& in) {
  const byte_buffer lf_only = replace_all(replace_all(in, {k_cr, k_lf}, {k_lf}), {k_cr}, {k_lf});
  return replace_all(lf_only, {k_lf}, {k_cr, k_lf});
}

}  // namespace lineend::testing_reference
