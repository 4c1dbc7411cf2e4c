// SPDX-License-Identifier: MIT
#include "lineend/crlf.h"

#include <algorithm>
#include <array>
#include <cassert>

#include "lineend/crlf_forms.h"
#include "lineend/crlf_units.h"

namespace lineend {
namespace detail {

// Picks who does the work: single-byte text goes to one crlf_form chosen at run time, while UTF-16
// and UTF-32 go to the unit functions in detail. A whole-buffer conversion scans first, because
// the scan gives the exact output size, and then writes into a buffer of that size. Input can also
// come in pieces: scan_crlf_chunk adds to counts the caller holds and scan_result turns them into
// a verdict, while convert_chunk keeps no state and works from the input's end backwards.
std::span<const crlf_form> available_forms() {
  struct form_list {
    std::array<crlf_form, 3> forms;
    std::size_t count;
  };
  static const form_list list = [] {
    form_list l{{}, 0};
    l.forms[l.count++] = k_scalar_form;
#if defined(__x86_64__) || defined(_M_X64)
    l.forms[l.count++] = k_sse2_form;
    // The order matters, since fastest_form takes the last entry. The AVX2 form goes in only after
    // the processor check, and the scalar form keeps the list from being empty.
    if (avx2_form_runs_here()) l.forms[l.count++] = k_avx2_form;
#endif
    return l;
  }();
  return {list.forms.data(), list.count};
}

}  // namespace detail

namespace {

const detail::crlf_form& fastest_form() {
  static const detail::crlf_form& form = detail::available_forms().back();
  return form;
}

// Whether the unit at `p` is LF in `encoding`: the value 0x0A in the
// encoding's byte order.
bool is_lf_unit(const std::uint8_t* p, text_encoding encoding) {
  const std::size_t unit = unit_size(encoding);
  const bool is_big_endian =
      encoding == text_encoding::utf16be || encoding == text_encoding::utf32be;
  // Index of the byte that must be 0x0A: 1 for UTF-16BE (00 0A), 0 for UTF-16LE (0A 00).
  const std::size_t low = is_big_endian ? unit - 1 : 0;
  for (std::size_t i = 0; i < unit; ++i)
    if (p[i] != (i == low ? k_lf : 0)) return false;
  return true;
}

}  // namespace

crlf_scan scan_crlf(byte_view data, text_encoding encoding) {
  if (encoding != text_encoding::bytes) return detail::scan_units(data, encoding);
  return detail::scan_with(fastest_form(), data);
}

void scan_crlf_chunk(crlf_scan_state& state, byte_view chunk, text_encoding encoding) {
  if (encoding != text_encoding::bytes)
    detail::scan_units_chunk(state, chunk, encoding);
  else
    fastest_form().scan_chunk(state, chunk);
}

crlf_scan scan_result(const crlf_scan_state& state, text_encoding encoding) {
  // Every lone break is a CR or LF unit outside a pair.
  const std::uint64_t lone = state.breaks - 2 * state.pairs;
  // "a\nb\r\n" has size 5, 3 breaks and 1 pair, so 1 lone break and a converted size of 6.
  return {lone == 0, static_cast<std::size_t>(state.size + lone * unit_size(encoding))};
}

byte_buffer to_crlf_bytes(byte_view data, text_encoding encoding) {
  if (encoding != text_encoding::bytes) {
    const crlf_scan scan = detail::scan_units(data, encoding);
    byte_buffer out(data.begin(), data.end());
    if (scan.is_clean) return out;
    out.resize(scan.converted_size);
    // Expands in place, so the input must already sit at the front of `out`; data.size() marks
    // where it ends after the resize.
    detail::expand_units(out, data.size(), encoding);
    return out;
  }
  const detail::crlf_form& form = fastest_form();
  const crlf_scan scan = detail::scan_with(form, data);
  if (scan.is_clean) return byte_buffer(data.begin(), data.end());
  byte_buffer out(scan.converted_size);
  form.convert(data, out.data());
  return out;
}

void expand_to_crlf(std::span<std::uint8_t> buffer, std::size_t content_size,
                    text_encoding encoding) {
  if (encoding == text_encoding::bytes)
    fastest_form().expand(buffer, content_size);
  else
    detail::expand_units(buffer, content_size, encoding);
}

converted_chunk convert_chunk(byte_view chunk, chunk_start start, std::span<std::uint8_t> out,
                              text_encoding encoding) {
  // The worst case is a chunk of lone breaks only: "\n\n" becomes 4 bytes.
  assert(out.size() >= 2 * chunk.size());
  const std::size_t unit = unit_size(encoding);
  const bool starts_with_lf = chunk.size() >= unit && is_lf_unit(chunk.data(), encoding);
  // A chunk that is just one LF inside the input is held back whole with size 0, so the next chunk
  // must reach further back to make progress.
  const std::size_t held_back = start == chunk_start::inside_input && starts_with_lf ? unit : 0;
  const byte_view rest = chunk.subspan(held_back);
  if (encoding == text_encoding::bytes)
    return {held_back, fastest_form().convert(rest, out.data())};
  const std::size_t size = detail::scan_units(rest, encoding).converted_size;
  std::copy(rest.begin(), rest.end(), out.begin());
  detail::expand_units(out.first(size), rest.size(), encoding);
  return {held_back, size};
}

}  // namespace lineend
