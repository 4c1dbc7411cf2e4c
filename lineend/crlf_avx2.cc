#include "lineend/crlf_forms.h"

#if defined(__x86_64__) || defined(_M_X64)

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>

// Only these functions use the instructions, so the program still starts on
// any x86-64 and picks this form at run time.
#define LINEEND_AVX2 __attribute__((target("avx2,bmi,bmi2,popcnt")))
// The helpers are always inlined so that no 32-byte vector is ever passed
// through memory between calls: the Win64 ABI aligns the stack to 16 bytes
// only, and MinGW-w64 GCC may still use aligned 32-byte moves on it.
#define LINEEND_AVX2_INLINE LINEEND_AVX2 __attribute__((always_inline)) inline

namespace lineend::detail {
namespace {

constexpr std::size_t k_chunk = 64;
constexpr int k_unit = 32;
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

// A lone break is CR or LF, and CR (0x0D) is above LF (0x0A): the byte-wise
// maximum with CR makes one CR and the minimum with LF makes one LF, while
// the maximum with 0 and the minimum with 0xFF leave any byte alone.
using bytes_32 = std::array<std::uint8_t, 32>;
alignas(32) constexpr bytes_32 k_lf_first = byte_at<32>(0, k_lf, 0xFF);
alignas(32) constexpr bytes_32 k_cr_last = byte_at<32>(31, k_cr, 0);
alignas(16) constexpr std::array<std::uint8_t, 16> k_crlf_high = [] {
  std::array<std::uint8_t, 16> high{};
  high[8] = k_cr;
  high[9] = k_lf;
  return high;
}();

// Loading 32 bytes from k_marker_at - k gives the marked byte at position k
// alone, for any k from -1 to 32 (nowhere for -1 and 32).
constexpr int k_marker_at = 33;
using marker = std::array<std::uint8_t, 2 * k_marker_at>;
alignas(32) constexpr marker k_cr_marker = byte_at<2 * k_marker_at>(k_marker_at, k_cr, 0);
alignas(32) constexpr marker k_lf_marker = byte_at<2 * k_marker_at>(k_marker_at, k_lf, 0xFF);

struct chunk {
  __m256i low;
  __m256i high;
  std::uint64_t cr;
  std::uint64_t lf;
};

LINEEND_AVX2_INLINE __m256i load32(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

LINEEND_AVX2_INLINE void store32(std::uint8_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

LINEEND_AVX2_INLINE std::uint64_t equal_bits(__m256i v, __m256i byte) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, byte)));
}

LINEEND_AVX2_INLINE chunk load_chunk(const std::uint8_t* p) {
  const __m256i cr = _mm256_set1_epi8(static_cast<char>(k_cr));
  const __m256i lf = _mm256_set1_epi8(static_cast<char>(k_lf));
  chunk c;
  c.low = load32(p);
  c.high = load32(p + k_unit);
  c.cr = equal_bits(c.low, cr) | equal_bits(c.high, cr) << 32;
  c.lf = equal_bits(c.low, lf) | equal_bits(c.high, lf) << 32;
  return c;
}

template <std::size_t N>
LINEEND_AVX2_INLINE __m256i load_constant(const std::array<std::uint8_t, N>& bytes, int at = 0) {
  return load32(bytes.data() + at);
}

// Bit index of the highest set bit, -1 for none.
inline int highest_bit(std::uint32_t bits) {
  return 62 - std::countl_zero((std::uint64_t{bits} << 1) | 1);
}

LINEEND_AVX2_INLINE __m128i spread_group(const std::uint8_t* p, const std::uint8_t (&order)[16]) {
  const __m128i source =
      _mm_or_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                   _mm_load_si128(reinterpret_cast<const __m128i*>(k_crlf_high.data())));
  return _mm_shuffle_epi8(source, _mm_load_si128(reinterpret_cast<const __m128i*>(order)));
}

