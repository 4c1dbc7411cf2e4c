// SPDX-License-Identifier: MIT
#include "lineend/crlf_units.h"

#include <cassert>
#include <cstring>

namespace lineend::detail {
namespace {

constexpr std::size_t k_word = 8;

// Units are compared as the file stores them, loaded in the processor's own
// order: CR and LF are encoded the same way once per call, so no unit is
// ever byte-swapped.
template <typename unit>
unit load_unit(const std::uint8_t* p) {
  unit u;
  std::memcpy(&u, p, sizeof u);
  return u;
}

template <typename unit>
void store_unit(std::uint8_t* p, unit u) {
  std::memcpy(p, &u, sizeof u);
}

template <typename unit>
struct break_units {
  unit cr;
  unit lf;
};

template <typename unit>
unit encode_unit(std::uint8_t value, text_encoding encoding) {
  std::uint8_t bytes[sizeof(unit)] = {};
  const bool little_endian =
      encoding == text_encoding::utf16le || encoding == text_encoding::utf32le;
  bytes[little_endian ? 0 : sizeof(unit) - 1] = value;
  return load_unit<unit>(bytes);
}

template <typename unit>
break_units<unit> break_units_in(text_encoding encoding) {
  return {encode_unit<unit>(k_cr, encoding), encode_unit<unit>(k_lf, encoding)};
}

// True when one of the units in the eight bytes at `p` is CR or LF: the
// zero-lane test of the byte form, on lanes as wide as a unit. `p` must be
// at a unit boundary.
template <typename unit>
bool word_has_break(const std::uint8_t* p, break_units<unit> breaks) {
  constexpr std::uint64_t k_ones = ~std::uint64_t{0} / static_cast<unit>(~unit{0});
  constexpr std::uint64_t k_highs = k_ones << (8 * sizeof(unit) - 1);
  const std::uint64_t w = load_unit<std::uint64_t>(p);
  const std::uint64_t cr = w ^ (k_ones * breaks.cr);
  const std::uint64_t lf = w ^ (k_ones * breaks.lf);
  return ((((cr - k_ones) & ~cr) | ((lf - k_ones) & ~lf)) & k_highs) != 0;
}

// Counts without a branch per unit, so that the compiler can vectorise the
// loop: the unit before each pair is a lone CR when no LF follows it, and
// the unit after it a lone LF when no CR precedes it.
template <typename unit>
crlf_scan scan_units_of(byte_view data, break_units<unit> breaks) {
  constexpr std::size_t k_unit = sizeof(unit);
  const std::uint8_t* const d = data.data();
  const std::size_t units = data.size() / k_unit;
  if (units == 0) return {true, data.size()};
  std::size_t lone =
      (load_unit<unit>(d) == breaks.lf) + (load_unit<unit>(d + (units - 1) * k_unit) == breaks.cr);
  for (std::size_t i = 0; i + 1 < units; ++i) {
    const unit u = load_unit<unit>(d + i * k_unit);
    const unit v = load_unit<unit>(d + (i + 1) * k_unit);
    lone += ((u == breaks.cr) & (v != breaks.lf)) + ((v == breaks.lf) & (u != breaks.cr));
  }
  return {lone == 0, data.size() + lone * k_unit};
}

// Counts the units of a chunk as the byte forms count bytes: CR and LF
// units, and pairs where their LF is, the first unit looking behind at the
// carry. Without a branch per unit.
template <typename unit>
void scan_units_chunk_of(crlf_scan_state& state, byte_view data, break_units<unit> breaks) {
  constexpr std::size_t k_unit = sizeof(unit);
  const std::uint8_t* const d = data.data();
  const std::size_t units = data.size() / k_unit;
  std::uint64_t count = 0;
  std::uint64_t pairs = 0;
  bool after_cr = state.ends_in_cr;
  for (std::size_t i = 0; i < units; ++i) {
    const unit u = load_unit<unit>(d + i * k_unit);
    const bool is_cr = u == breaks.cr;
    const bool is_lf = u == breaks.lf;
    count += is_cr | is_lf;
    pairs += is_lf & after_cr;
    after_cr = is_cr;
  }
  state.size += data.size();
  state.breaks += count;
  state.pairs += pairs;
  state.ends_in_cr = after_cr;
}

template <typename unit>
void expand_units_of(std::span<std::uint8_t> buffer, std::size_t content_size,
                     break_units<unit> breaks) {
  constexpr std::size_t k_unit = sizeof(unit);
  std::uint8_t* const d = buffer.data();
  const std::size_t partial = content_size % k_unit;
  std::size_t in = content_size - partial;
  std::size_t out = buffer.size() - partial;
  assert(in <= out);
  // An empty buffer may have no storage at all, which memmove must not see.
  if (partial > 0) std::memmove(d + out, d + in, partial);
  // As in the byte form: the unit at `in` is consumed and maybe overwritten,
  // so whether it was LF is carried along, and the unit before the one just
  // read is still input.
  bool lf_at_in = false;
  // Moves one unit up, or writes CR LF for it, without a branch on its
  // value. While in < out, the output ends at least two units above the
  // unit read, so the CR stored below the unit's output lands on input
  // already consumed; when the unit is no break, the next one overwrites it.
  const auto move_unit = [&] {
    in -= k_unit;
    const unit u = load_unit<unit>(d + in);
    const unit before = in > 0 ? load_unit<unit>(d + in - k_unit) : unit{0};
    const bool is_lf = u == breaks.lf;
    const bool lone = (u == breaks.cr && !lf_at_in) || (is_lf && before != breaks.cr);
    lf_at_in = is_lf;
    store_unit(d + out - k_unit, lone ? breaks.lf : u);
    store_unit(d + out - 2 * k_unit, breaks.cr);
    out -= k_unit + (lone ? k_unit : 0);
  };
  while (in < out) {
    if (in < k_word) {
      move_unit();
    } else if (!word_has_break(d + in - k_word, breaks)) {
      const std::uint64_t w = load_unit<std::uint64_t>(d + in - k_word);
      store_unit(d + out - k_word, w);
      in -= k_word;
      out -= k_word;
      lf_at_in = false;
    } else {
      for (std::size_t k = 0; k < k_word / k_unit && in < out; ++k) move_unit();
    }
  }
}

}  // namespace

crlf_scan scan_units(byte_view data, text_encoding encoding) {
  assert(encoding != text_encoding::bytes);
  if (unit_size(encoding) == 2) return scan_units_of(data, break_units_in<std::uint16_t>(encoding));
  return scan_units_of(data, break_units_in<std::uint32_t>(encoding));
}

void scan_units_chunk(crlf_scan_state& state, byte_view data, text_encoding encoding) {
  assert(encoding != text_encoding::bytes);
  if (unit_size(encoding) == 2)
    scan_units_chunk_of(state, data, break_units_in<std::uint16_t>(encoding));
  else
    scan_units_chunk_of(state, data, break_units_in<std::uint32_t>(encoding));
}

void expand_units(std::span<std::uint8_t> buffer, std::size_t content_size,
                  text_encoding encoding) {
  assert(encoding != text_encoding::bytes);
  if (unit_size(encoding) == 2)
    expand_units_of(buffer, content_size, break_units_in<std::uint16_t>(encoding));
  else
    expand_units_of(buffer, content_size, break_units_in<std::uint32_t>(encoding));
}

}  // namespace lineend::detail
