// SPDX-License-Identifier: MIT
#include "lineend/crlf_forms.h"

#if defined(__x86_64__) || defined(_M_X64)

#include <immintrin.h>

#include <array>
#include <bit>

// Only these functions use the instructions, so the program still starts on
// any x86-64 and picks this form at run time. The helpers are always
// inlined so that no 32-byte vector is ever passed through memory between
// calls: the Win64 ABI aligns the stack to 16 bytes only, and MinGW-w64 GCC
// may still use aligned 32-byte moves on it.
#define LINEEND_SIMD __attribute__((target("avx2,bmi,bmi2,popcnt")))
#define LINEEND_SIMD_INLINE LINEEND_SIMD __attribute__((always_inline)) inline
#include "lineend/crlf_simd.h"

namespace lineend::detail {
namespace {

constexpr int k_group = 8;

// For each set of lone breaks among 8 input bytes, the pshufb indices that
// spread those bytes over 8 + breaks output bytes: index 8 and 9 pick the CR
// and LF kept in the upper half of the source register, 0x80 gives a zero.
// `left` puts the output first (for forward writing), `right` last.
struct spread_tables {
  alignas(16) std::uint8_t left[256][16];
  alignas(16) std::uint8_t right[256][16];
};

constexpr spread_tables make_spread_tables() {
  spread_tables t{};
  for (int mask = 0; mask < 256; ++mask) {
    std::uint8_t order[16];
    int length = 0;
    for (int i = 0; i < k_group; ++i) {
      if (mask & (1 << i)) {
        order[length++] = 8;
        order[length++] = 9;
      } else {
        order[length++] = static_cast<std::uint8_t>(i);
      }
    }
    for (int i = 0; i < 16; ++i) {
      t.left[mask][i] = i < length ? order[i] : 0x80;
      t.right[mask][i] = i >= 16 - length ? order[i - (16 - length)] : 0x80;
    }
  }
  return t;
}

constexpr spread_tables k_spread = make_spread_tables();

alignas(16) constexpr std::array<std::uint8_t, 16> k_crlf_high = [] {
  std::array<std::uint8_t, 16> high{};
  high[8] = k_cr;
  high[9] = k_lf;
  return high;
}();

// 32-byte units; a unit dense with breaks is spread 8 bytes at a time with
// pshufb.
struct avx2_ops {
  using reg = __m256i;
  static constexpr int k_width = 32;
  static constexpr bool k_dense_looks_behind = false;

  LINEEND_SIMD_INLINE static reg load(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  LINEEND_SIMD_INLINE static void store(std::uint8_t* p, reg v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
  }
  LINEEND_SIMD_INLINE static reg splat(std::uint8_t b) {
    return _mm256_set1_epi8(static_cast<char>(b));
  }
  LINEEND_SIMD_INLINE static reg zero() { return _mm256_setzero_si256(); }
  LINEEND_SIMD_INLINE static reg equal(reg a, reg b) { return _mm256_cmpeq_epi8(a, b); }
  LINEEND_SIMD_INLINE static reg either(reg a, reg b) { return _mm256_or_si256(a, b); }
  LINEEND_SIMD_INLINE static reg both(reg a, reg b) { return _mm256_and_si256(a, b); }
  LINEEND_SIMD_INLINE static reg minus(reg a, reg b) { return _mm256_sub_epi8(a, b); }
  LINEEND_SIMD_INLINE static reg min(reg a, reg b) { return _mm256_min_epu8(a, b); }
  LINEEND_SIMD_INLINE static reg max(reg a, reg b) { return _mm256_max_epu8(a, b); }
  LINEEND_SIMD_INLINE static std::uint64_t bits(reg v) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(v));
  }
  LINEEND_SIMD_INLINE static std::size_t sum_bytes(reg v) {
    const __m256i sums = _mm256_sad_epu8(v, _mm256_setzero_si256());
    const __m128i half =
        _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    return static_cast<std::size_t>(_mm_cvtsi128_si64(half) + _mm_extract_epi64(half, 1));
  }

  LINEEND_SIMD_INLINE static __m128i spread_group(const std::uint8_t* p,
                                                  const std::uint8_t (&order)[16]) {
    const __m128i source =
        _mm_or_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                     _mm_load_si128(reinterpret_cast<const __m128i*>(k_crlf_high.data())));
    return _mm_shuffle_epi8(source, _mm_load_si128(reinterpret_cast<const __m128i*>(order)));
  }

  LINEEND_SIMD_INLINE static std::uint8_t* emit_dense_forward(std::uint8_t* o,
                                                              const std::uint8_t* p, reg,
                                                              std::uint32_t lone) {
    for (int g = 0; g < k_width; g += k_group) {
      const unsigned mask = (lone >> g) & 0xFF;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), spread_group(p + g, k_spread.left[mask]));
      o += k_group + std::popcount(mask);
    }
    return o;
  }

  // Each group is loaded after the stores of the groups above it, which
  // land higher than its input as long as the caller's margin holds.
  LINEEND_SIMD_INLINE static std::uint8_t* emit_dense_backward(std::uint8_t* o,
                                                               const std::uint8_t* q, reg,
                                                               std::uint32_t lone) {
    for (int g = k_width - k_group; g >= 0; g -= k_group) {
      const unsigned mask = (lone >> g) & 0xFF;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o - 16),
                       spread_group(q + g, k_spread.right[mask]));
      o -= k_group + std::popcount(mask);
    }
    return o;
  }
};

}  // namespace

constinit const crlf_form k_avx2_form = simd_kernel<avx2_ops>::form("avx2");

// Without the instruction set's attributes: this runs on any processor.
bool avx2_form_runs_here() {
  static const bool runs = [] {
    // Detection normally runs from a constructor; this may be called from
    // another constructor before it.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
           __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
  }();
  return runs;
}

}  // namespace lineend::detail

#endif
