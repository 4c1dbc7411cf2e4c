// SPDX-License-Identifier: MIT
#pragma once

// The SIMD form of the conversion, written once over the vector width and
// included by the file of each instruction set (crlf_sse2.cc, crlf_avx2.cc).
// That file defines, before including this one:
//   LINEEND_SIMD         the attributes of the form's entry points (the
//                        instruction set they may use);
//   LINEEND_SIMD_INLINE  the same, always inlined: no vector ever passes
//                        through memory between two calls, since the Win64
//                        ABI aligns the stack to 16 bytes only;
// and an `Ops` type with the vector operations, whose members are
// LINEEND_SIMD_INLINE:
//   reg, k_width                   the register and its width in bytes;
//   load, store, splat, zero       unaligned load and store, a byte in
//                                  every lane, all zeros;
//   equal, either, both, minus     byte-wise ==, |, &, -;
//   min, max                       byte-wise unsigned minimum and maximum;
//   bits(v)                        the lanes' top bits as an integer;
//   sum_bytes(v)                   the sum of the byte lanes;
//   emit_dense_forward/backward    a unit with two lone breaks or more,
//                                  as emit_forward/emit_backward below;
//   k_dense_looks_behind           whether emit_dense_forward loads from
//                                  the byte before the unit.
// Everything lies in an unnamed namespace: each including file has its own.
#if !defined(LINEEND_SIMD) || !defined(LINEEND_SIMD_INLINE)
#error "define LINEEND_SIMD and LINEEND_SIMD_INLINE before including lineend/crlf_simd.h"
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstdint>

#include "lineend/crlf_forms.h"

namespace lineend::detail {
namespace {

template <typename Ops>
struct simd_kernel {
  using reg = typename Ops::reg;
  static constexpr int k_width = Ops::k_width;
  // Bytes looked at together: one 64-bit mask of CR and one of LF.
  static constexpr std::size_t k_chunk = 64;
  static constexpr int k_units = static_cast<int>(k_chunk) / k_width;
  static constexpr std::uint64_t k_unit_mask = (std::uint64_t{1} << (k_width - 1) << 1) - 1;

  // A lone break is CR or LF, and CR (0x0D) is above LF (0x0A): the
  // byte-wise maximum with CR makes one CR and the minimum with LF makes one
  // LF, while the maximum with 0 and the minimum with 0xFF leave any byte
  // alone.
  alignas(k_width) static constexpr std::array<std::uint8_t, k_width> k_lf_first =
      byte_at<k_width>(0, k_lf, 0xFF);
  alignas(k_width) static constexpr std::array<std::uint8_t, k_width> k_cr_last =
      byte_at<k_width>(k_width - 1, k_cr, 0);
  // Loading a register from k_marker_at - k gives the marked byte at
  // position k alone, for any k from -1 to k_width (nowhere for those two).
  static constexpr int k_marker_at = k_width + 1;
  alignas(k_width) static constexpr std::array<std::uint8_t, 2 * k_marker_at> k_cr_marker =
      byte_at<2 * k_marker_at>(k_marker_at, k_cr, 0);
  alignas(k_width) static constexpr std::array<std::uint8_t, 2 * k_marker_at> k_lf_marker =
      byte_at<2 * k_marker_at>(k_marker_at, k_lf, 0xFF);

  struct chunk {
    reg unit[k_units];
    std::uint64_t cr;
    std::uint64_t lf;
  };

  LINEEND_SIMD_INLINE static chunk load_chunk(const std::uint8_t* p) {
    const reg cr = Ops::splat(k_cr);
    const reg lf = Ops::splat(k_lf);
    chunk c;
    c.cr = 0;
    c.lf = 0;
    for (int u = 0; u < k_units; ++u) {
      c.unit[u] = Ops::load(p + u * k_width);
      c.cr |= Ops::bits(Ops::equal(c.unit[u], cr)) << (u * k_width);
      c.lf |= Ops::bits(Ops::equal(c.unit[u], lf)) << (u * k_width);
    }
    return c;
  }

