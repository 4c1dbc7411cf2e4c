// SPDX-License-Identifier: MIT
#include "lineend/text_encoding.h"

#include <gtest/gtest.h>

#include <string_view>

namespace lineend {
namespace {

// Checks that detect_encoding goes by a complete byte order mark at the very start and otherwise
// answers bytes. The UTF-32LE mark begins with the UTF-16LE one, so FF FE followed by a single
// zero byte is still UTF-16LE, and only a second zero makes it UTF-32LE.
TEST(DetectEncoding, ByteOrderMarksAndTheirLookAlikes) {
  struct row {
    std::string_view start;
    text_encoding expected;
  };
  using std::literals::operator""sv;
  // The sv suffix keeps the NUL bytes in the length. Some literals are split because a hex escape
  // takes in each hex digit that follows, so an "a" right after it would become part of it.
  const row rows[] = {
      {""sv, text_encoding::bytes},
      {"\xFF"sv, text_encoding::bytes},
      {"\xFF\xFE"sv, text_encoding::utf16le},
      {"\xFF\xFE\x00"sv, text_encoding::utf16le},
      {"\xFF\xFE\x00\x00"sv, text_encoding::utf32le},
      {"\xFF\xFE\x00\x00\x0A\x00"sv, text_encoding::utf32le},
      {"\xFF\xFE\x0A\x00"sv, text_encoding::utf16le},
      {"\x00\x00\xFE\xFF"sv, text_encoding::utf32be},
      {"\x00\x00\xFE"sv, text_encoding::bytes},
      {"\x00\xFE\xFF"sv, text_encoding::bytes},
      {"\xFE\xFF"sv, text_encoding::utf16be},
      {"\xFE\xFF\x00\x00"sv, text_encoding::utf16be},
      {"\xFE\xFE"sv, text_encoding::bytes},
      {"\xEF\xBB\xBF"
       "a\n"sv,
       text_encoding::bytes},
      // UTF-16 without a mark, both byte orders: bytes.
      {"a\x00\x0A\x00"sv, text_encoding::bytes},
      {"\x00"
       "a\x00\x0A"sv,
       text_encoding::bytes},
      // A mark that is not at the start.
      {"a\xFF\xFE"sv, text_encoding::bytes},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(std::string(r.start)));
    const auto* p = reinterpret_cast<const std::uint8_t*>(r.start.data());
    EXPECT_EQ(detect_encoding({p, r.start.size()}), r.expected);
  }
}

}  // namespace
}  // namespace lineend
