// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lineend/text_encoding.h"

// Line-break normalisation to CR LF, in the code units of `encoding`: single
// bytes, or the units of UTF-16 or UTF-32 (see lineend/text_encoding.h).
// Units are never decoded further: CR (0x0D) and LF (0x0A) are the only
// values with a meaning; every other unit is copied. A line break is a CR LF
// pair, a CR not followed by LF, or an LF not preceded by CR; each comes out
// as CR LF. In UTF-16 and UTF-32 a trailing partial unit is copied as it is.
namespace lineend {

using byte_buffer = std::vector<std::uint8_t>;
using byte_view = std::span<const std::uint8_t>;

inline constexpr std::uint8_t k_cr = 0x0D;
inline constexpr std::uint8_t k_lf = 0x0A;

struct crlf_scan {
  // True when every CR is followed by LF and every LF preceded by CR, that
  // is when the conversion would return the bytes unchanged.
  bool is_clean;
  // Length of the converted bytes: the input's plus one unit per lone CR or
  // LF.
  std::size_t converted_size;
};

// Examines `data` without allocating or writing anything.
crlf_scan scan_crlf(byte_view data, text_encoding encoding = text_encoding::bytes);

// A check that sees its input one chunk after another, in order: the counts
// so far and whether the last unit seen was CR, for a pair cut between two
// chunks. Start from a value-initialised state.
struct crlf_scan_state {
  std::uint64_t size = 0;    // bytes seen
  std::uint64_t breaks = 0;  // CR and LF units seen
  std::uint64_t pairs = 0;   // CR LF pairs seen, a pair cut between chunks included
  bool ends_in_cr = false;
};

// Adds `chunk`, the input's next bytes, to `state`. In UTF-16 and UTF-32 a
// chunk holds whole units, but for a partial unit at the input's end.
void scan_crlf_chunk(crlf_scan_state& state, byte_view chunk,
                     text_encoding encoding = text_encoding::bytes);

// The check of all the chunks added to `state`, as scan_crlf would give it
// for their concatenation.
crlf_scan scan_result(const crlf_scan_state& state, text_encoding encoding = text_encoding::bytes);

// Returns `data` with every line break made CR LF; `data` is not changed.
byte_buffer to_crlf_bytes(byte_view data, text_encoding encoding = text_encoding::bytes);

// Converts in place: the first `content_size` bytes of `buffer` are the
// input, and `buffer.size()` must be their `scan_crlf(..., encoding)
// .converted_size`;
// whatever the bytes after the input hold is ignored. The conversion expands
// from the end, so only this one buffer is held.
void expand_to_crlf(std::span<std::uint8_t> buffer, std::size_t content_size,
                    text_encoding encoding = text_encoding::bytes);

// One step of a conversion that runs from the end of an input towards its
// start, a chunk at a time, each converted on its own. `chunk` is the input
// from some offset, a unit boundary, up to where the previous step began (or
// up to the input's end), and `start` says whether that offset is 0. A leading LF of a chunk that
// does not start the input is held back for the next step, since it may end a CR LF pair: so no
// pair is ever cut, and no step needs to know the units around its chunk. The rest is converted to
// `out`, which must have room for twice the chunk's size.
enum class chunk_start { input_start, inside_input };
struct converted_chunk {
  std::size_t held_back;  // leading bytes left for the next step: none or one unit
  std::size_t size;       // of the conversion written to `out`
};
converted_chunk convert_chunk(byte_view chunk, chunk_start start, std::span<std::uint8_t> out,
                              text_encoding encoding = text_encoding::bytes);

}  // namespace lineend
