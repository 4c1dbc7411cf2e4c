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

// Returns `data` with every line break made CR LF; `data` is not changed.
byte_buffer to_crlf_bytes(byte_view data, text_encoding encoding = text_encoding::bytes);

// Converts in place: the first `content_size` bytes of `buffer` are the
// input, and `buffer.size()` must be their `scan_crlf(..., encoding)
// .converted_size`;
// whatever the bytes after the input hold is ignored. The conversion expands
// from the end, so only this one buffer is held.
void expand_to_crlf(std::span<std::uint8_t> buffer, std::size_t content_size,
                    text_encoding encoding = text_encoding::bytes);

}  // namespace lineend
