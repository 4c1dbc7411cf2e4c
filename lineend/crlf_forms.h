// SPDX-License-Identifier: MIT
#pragma once

#include "lineend/crlf.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// The interchangeable implementations behind lineend/crlf.h: a portable one
// and, on x86-64, SSE2 and AVX2 ones. Each gives byte-identical results.
namespace lineend::detail {

struct crlf_form {
  const char* name;
  // Same contract as lineend::scan_crlf_chunk.
  void (*scan_chunk)(crlf_scan_state& state, byte_view data);
  // Same contract as lineend::expand_to_crlf.
  void (*expand)(std::span<std::uint8_t> buffer, std::size_t content_size);
  // Writes the conversion of `data` to `out`, which has room for exactly
  // scan(data).converted_size bytes, and returns that size.
  std::size_t (*convert)(byte_view data, std::uint8_t* out);
};

// scan_crlf by way of `form`.
inline crlf_scan scan_with(const crlf_form& form, byte_view data) {
  crlf_scan_state state;
  form.scan_chunk(state, data);
  return scan_result(state);
}

// The forms this processor runs, portable first and fastest last.
std::span<const crlf_form> available_forms();

extern const crlf_form k_scalar_form;

#if defined(__x86_64__) || defined(_M_X64)
extern const crlf_form k_sse2_form;
extern const crlf_form k_avx2_form;
// Whether the processor and the OS support everything k_avx2_form uses.
bool avx2_form_runs_here();
#endif

// N bytes of `fill` but for `b` at `at`: constants the SIMD forms load.
template <std::size_t N>
constexpr std::array<std::uint8_t, N> byte_at(std::size_t at, std::uint8_t b,
                                              std::uint8_t fill = 0) {
  std::array<std::uint8_t, N> bytes{};
  bytes.fill(fill);
  bytes[at] = b;
  return bytes;
}

inline constexpr std::size_t k_no_break = static_cast<std::size_t>(-1);

// Bit i is set when byte i of a 64-byte chunk is a lone break, given the
// chunk's CR and LF bits, whether the byte before the chunk is CR and
// whether the byte after it is LF.
inline std::uint64_t lone_break_mask(std::uint64_t cr, std::uint64_t lf, bool cr_before,
                                     bool lf_after) {
  const std::uint64_t lf_next = (lf >> 1) | (std::uint64_t{lf_after} << 63);
  const std::uint64_t cr_prev = (cr << 1) | std::uint64_t{cr_before};
  return (cr & ~lf_next) | (lf & ~cr_prev);
}

// Portable pieces the SIMD forms use near the ends of a buffer.

// Converts data[begin, end) to `out` and returns the end of what it wrote.
// Whether a byte is a lone break is decided against its neighbours in all
// of `data`, so the range can start or stop anywhere.
std::uint8_t* convert_range(byte_view data, std::size_t begin, std::size_t end, std::uint8_t* out);

// Index of the last lone break in data[0, end), or k_no_break. The byte at
// `end` may already be overwritten, so the caller says whether it was LF.
using find_last_break_fn = std::size_t (*)(const std::uint8_t* data, std::size_t end,
                                           bool lf_at_end);
std::size_t find_last_lone_break(const std::uint8_t* data, std::size_t end, bool lf_at_end);

// Finishes an in-place expansion whose input is data[0, in) and whose output
// ends at `out`, one lone break at a time: each stretch between breaks moves
// up in one block move. Meant for when few breaks remain.
void expand_few_breaks(std::uint8_t* data, std::size_t in, std::size_t out, bool lf_at_in,
                       find_last_break_fn find_last);

}  // namespace lineend::detail