  LINEEND_SIMD_INLINE static void store_chunk(std::uint8_t* o, const chunk& c) {
    for (int u = 0; u < k_units; ++u) Ops::store(o + u * k_width, c.unit[u]);
  }

  LINEEND_SIMD_INLINE static std::uint32_t unit_breaks(std::uint64_t lone, int u) {
    return static_cast<std::uint32_t>((lone >> (u * k_width)) & k_unit_mask);
  }

  // Writes the unit at `p`, already loaded as `v`, with its lone breaks
  // `lone` made CR LF, starting at `o`; returns the end of what it became.
  // May write up to k_width + 1 bytes of garbage past that end, for the
  // next unit's stores (or the caller's tail) to overwrite.
  LINEEND_SIMD_INLINE static std::uint8_t* emit_forward(std::uint8_t* o, const std::uint8_t* p,
                                                        reg v, std::uint32_t lone) {
    if ((lone & (lone - 1)) == 0) {
      // Text with long lines always comes here, so the branch predicts. Two
      // stores: the unit with its break made CR, then LF and the rest of
      // the unit; with no break (k = k_width) the second lands past the unit.
      const int k = std::countr_zero(std::uint64_t{lone} | (std::uint64_t{1} << k_width));
      const reg rest = Ops::min(Ops::load(p + k), Ops::load(k_lf_first.data()));
      Ops::store(o, Ops::max(v, Ops::load(k_cr_marker.data() + k_marker_at - k)));
      Ops::store(o + k + 1, rest);
      return o + k_width + (lone != 0);
    }
    return Ops::emit_dense_forward(o, p, v, lone);
  }

  // Mirror of emit_forward for in-place expansion from the end: `o` is where
  // the unit's output ends; returns where it starts. Writes garbage only
  // below that start, at most k_width + 1 bytes, for the next lower unit to
  // overwrite.
  LINEEND_SIMD_INLINE static std::uint8_t* emit_backward(std::uint8_t* o, const std::uint8_t* q,
                                                         reg v, std::uint32_t lone) {
    if ((lone & (lone - 1)) == 0) {
      // The unit with its break made LF, then the rest below with CR on
      // top; with no break (k = -1) the second lands below the unit. Its
      // load comes first: the stores can reach this unit's own input.
      const int k = 62 - std::countl_zero((std::uint64_t{lone} << 1) | 1);
      const reg rest = Ops::max(Ops::load(q + k - (k_width - 1)), Ops::load(k_cr_last.data()));
      Ops::store(o - k_width, Ops::min(v, Ops::load(k_lf_marker.data() + k_marker_at - k)));
      Ops::store(o + k - 2 * k_width, rest);
      return o - k_width - (lone != 0);
    }
    return Ops::emit_dense_backward(o, q, v, lone);
  }

