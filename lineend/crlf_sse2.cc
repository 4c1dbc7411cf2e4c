// SPDX-License-Identifier: MIT
#include "lineend/crlf_forms.h"

#if defined(__x86_64__) || defined(_M_X64)

#include <emmintrin.h>

#include <array>
#include <bit>

// SSE2 is part of x86-64, so nothing here needs a run-time check.
#define LINEEND_SIMD
#define LINEEND_SIMD_INLINE __attribute__((always_inline)) inline
#include "lineend/crlf_simd.h"

namespace lineend::detail {
namespace {

using bytes_16 = std::array<std::uint8_t, 16>;
alignas(16) constexpr bytes_16 k_crlf_first = [] {
  bytes_16 b{};
  b[0] = k_cr;
  b[1] = k_lf;
  return b;
}();
alignas(16) constexpr bytes_16 k_crlf_last = [] {
  bytes_16 b{};
  b[14] = k_cr;
  b[15] = k_lf;
  return b;
}();

// 16-byte units. Without pshufb, a unit dense with breaks takes one store
// per break.
struct sse2_ops {
  using reg = __m128i;
  static constexpr int k_width = 16;
  static constexpr bool k_dense_looks_behind = true;

  LINEEND_SIMD_INLINE static reg load(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  LINEEND_SIMD_INLINE static void store(std::uint8_t* p, reg v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
  }
  LINEEND_SIMD_INLINE static reg splat(std::uint8_t b) {
    return _mm_set1_epi8(static_cast<char>(b));
  }
  LINEEND_SIMD_INLINE static reg zero() { return _mm_setzero_si128(); }
  LINEEND_SIMD_INLINE static reg equal(reg a, reg b) { return _mm_cmpeq_epi8(a, b); }
  LINEEND_SIMD_INLINE static reg either(reg a, reg b) { return _mm_or_si128(a, b); }
  LINEEND_SIMD_INLINE static reg both(reg a, reg b) { return _mm_and_si128(a, b); }
  LINEEND_SIMD_INLINE static reg minus(reg a, reg b) { return _mm_sub_epi8(a, b); }
  LINEEND_SIMD_INLINE static reg min(reg a, reg b) { return _mm_min_epu8(a, b); }
  LINEEND_SIMD_INLINE static reg max(reg a, reg b) { return _mm_max_epu8(a, b); }
  LINEEND_SIMD_INLINE static std::uint64_t bits(reg v) {
    return static_cast<std::uint32_t>(_mm_movemask_epi8(v));
  }
  LINEEND_SIMD_INLINE static std::size_t sum_bytes(reg v) {
    const __m128i sums = _mm_sad_epu8(v, _mm_setzero_si128());
    return static_cast<std::size_t>(_mm_cvtsi128_si64(sums) +
                                    _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }

  // `v` with the bytes where `pattern` is not zero replaced by the pattern's.
  LINEEND_SIMD_INLINE static reg overlay(reg v, const bytes_16& pattern) {
    const __m128i bytes = _mm_load_si128(reinterpret_cast<const __m128i*>(pattern.data()));
    const __m128i keep = _mm_cmpeq_epi8(bytes, _mm_setzero_si128());
    return _mm_or_si128(_mm_and_si128(v, keep), bytes);
  }

  // The unit goes out as it is, then each break rewrites from its own place
  // on: CR LF and the rest of the unit one byte further up, loaded from the
  // byte before the break. The last break is then past the unit's first
  // byte, so its store reaches the unit's end. Garbage reaches at most 17
  // bytes past the end.
  LINEEND_SIMD_INLINE static std::uint8_t* emit_dense_forward(std::uint8_t* o,
                                                              const std::uint8_t* p, reg v,
                                                              std::uint32_t lone) {
    store(o, v);
    int j = 0;
    for (; lone != 0; lone &= lone - 1, ++j) {
      const int k = std::countr_zero(lone);
      store(o + k + j, overlay(load(p + k - 1), k_crlf_first));
    }
    return o + k_width + j;
  }

  // Mirror of emit_dense_forward. These loads follow stores of this unit,
  // but with the caller's margin of 64 breaks below the unit those land 34
  // or more bytes above its start, and the loads reach no further than 16.
  LINEEND_SIMD_INLINE static std::uint8_t* emit_dense_backward(std::uint8_t* o,
                                                               const std::uint8_t* q, reg v,
                                                               std::uint32_t lone) {
    store(o - k_width, v);
    int j = 0;
    for (; lone != 0; lone &= ~std::bit_floor(lone), ++j) {
      const int k = 31 - std::countl_zero(lone);
      store(o - 31 + k - j, overlay(load(q + k - 14), k_crlf_last));
    }
    return o - k_width - j;
  }
};

}  // namespace

constinit const crlf_form k_sse2_form = simd_kernel<sse2_ops>::form("sse2");

}  // namespace lineend::detail

#endif
