// SPDX-License-Identifier: MIT
#include "lineend/crlf_forms.h"

#include <cassert>
#include <cstring>

namespace lineend::detail {
namespace {

constexpr std::size_t k_word = 8;

std::uint64_t load_word(const std::uint8_t* p) {
  std::uint64_t w;
  std::memcpy(&w, p, k_word);
  return w;
}

// True when one of the eight bytes at `p` is CR or LF. The zero-byte test
// may flag further bytes above a real match but never flags a word without
// one; only the yes-or-no answer is used, so byte order does not matter.
bool word_has_break(const std::uint8_t* p) {
  constexpr std::uint64_t k_ones = 0x0101010101010101;
  constexpr std::uint64_t k_highs = 0x8080808080808080;
  const std::uint64_t w = load_word(p);
  const std::uint64_t cr = w ^ (k_ones * k_cr);
  const std::uint64_t lf = w ^ (k_ones * k_lf);
  return ((((cr - k_ones) & ~cr) | ((lf - k_ones) & ~lf)) & k_highs) != 0;
}

void scan_chunk_scalar(crlf_scan_state& state, byte_view data) {
  const std::uint8_t* const d = data.data();
  const std::size_t n = data.size();
  std::uint64_t breaks = 0;
  std::uint64_t pairs = 0;
  bool after_cr = state.ends_in_cr;
  for (std::size_t i = 0; i < n;) {
    if (i + k_word <= n && !word_has_break(d + i)) {
      i += k_word;
      after_cr = false;
      continue;
    }
    const std::uint8_t b = d[i++];
    breaks += b == k_cr || b == k_lf;
    pairs += b == k_lf && after_cr;
    after_cr = b == k_cr;
  }
  state.size += n;
  state.breaks += breaks;
  state.pairs += pairs;
  state.ends_in_cr = after_cr;
}

std::size_t convert_scalar(byte_view data, std::uint8_t* out) {
  return static_cast<std::size_t>(convert_range(data, 0, data.size(), out) - out);
}

void expand_scalar(std::span<std::uint8_t> buffer, std::size_t content_size) {
  std::uint8_t* const d = buffer.data();
  std::size_t in = content_size;
  std::size_t out = buffer.size();
  assert(in <= out);
  // The byte at `in` is already consumed and maybe overwritten, so whether it
  // was LF (which makes a CR before it part of a pair) is carried along.
  bool lf_at_in = false;
  while (in < out) {
    if (in >= k_word && !word_has_break(d + in - k_word)) {
      const std::uint64_t w = load_word(d + in - k_word);
      std::memcpy(d + out - k_word, &w, k_word);
      in -= k_word;
      out -= k_word;
      lf_at_in = false;
      continue;
    }
    const std::uint8_t b = d[--in];
    // The CR written for the last remaining break lands on the byte just
    // read, never lower, so the byte before it is still input here.
    const bool lone = b == k_cr ? !lf_at_in : b == k_lf && !(in > 0 && d[in - 1] == k_cr);
    lf_at_in = b == k_lf;
    if (lone) {
      d[--out] = k_lf;
      d[--out] = k_cr;
    } else {
      d[--out] = b;
    }
  }
}

}  // namespace

std::uint8_t* convert_range(byte_view data, std::size_t begin, std::size_t end, std::uint8_t* out) {
  const std::uint8_t* const d = data.data();
  const std::size_t n = data.size();
  for (std::size_t i = begin; i < end;) {
    if (i + k_word <= end && !word_has_break(d + i)) {
      std::memcpy(out, d + i, k_word);
      out += k_word;
      i += k_word;
      continue;
    }
    const std::uint8_t b = d[i];
    const bool lone = (b == k_cr && !(i + 1 < n && d[i + 1] == k_lf)) ||
                      (b == k_lf && !(i > 0 && d[i - 1] == k_cr));
    if (lone) {
      *out++ = k_cr;
      *out++ = k_lf;
    } else {
      *out++ = b;
    }
    ++i;
  }
  return out;
}

std::size_t find_last_lone_break(const std::uint8_t* data, std::size_t end, bool lf_at_end) {
  for (std::size_t i = end; i > 0;) {
    if (i >= k_word && !word_has_break(data + i - k_word)) {
      i -= k_word;
      lf_at_end = false;
      continue;
    }
    const std::uint8_t b = data[--i];
    if (b == k_cr ? !lf_at_end : b == k_lf && !(i > 0 && data[i - 1] == k_cr)) return i;
    lf_at_end = b == k_lf;
  }
  return k_no_break;
}

void expand_few_breaks(std::uint8_t* data, std::size_t in, std::size_t out, bool lf_at_in,
                       find_last_break_fn find_last) {
  assert(in <= out);
  // out - in is the number of lone breaks left in data[0, in): every byte
  // after the last of them moves up by exactly that much.
  for (std::size_t k; in < out && (k = find_last(data, in, lf_at_in)) != k_no_break;) {
    const std::size_t shift = out - in;
    std::memmove(data + k + 1 + shift, data + k + 1, in - k - 1);
    data[k + shift - 1] = k_cr;
    data[k + shift] = k_lf;
    in = k;
    out = k + shift - 1;
    // Byte k may now be overwritten, but a lone break is never an LF after a
    // CR, so whether it was LF cannot change how byte k - 1 is read.
    lf_at_in = false;
  }
}

const crlf_form k_scalar_form{"scalar", &scan_chunk_scalar, &expand_scalar, &convert_scalar};

}  // namespace lineend::detail
