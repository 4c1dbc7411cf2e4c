// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lineend/crlf.h"
#include "lineend/text_encoding.h"

// The conversion for the UTF-16 and UTF-32 encodings, behind lineend/crlf.h.
// Code units are counted from the start of the buffer, so a byte order mark
// there is a unit like any other. CR and LF are the units 0x000D and 0x000A
// in the encoding's byte order; a trailing partial unit is never a break and
// is copied as it is.
namespace lineend::detail {

// Same contract as lineend::scan_crlf; `encoding` is not text_encoding::bytes.
crlf_scan scan_units(byte_view data, text_encoding encoding);

// Same contract as lineend::scan_crlf_chunk; `encoding` is not
// text_encoding::bytes.
void scan_units_chunk(crlf_scan_state& state, byte_view data, text_encoding encoding);

// Same contract as lineend::expand_to_crlf; `encoding` is not
// text_encoding::bytes.
void expand_units(std::span<std::uint8_t> buffer, std::size_t content_size, text_encoding encoding);

}  // namespace lineend::detail
