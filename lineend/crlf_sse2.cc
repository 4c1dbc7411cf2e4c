#include "lineend/crlf_forms.h"

#if defined(__x86_64__) || defined(_M_X64)

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>

// SSE2 is part of x86-64, so nothing here needs a run-time check. The layout
// follows crlf_avx2.cc with 16-byte units; without pshufb, units dense with
// breaks take one store per break.
namespace lineend::detail {
namespace {

constexpr std::size_t k_chunk = 64;
constexpr int k_unit = 16;

// Byte-wise minimum and maximum set a lone break to LF or CR; see
// crlf_avx2.cc.
using bytes_16 = std::array<std::uint8_t, 16>;
alignas(16) constexpr bytes_16 k_lf_first = byte_at<16>(0, k_lf, 0xFF);
alignas(16) constexpr bytes_16 k_cr_last = byte_at<16>(15, k_cr, 0);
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

// Loading 16 bytes from k_marker_at - k gives the marked byte at position k
// alone, for any k from -1 to 16 (nowhere for -1 and 16).
constexpr int k_marker_at = 17;
using marker = std::array<std::uint8_t, 2 * k_marker_at>;
alignas(16) constexpr marker k_cr_marker = byte_at<2 * k_marker_at>(k_marker_at, k_cr, 0);
alignas(16) constexpr marker k_lf_marker = byte_at<2 * k_marker_at>(k_marker_at, k_lf, 0xFF);

struct chunk {
  __m128i unit[4];
  std::uint64_t cr;
  std::uint64_t lf;
};

__m128i load16(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

void store16(std::uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

std::uint64_t equal_bits(__m128i v, __m128i byte) {
  return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, byte)));
}

chunk load_chunk(const std::uint8_t* p) {
  const __m128i cr = _mm_set1_epi8(static_cast<char>(k_cr));
  const __m128i lf = _mm_set1_epi8(static_cast<char>(k_lf));
  chunk c;
  c.cr = 0;
  c.lf = 0;
  for (int u = 0; u < 4; ++u) {
    c.unit[u] = load16(p + u * k_unit);
    c.cr |= equal_bits(c.unit[u], cr) << (u * k_unit);
    c.lf |= equal_bits(c.unit[u], lf) << (u * k_unit);
  }
  return c;
}

// `v` with the bytes where `pattern` is not zero replaced by the pattern's.
__m128i overlay(__m128i v, const bytes_16& pattern) {
  const __m128i bytes = _mm_load_si128(reinterpret_cast<const __m128i*>(pattern.data()));
  const __m128i keep = _mm_cmpeq_epi8(bytes, _mm_setzero_si128());
  return _mm_or_si128(_mm_and_si128(v, keep), bytes);
}

template <std::size_t N>
__m128i load_constant(const std::array<std::uint8_t, N>& bytes, int at = 0) {
  return load16(bytes.data() + at);
}

// As emit_forward in crlf_avx2.cc, but with no pshufb to spread a unit that
// holds two breaks or more, such a unit takes a store per break: it goes out
// as it is, then each break rewrites from its own place on, CR LF and the
// rest of the unit one byte further up, loaded from the byte before the
// break. The last break is then past the unit's first byte, so its store
// reaches the unit's end. Garbage reaches at most 17 bytes past the end.
std::uint8_t* emit_forward(std::uint8_t* o, const std::uint8_t* p, __m128i v, std::uint32_t lone) {
  if ((lone & (lone - 1)) == 0) {
    // The bit above the unit stands for "no break" (k = 16), and spares bsf
    // a zero input.
    const int k = std::countr_zero(lone | (1u << k_unit));
    const __m128i rest = _mm_min_epu8(load16(p + k), load_constant(k_lf_first));
    store16(o, _mm_max_epu8(v, load_constant(k_cr_marker, k_marker_at - k)));
    store16(o + k + 1, rest);
    return o + k_unit + (lone != 0);
  }
  store16(o, v);
  int j = 0;
  for (; lone != 0; lone &= lone - 1, ++j) {
    const int k = std::countr_zero(lone);
    store16(o + k + j, overlay(load16(p + k - 1), k_crlf_first));
  }
  return o + k_unit + j;
}

// Mirror of emit_forward, as emit_backward in crlf_avx2.cc; garbage reaches
// at most 17 bytes below the start.
std::uint8_t* emit_backward(std::uint8_t* o, const std::uint8_t* q, __m128i v, std::uint32_t lone) {
  if ((lone & (lone - 1)) == 0) {
    // Shifted up with a bit below, the highest bit is found by bsr without
    // a zero input, and k = -1 stands for "no break".
    const int k = 30 - std::countl_zero((lone << 1) | 1);
    const __m128i rest = _mm_max_epu8(load16(q + k - 15), load_constant(k_cr_last));
    store16(o - k_unit, _mm_min_epu8(v, load_constant(k_lf_marker, k_marker_at - k)));
    store16(o + k - 32, rest);
    return o - k_unit - (lone != 0);
  }
  // These loads follow stores of this unit, but with the caller's margin of
  // 64 breaks below the unit those land 34 or more bytes above its start,
  // and the loads reach no further than 16.
  store16(o - k_unit, v);
  int j = 0;
  for (; lone != 0; lone &= ~std::bit_floor(lone), ++j) {
    const int k = 31 - std::countl_zero(lone);
    store16(o - 31 + k - j, overlay(load16(q + k - 14), k_crlf_last));
  }
  return o - k_unit - j;
}

std::size_t sum_bytes(__m128i v) {
  const __m128i sums = _mm_sad_epu8(v, _mm_setzero_si128());
  return static_cast<std::size_t>(_mm_cvtsi128_si64(sums) +
                                  _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
}

// Counts as scan_avx2 in crlf_avx2.cc does.
void scan_chunk_sse2(crlf_scan_state& state, byte_view data) {
  const std::uint8_t* const d = data.data();
  const std::size_t n = data.size();
  const __m128i cr = _mm_set1_epi8(static_cast<char>(k_cr));
  const __m128i lf = _mm_set1_epi8(static_cast<char>(k_lf));
  std::size_t breaks = n > 0 && (d[0] == k_cr || d[0] == k_lf);
  std::size_t pairs = n > 0 && d[0] == k_lf && state.ends_in_cr;
  std::size_t p = 1;
  while (p + k_unit <= n) {
    const std::size_t blocks = std::min<std::size_t>((n - p) / k_unit, 255);
    __m128i lane_breaks = _mm_setzero_si128();
    __m128i lane_pairs = _mm_setzero_si128();
    for (std::size_t b = 0; b < blocks; ++b, p += k_unit) {
      const __m128i v = load16(d + p);
      const __m128i is_lf = _mm_cmpeq_epi8(v, lf);
      const __m128i after_cr = _mm_cmpeq_epi8(load16(d + p - 1), cr);
      lane_breaks = _mm_sub_epi8(lane_breaks, _mm_or_si128(_mm_cmpeq_epi8(v, cr), is_lf));
      lane_pairs = _mm_sub_epi8(lane_pairs, _mm_and_si128(after_cr, is_lf));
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

std::size_t convert_sse2(byte_view data, std::uint8_t* out) {
  const std::uint8_t* const d = data.data();
  const std::size_t n = data.size();
  // Byte 0 goes first: a unit with several breaks loads from the byte
  // before each, which must lie inside the input.
  std::uint8_t* o = convert_range(data, 0, std::min<std::size_t>(n, 1), out);
  std::size_t p = 1;
  bool cr_before = n > 0 && d[0] == k_cr;
  for (; p + 2 * k_chunk <= n; p += k_chunk) {
    const chunk c = load_chunk(d + p);
    const std::uint64_t lone = lone_break_mask(c.cr, c.lf, cr_before, d[p + k_chunk] == k_lf);
    cr_before = c.cr >> 63;
    if (lone == 0) {
      for (int u = 0; u < 4; ++u) store16(o + u * k_unit, c.unit[u]);
      o += k_chunk;
      continue;
    }
    for (int u = 0; u < 4; ++u) {
      o = emit_forward(o, d + p + u * k_unit, c.unit[u], (lone >> (u * k_unit)) & 0xFFFF);
    }
  }
  o = convert_range(data, std::min(p, n), n, o);
  return static_cast<std::size_t>(o - out);
}

std::size_t find_last_sse2(const std::uint8_t* data, std::size_t end, bool lf_at_end) {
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

void expand_sse2(std::span<std::uint8_t> buffer, std::size_t content_size) {
  std::uint8_t* const d = buffer.data();
  std::size_t in = content_size;
  std::size_t out = buffer.size();
  assert(in <= out);
  bool lf_at_in = false;
  // The same margin as in crlf_avx2.cc.
  while (in >= 2 * k_chunk && out - in >= 2 * k_chunk) {
    const std::size_t c = in - k_chunk;
    const chunk ch = load_chunk(d + c);
    const std::uint64_t lone = lone_break_mask(ch.cr, ch.lf, d[c - 1] == k_cr, lf_at_in);
    lf_at_in = ch.lf & 1;
    in = c;
    if (lone == 0) {
      out -= k_chunk;
      for (int u = 0; u < 4; ++u) store16(d + out + u * k_unit, ch.unit[u]);
      continue;
    }
    std::uint8_t* o = d + out;
    for (int u = 3; u >= 0; --u) {
      o = emit_backward(o, d + c + u * k_unit, ch.unit[u], (lone >> (u * k_unit)) & 0xFFFF);
    }
    out = static_cast<std::size_t>(o - d);
  }
  expand_few_breaks(d, in, out, lf_at_in, &find_last_sse2);
}

}  // namespace

const crlf_form k_sse2_form{"sse2", &scan_chunk_sse2, &expand_sse2, &convert_sse2};

}  // namespace lineend::detail

#endif
