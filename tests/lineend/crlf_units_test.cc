// SPDX-License-Identifier: MIT
// The conversion in the code units of UTF-16 and UTF-32, through the public
// functions, against the three replacements made on decoded units.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lineend/crlf.h"
#include "tests/lineend/crlf_reference.h"

namespace lineend {
namespace {

using testing_reference::encode_units;
using testing_reference::three_pass_unit_reference;

struct encoding_info {
  text_encoding encoding;
  const char* name;
  std::uint32_t mark;
};

constexpr encoding_info k_encodings[] = {
    {text_encoding::utf16le, "UTF-16LE", 0xFEFF},
    {text_encoding::utf16be, "UTF-16BE", 0xFEFF},
    {text_encoding::utf32le, "UTF-32LE", 0xFEFF},
    {text_encoding::utf32be, "UTF-32BE", 0xFEFF},
};

// The mark followed by `units`, then the bytes of `partial`.
byte_buffer encoded(const encoding_info& e, const std::vector<std::uint32_t>& units,
                    const byte_buffer& partial = {}) {
  byte_buffer out;
  encode_units({e.mark}, e.encoding, out);
  encode_units(units, e.encoding, out);
  out.insert(out.end(), partial.begin(), partial.end());
  return out;
}

std::vector<std::uint32_t> units_of(std::string_view s) { return {s.begin(), s.end()}; }

// Checks scan, to_crlf_bytes and the in-place expansion on `in` against the
// reference; the in-place buffer holds stale bytes past the content, as one
// reused from a longer file does.
void expect_agrees_with_reference(const byte_buffer& in, text_encoding encoding) {
  const byte_buffer expected = three_pass_unit_reference(in, encoding);
  const crlf_scan scan = scan_crlf(in, encoding);
  ASSERT_EQ(scan.converted_size, expected.size());
  EXPECT_EQ(scan.is_clean, expected == in);
  EXPECT_EQ(to_crlf_bytes(in, encoding), expected);

  byte_buffer in_place(expected.size(), 0x0A);
  std::copy(in.begin(), in.end(), in_place.begin());
  expand_to_crlf(in_place, in.size(), encoding);
  EXPECT_EQ(in_place, expected);
  EXPECT_TRUE(scan_crlf(expected, encoding).is_clean) << "not idempotent";
}

TEST(ToCrlfUnits, LineBreaksInEachEncoding) {
  struct row {
    std::vector<std::uint32_t> in;
    std::vector<std::uint32_t> out;
  };
  const row rows[] = {
      {{}, {}},
      {units_of("a\nb"), units_of("a\r\nb")},
      {units_of("a\rb"), units_of("a\r\nb")},
      {units_of("a\r\nb\r\n"), units_of("a\r\nb\r\n")},
      {units_of("\r\r\n"), units_of("\r\n\r\n")},
      {units_of("\n\r"), units_of("\r\n\r\n")},
      {units_of("\r\n\n"), units_of("\r\n\r\n")},
      {units_of("end\r"), units_of("end\r\n")},
      {units_of("\n"), units_of("\r\n")},
      // Units that hold a CR or LF byte but are neither CR nor LF.
      {{'a', 0x0A0D, 0x0D0A, 0x0D00, 0x0A00, 'b'}, {'a', 0x0A0D, 0x0D0A, 0x0D00, 0x0A00, 'b'}},
      {{0x0D0A, '\n', 0x0A0D}, {0x0D0A, '\r', '\n', 0x0A0D}},
      {{0xD83D, 0xDE00, '\r', 0xFFFF}, {0xD83D, 0xDE00, '\r', '\n', 0xFFFF}},
  };
  for (const encoding_info& e : k_encodings) {
    for (const row& r : rows) {
      const byte_buffer in = encoded(e, r.in);
      SCOPED_TRACE(std::string(e.name) + " " + testing::PrintToString(in));
      EXPECT_EQ(to_crlf_bytes(in, e.encoding), encoded(e, r.out));
      expect_agrees_with_reference(in, e.encoding);
    }
  }
}

TEST(ToCrlfUnits, WideUnitsWhoseBytesLookLikeOtherBreaks) {
  // In UTF-32 the bytes of these units read as CR or LF in the other byte
  // order, or in UTF-16.
  const std::vector<std::uint32_t> units = {'a',        0x0D000000, 0x0A000000, 0x000D0000,
                                            0x000A0000, 0x0D0A0D0A, 'b'};
  for (const encoding_info& e : {k_encodings[2], k_encodings[3]}) {
    SCOPED_TRACE(e.name);
    const byte_buffer in = encoded(e, units);
    EXPECT_EQ(to_crlf_bytes(in, e.encoding), in);
    EXPECT_TRUE(scan_crlf(in, e.encoding).is_clean);
  }
}

TEST(ToCrlfUnits, TrailingPartialUnitIsCopiedAndIsNoBreak) {
  struct row {
    std::vector<std::uint32_t> in;
    byte_buffer partial;
    std::vector<std::uint32_t> out;
  };
  const row rows[] = {
      {units_of("a\r\n"), {0x0A}, units_of("a\r\n")},
      {units_of("a\n"), {0x0D}, units_of("a\r\n")},
      // The CR has no LF unit after it: the partial unit is not one.
      {units_of("a\r"), {0x0A}, units_of("a\r\n")},
      {units_of("a\r"), {0x0A, 0x00, 0x00}, units_of("a\r\n")},
      {units_of("a\r"), {0x00, 0x0A, 0x00}, units_of("a\r\n")},
      {{}, {0x0D}, {}},
  };
  for (const encoding_info& e : k_encodings) {
    for (const row& r : rows) {
      if (r.partial.size() >= unit_size(e.encoding)) continue;
      const byte_buffer in = encoded(e, r.in, r.partial);
      SCOPED_TRACE(std::string(e.name) + " " + testing::PrintToString(in));
      EXPECT_EQ(to_crlf_bytes(in, e.encoding), encoded(e, r.out, r.partial));
      expect_agrees_with_reference(in, e.encoding);
    }
  }
}

TEST(ToCrlfUnits, AgreesWithReferenceOnEveryShortBuffer) {
  for (const encoding_info& e : k_encodings) {
    SCOPED_TRACE(e.name);
    testing_reference::for_each_short_buffer([&e](const byte_buffer& pattern) {
      // Each byte of the pattern picks a unit; a unit's worth of the
      // pattern's length, cut short, trails it.
      byte_buffer in;
      encode_units({pattern.begin(), pattern.end()}, e.encoding, in);
      in.resize(in.size() + pattern.size() % unit_size(e.encoding), 0x0A);
      SCOPED_TRACE(testing::PrintToString(in));
      expect_agrees_with_reference(in, e.encoding);
      return !HasFatalFailure();
    });
  }
}

// Long buffers of units that stress the word-at-a-time skips: runs without
// breaks of every length, break units beside look-alikes, and partial tails.
TEST(ToCrlfUnits, AgreesWithReferenceOnRandomBuffers) {
  std::mt19937 rng(20261217);
  const std::uint32_t look_alikes[] = {0x0A0D, 0x0D0A, 0x0D00, 0x0A00, 0x0D0D0000, 0x0A0A0A0A};
  for (const encoding_info& e : k_encodings) {
    for (int round = 0; round < 60; ++round) {
      const int break_per_mille = (round * 37) % 1001;
      std::vector<std::uint32_t> units(rng() % 3000);
      for (std::uint32_t& u : units) {
        const int pick = static_cast<int>(rng() % 1000);
        if (pick < break_per_mille)
          u = rng() % 2 ? k_cr : k_lf;
        else if (pick < break_per_mille + 20)
          u = look_alikes[rng() % std::size(look_alikes)];
        else
          u = static_cast<std::uint32_t>(rng());
      }
      byte_buffer in;
      encode_units(units, e.encoding, in);
      for (std::size_t k = rng() % unit_size(e.encoding); k > 0; --k)
        in.push_back(rng() % 2 ? k_cr : k_lf);
      SCOPED_TRACE(std::string(e.name) + " round " + std::to_string(round));
      expect_agrees_with_reference(in, e.encoding);
      if (HasFatalFailure()) return;
    }
  }
}

TEST(ToCrlfUnits, LargeBufferWithFewBreaks) {
  std::vector<std::uint32_t> units(std::size_t{1} << 20, 'x');
  for (std::size_t i = 1; i < units.size(); i += 40009) units[i] = i % 2 ? k_lf : k_cr;
  units.back() = k_cr;
  for (const encoding_info& e : k_encodings) {
    SCOPED_TRACE(e.name);
    expect_agrees_with_reference(encoded(e, units, {0x0D}), e.encoding);
  }
}

}  // namespace
}  // namespace lineend
