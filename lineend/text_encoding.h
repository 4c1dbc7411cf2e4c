// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// The encodings whose line breaks are converted in their own code units.
// Everything else is taken as single bytes.
namespace lineend {

enum class text_encoding {
  // Any encoding that writes CR and LF as the single bytes 0x0D and 0x0A.
  bytes,
  utf16le,
  utf16be,
  utf32le,
  utf32be,
};

// The encoding named by a byte order mark at the start of `start`:
// FF FE 00 00 is UTF-32LE (before UTF-16LE, which it also begins like),
// 00 00 FE FF UTF-32BE, FF FE UTF-16LE, FE FF UTF-16BE. Anything else, a
// UTF-8 mark included, is bytes.
text_encoding detect_encoding(std::span<const std::uint8_t> start);

// Bytes per code unit: 1, 2 or 4.
std::size_t unit_size(text_encoding encoding);

}  // namespace lineend
