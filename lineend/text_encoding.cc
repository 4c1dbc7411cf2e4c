// SPDX-License-Identifier: MIT
#include "lineend/text_encoding.h"

#include <algorithm>
#include <array>

namespace lineend {
namespace {

// Only the first `size` bytes count; a two-byte mark leaves the rest of the array zero, and
// detect_encoding never compares those.
struct byte_order_mark {
  std::array<std::uint8_t, 4> bytes;
  std::size_t size;
  text_encoding encoding;
};

// Longest first where one mark begins another.
constexpr byte_order_mark k_marks[] = {
    {{0xFF, 0xFE, 0x00, 0x00}, 4, text_encoding::utf32le},
    {{0x00, 0x00, 0xFE, 0xFF}, 4, text_encoding::utf32be},
    {{0xFF, 0xFE}, 2, text_encoding::utf16le},
    {{0xFE, 0xFF}, 2, text_encoding::utf16be},
};

}  // namespace

text_encoding detect_encoding(std::span<const std::uint8_t> start) {
  for (const byte_order_mark& mark : k_marks) {
    // The length is tested first so that std::equal never reads past `start`: a buffer of just FF
    // FE skips the four-byte marks and matches UTF-16LE.
    if (start.size() >= mark.size &&
        std::equal(mark.bytes.begin(), mark.bytes.begin() + mark.size, start.begin()))
      return mark.encoding;
  }
  return text_encoding::bytes;
}

std::size_t unit_size(text_encoding encoding) {
  switch (encoding) {
    case text_encoding::bytes: return 1;
    case text_encoding::utf16le:
    case text_encoding::utf16be: return 2;
    case text_encoding::utf32le:
    case text_encoding::utf32be: return 4;
  }
  // Reached only by a value that is no enumerator, which is then counted in single bytes.
  return 1;
}

}  // namespace lineend