  // Every lone break is a break outside a CR LF pair, so the count of lone
  // breaks is the count of CR and LF bytes less twice the count of pairs.
  // Both are counted in byte lanes, a pair where its LF is, and the lanes
  // are summed before they can overflow. Starting at byte 1 keeps the
  // look-behind load inside the input; byte 0 looks behind at the carry.
  LINEEND_SIMD static void scan_chunk(crlf_scan_state& state, byte_view data) {
    const std::uint8_t* const d = data.data();
    const std::size_t n = data.size();
    const reg cr = Ops::splat(k_cr);
    const reg lf = Ops::splat(k_lf);
    std::size_t breaks = n > 0 && (d[0] == k_cr || d[0] == k_lf);
    std::size_t pairs = n > 0 && d[0] == k_lf && state.ends_in_cr;
    std::size_t p = 1;
    while (p + k_width <= n) {
      const std::size_t blocks = std::min<std::size_t>((n - p) / k_width, 255);
      reg lane_breaks = Ops::zero();
      reg lane_pairs = Ops::zero();
      for (std::size_t b = 0; b < blocks; ++b, p += k_width) {
        const reg v = Ops::load(d + p);
        const reg is_lf = Ops::equal(v, lf);
        const reg after_cr = Ops::equal(Ops::load(d + p - 1), cr);
        lane_breaks = Ops::minus(lane_breaks, Ops::either(Ops::equal(v, cr), is_lf));
        lane_pairs = Ops::minus(lane_pairs, Ops::both(after_cr, is_lf));
      }
      breaks += Ops::sum_bytes(lane_breaks);
      pairs += Ops::sum_bytes(lane_pairs);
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

  LINEEND_SIMD static std::size_t convert(byte_view data, std::uint8_t* out) {
    const std::uint8_t* const d = data.data();
    const std::size_t n = data.size();
    // Where the dense units load from the byte before each break, which
    // must lie inside the input, byte 0 goes first.
    constexpr std::size_t k_start = Ops::k_dense_looks_behind ? 1 : 0;
    std::uint8_t* o = convert_range(data, 0, std::min(k_start, n), out);
    std::size_t p = k_start;
    bool cr_before = k_start == 1 && n > 0 && d[0] == k_cr;
    // Stop two chunks short: the loads look up to a chunk and a half ahead,
    // and the garbage past the last unit must fall inside what the tail
    // writes.
    for (; p + 2 * k_chunk <= n; p += k_chunk) {
      const chunk c = load_chunk(d + p);
      const std::uint64_t lone = lone_break_mask(c.cr, c.lf, cr_before, d[p + k_chunk] == k_lf);
      cr_before = c.cr >> 63;
      // Rare in text with short lines and common in text with long ones,
      // so the branch predicts well in either.
      if (lone == 0) {
        store_chunk(o, c);
        o += k_chunk;
        continue;
      }
      for (int u = 0; u < k_units; ++u)
        o = emit_forward(o, d + p + u * k_width, c.unit[u], unit_breaks(lone, u));
    }
    o = convert_range(data, std::min(p, n), n, o);
    return static_cast<std::size_t>(o - out);
  }

  LINEEND_SIMD static std::size_t find_last(const std::uint8_t* data, std::size_t end,
                                            bool lf_at_end) {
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

  LINEEND_SIMD static void expand(std::span<std::uint8_t> buffer, std::size_t content_size) {
    std::uint8_t* const d = buffer.data();
    std::size_t in = content_size;
    std::size_t out = buffer.size();
    assert(in <= out);
    bool lf_at_in = false;
    // With 128 lone breaks left, at least 64 lie below the chunk, so its
    // output starts 64 bytes or more above it, and no store of it, garbage
    // included, reaches the input below it or the part of the chunk still
    // to be loaded. One chunk stays below for the look-behind and the loads
    // that reach under the chunk.
    while (in >= 2 * k_chunk && out - in >= 2 * k_chunk) {
      const std::size_t c = in - k_chunk;
      const chunk ch = load_chunk(d + c);
      const std::uint64_t lone = lone_break_mask(ch.cr, ch.lf, d[c - 1] == k_cr, lf_at_in);
      lf_at_in = ch.lf & 1;
      in = c;
      if (lone == 0) {
        out -= k_chunk;
        store_chunk(d + out, ch);
        continue;
      }
      std::uint8_t* o = d + out;
      for (int u = k_units - 1; u >= 0; --u)
        o = emit_backward(o, d + c + u * k_width, ch.unit[u], unit_breaks(lone, u));
      out = static_cast<std::size_t>(o - d);
    }
    expand_few_breaks(d, in, out, lf_at_in, &find_last);
  }

  static constexpr crlf_form form(const char* name) {
    return {name, &scan_chunk, &expand, &convert};
  }
};

}  // namespace
}  // namespace lineend::detail