// Writes the 32 bytes at `p`, already loaded as `v`, with their lone breaks
// `lone` made CR LF, starting at `o`; returns the end of what they became.
// May write up to 33 bytes of garbage past that end, for the next unit's
// stores (or the caller's tail) to overwrite.
LINEEND_AVX2_INLINE std::uint8_t* emit_forward(std::uint8_t* o, const std::uint8_t* p, __m256i v,
                                               std::uint32_t lone) {
  if ((lone & (lone - 1)) == 0) {
    // Text with lines of 32 bytes or more always comes here, so the branch
    // predicts. Two stores: the unit with its break made CR, then LF and the
    // rest of the unit; with no break (k = 32) the second lands past the unit.
    const int k = std::countr_zero(lone);
    const __m256i rest = _mm256_min_epu8(load32(p + k), load_constant(k_lf_first));
    store32(o, _mm256_max_epu8(v, load_constant(k_cr_marker, k_marker_at - k)));
    store32(o + k + 1, rest);
    return o + k_unit + (lone != 0);
  }
  for (int g = 0; g < k_unit; g += k_group) {
    const unsigned mask = (lone >> g) & 0xFF;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), spread_group(p + g, k_spread.left[mask]));
    o += k_group + std::popcount(mask);
  }
  return o;
}

// Mirror of emit_forward for in-place expansion from the end: `o` is where the
// unit's output ends; returns where it starts. Writes garbage only below that
// start, at most 33 bytes, for the next lower unit to overwrite.
LINEEND_AVX2_INLINE std::uint8_t* emit_backward(std::uint8_t* o, const std::uint8_t* q, __m256i v,
                                                std::uint32_t lone) {
  if ((lone & (lone - 1)) == 0) {
    // The unit with its break made LF, then the rest below with CR on top;
    // with no break (k = -1) the second lands below the unit. Its load comes
    // first: the stores can reach this unit's own input.
    const int k = highest_bit(lone);
    const __m256i rest = _mm256_max_epu8(load32(q + k - 31), load_constant(k_cr_last));
    store32(o - k_unit, _mm256_min_epu8(v, load_constant(k_lf_marker, k_marker_at - k)));
    store32(o + k - 64, rest);
    return o - k_unit - (lone != 0);
  }
  // Each group is loaded after the stores of the groups above it, which
  // land higher than its input as long as the caller's margin holds.
  for (int g = k_unit - k_group; g >= 0; g -= k_group) {
    const unsigned mask = (lone >> g) & 0xFF;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o - 16), spread_group(q + g, k_spread.right[mask]));
    o -= k_group + std::popcount(mask);
  }
  return o;
}

LINEEND_AVX2_INLINE std::size_t sum_bytes(__m256i v) {
  const __m256i sums = _mm256_sad_epu8(v, _mm256_setzero_si256());
  const __m128i half =
      _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
  return static_cast<std::size_t>(_mm_cvtsi128_si64(half) + _mm_extract_epi64(half, 1));
}

// Every lone break is a break outside a CR LF pair, so the count of lone
// breaks is the count of CR and LF bytes less twice the count of pairs.
// Both are counted in byte lanes, a pair where its LF is, and the lanes are
// summed before they can overflow. Starting at byte 1 keeps the look-behind
// load inside the input.
LINEEND_AVX2 void scan_chunk_avx2(crlf_scan_state& state, byte_view data) {
  const std::uint8_t* const d = data.data();
  const std::size_t n = data.size();
  const __m256i cr = _mm256_set1_epi8(static_cast<char>(k_cr));
  const __m256i lf = _mm256_set1_epi8(static_cast<char>(k_lf));
  std::size_t breaks = n > 0 && (d[0] == k_cr || d[0] == k_lf);
  std::size_t pairs = n > 0 && d[0] == k_lf && state.ends_in_cr;
  std::size_t p = 1;
  while (p + k_unit <= n) {
    const std::size_t blocks = std::min<std::size_t>((n - p) / k_unit, 255);
    __m256i lane_breaks = _mm256_setzero_si256();
    __m256i lane_pairs = _mm256_setzero_si256();
    for (std::size_t b = 0; b < blocks; ++b, p += k_unit) {
      const __m256i v = load32(d + p);
      const __m256i is_lf = _mm256_cmpeq_epi8(v, lf);
      const __m256i after_cr = _mm256_cmpeq_epi8(load32(d + p - 1), cr);
      lane_breaks = _mm256_sub_epi8(lane_breaks, _mm256_or_si256(_mm256_cmpeq_epi8(v, cr), is_lf));
      lane_pairs = _mm256_sub_epi8(lane_pairs, _mm256_and_si256(after_cr, is_lf));
    }
    breaks += sum_bytes(lane_breaks);
    pairs += sum_bytes(lane_pairs);
  }
  for (; p < n; ++p) {
    breaks += d[p] == k_cr || d[p] == k_lf;
    pairs += d[p] == k_lf && d[p - 1] == k_cr;
  }
  state.size += n;
  state.breaks += breaks;
  state.pairs += pairs;
  if (n > 0) state.ends_in_cr = d[n - 1] == k_cr;
}

LINEEND_AVX2 std::size_t convert_avx2(byte_view data, std::uint8_t* out) {
  const std::uint8_t* const d = data.data();
  const std::size_t n = data.size();
  std::uint8_t* o = out;
  std::size_t p = 0;
  bool cr_before = false;
  // Stop two chunks short: the loads look up to 95 bytes ahead, and the
  // garbage past the last unit must fall inside what the tail writes.
  for (; p + 2 * k_chunk <= n; p += k_chunk) {
    const chunk c = load_chunk(d + p);
    const std::uint64_t lone = lone_break_mask(c.cr, c.lf, cr_before, d[p + k_chunk] == k_lf);
    cr_before = c.cr >> 63;
    // Rare in text with short lines and common in text with long ones, so
    // the branch predicts well in either.
    if (lone == 0) {
      store32(o, c.low);
      store32(o + k_unit, c.high);
      o += k_chunk;
      continue;
    }
    o = emit_forward(o, d + p, c.low, static_cast<std::uint32_t>(lone));
    o = emit_forward(o, d + p + k_unit, c.high, static_cast<std::uint32_t>(lone >> 32));
  }
  o = convert_range(data, p, n, o);
  return static_cast<std::size_t>(o - out);
}

LINEEND_AVX2 std::size_t find_last_avx2(const std::uint8_t* data, std::size_t end, bool lf_at_end) {
  std::size_t i = end;
  for (; i > k_chunk; i -= k_chunk) {
    const std::size_t c = i - k_chunk;
    const chunk ch = load_chunk(data + c);
    const std::uint64_t lone = lone_break_mask(ch.cr, ch.lf, data[c - 1] == k_cr, lf_at_end);
    if (lone != 0) return c + 63 - static_cast<std::size_t>(std::countl_zero(lone));
    lf_at_end = ch.lf & 1;
  }
  return find_last_lone_break(data, i, lf_at_end);
}

LINEEND_AVX2 void expand_avx2(std::span<std::uint8_t> buffer, std::size_t content_size) {
  std::uint8_t* const d = buffer.data();
  std::size_t in = content_size;
  std::size_t out = buffer.size();
  assert(in <= out);
  bool lf_at_in = false;
  // With 128 lone breaks left, at least 64 lie below the chunk, so its
  // output starts 64 bytes or more above it, and no store of it, garbage
  // included, reaches the input below it or the part of the chunk still to
  // be loaded. One chunk stays below for the look-behind and the loads that
  // reach under the chunk.
  while (in >= 2 * k_chunk && out - in >= 2 * k_chunk) {
    const std::size_t c = in - k_chunk;
    const chunk ch = load_chunk(d + c);
    const std::uint64_t lone = lone_break_mask(ch.cr, ch.lf, d[c - 1] == k_cr, lf_at_in);
    lf_at_in = ch.lf & 1;
    in = c;
    if (lone == 0) {
      out -= k_chunk;
      store32(d + out, ch.low);
      store32(d + out + k_unit, ch.high);
      continue;
    }
    std::uint8_t* o =
        emit_backward(d + out, d + c + k_unit, ch.high, static_cast<std::uint32_t>(lone >> 32));
    o = emit_backward(o, d + c, ch.low, static_cast<std::uint32_t>(lone));
    out = static_cast<std::size_t>(o - d);
  }
  expand_few_breaks(d, in, out, lf_at_in, &find_last_avx2);
}

}  // namespace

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

const crlf_form k_avx2_form{"avx2", &scan_chunk_avx2, &expand_avx2, &convert_avx2};

}  // namespace lineend::detail

#endif
