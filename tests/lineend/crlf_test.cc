// SPDX-License-Identifier: MIT
#include "lineend/crlf.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/lineend/crlf_reference.h"

namespace lineend {
namespace {

// Checks the CRLF conversion and its scan against the slow three-pass reference, on hand-picked
// rows, exhaustive short buffers and random buffers from fixed seeds, so that a failing round can
// be repeated. Whole buffers go through expect_public_functions_agree, which compares converting,
// scanning and expanding in place. The chunked tests rebuild the output from its end with
// convert_backward and scan the input in parts with scan_in_pieces; both must give what one pass
// over the whole buffer gives.
byte_buffer bytes(std::string_view s) { return byte_buffer(s.begin(), s.end()); }

using testing_reference::three_pass_reference;

// Both directions are needed: "\r\r\n" fails at index 0, where the next byte is another CR, and a
// lone "\n" fails for want of a CR before it. The position tests come first so that no neighbour
// is read outside the buffer. An empty buffer passes.
bool every_cr_before_lf_and_every_lf_after_cr(const byte_buffer& b) {
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (b[i] == k_cr && (i + 1 == b.size() || b[i + 1] != k_lf)) return false;
    if (b[i] == k_lf && (i == 0 || b[i - 1] != k_cr)) return false;
  }
  return true;
}

// Checks the public functions on `in` against the reference and against the
// properties the pass relies on. crlf_forms_test.cc does the same for each
// implementation behind them.
void expect_public_functions_agree(const byte_buffer& in) {
  const byte_buffer expected = three_pass_reference(in);
  const byte_buffer converted = to_crlf_bytes(in);
  // A mismatch returns from this helper only; a caller that wants to stop has to ask
  // HasFatalFailure().
  ASSERT_EQ(converted, expected);

  const crlf_scan scan = scan_crlf(in);
  EXPECT_EQ(scan.converted_size, expected.size());
  EXPECT_EQ(scan.is_clean, expected == in);
  EXPECT_EQ(scan.is_clean, every_cr_before_lf_and_every_lf_after_cr(in));

  byte_buffer in_place = in;
  // The buffer must have its final size before the expansion, with the content at its front and
  // the old length passed separately: "a\nb" is grown from 3 bytes to 4 and expanded with 3.
  in_place.resize(scan.converted_size);
  expand_to_crlf(in_place, in.size());
  EXPECT_EQ(in_place, expected);

  EXPECT_EQ(to_crlf_bytes(converted), converted) << "not idempotent";
  EXPECT_TRUE(scan_crlf(converted).is_clean);
}

TEST(ToCrlfBytes, EdgeCases) {
  struct row {
    std::string_view in;
    std::string_view out;
  };
  // Rows that hold a NUL give their length, since a string_view made from the bare literal would
  // end at the first NUL.
  const row rows[] = {
      {"", ""},
      {"a\nb", "a\r\nb"},
      {"a\rb", "a\r\nb"},
      {"a\r\nb", "a\r\nb"},
      {"\r\r\n", "\r\n\r\n"},
      {"\n\r", "\r\n\r\n"},
      {"\r\n\n", "\r\n\r\n"},
      {"end\r", "end\r\n"},
      {"\n", "\r\n"},
      {"\r", "\r\n"},
      {"no breaks at all", "no breaks at all"},
      {std::string_view("\0\x80\xff\f\t", 5), std::string_view("\0\x80\xff\f\t", 5)},
      // UTF-16LE "a\n" without a mark is bytes: the 0x0A half of a code unit
      // is a line break like any other.
      {std::string_view("a\0\n\0", 4), std::string_view("a\0\r\n\0", 5)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(std::string(r.in)));
    EXPECT_EQ(to_crlf_bytes(bytes(r.in)), bytes(r.out));
    expect_public_functions_agree(bytes(r.in));
  }
}

TEST(ToCrlfBytes, AgreesWithReferenceOnEveryShortBuffer) {
  // Lengths 0 to 8 over three symbols make 9841 buffers; returning false after a fatal failure
  // keeps one fault from being reported thousands of times.
  testing_reference::for_each_short_buffer([](const byte_buffer& in) {
    SCOPED_TRACE(testing::PrintToString(std::string(in.begin(), in.end())));
    expect_public_functions_agree(in);
    return !HasFatalFailure();
  });
}

TEST(ToCrlfBytes, AgreesWithReferenceOnRandomBuffers) {
  std::mt19937 rng(20261216);
  for (int round = 0; round < 300; ++round) {
    // Vary how dense the line breaks are, from none to nothing else.
    const int break_per_mille = (round * 37) % 1001;
    byte_buffer in(rng() % 5000);
    for (std::uint8_t& b : in) {
      const bool is_break = static_cast<int>(rng() % 1000) < break_per_mille;
      // The other bytes are arbitrary, so some of them can be CR or LF too, even in round 0.
      b = is_break ? (rng() % 2 ? k_cr : k_lf) : static_cast<std::uint8_t>(rng());
    }
    SCOPED_TRACE("round " + std::to_string(round));
    expect_public_functions_agree(in);
    if (HasFatalFailure()) return;
  }
}

// The conversion done the way a file larger than its buffer is converted:
// chunks of at most `chunk` bytes from the end towards the start, each
// converted on its own.
// Chunks start at unit boundaries.
byte_buffer convert_backward(const byte_buffer& in, std::size_t chunk,
                             text_encoding encoding = text_encoding::bytes) {
  const std::size_t unit = unit_size(encoding);
  byte_buffer out(scan_crlf(in, encoding).converted_size);
  // A chunk of nothing but lone breaks doubles in size, hence twice the chunk.
  byte_buffer converted(2 * chunk);
  std::size_t end = in.size();
  std::size_t out_end = out.size();
  while (end > 0) {
    // The start is rounded up, not down, so that the chunk never exceeds its limit: with 4-byte
    // units, end 20 and chunk 9, 11 becomes 12 and 8 bytes are taken, where rounding down to 8
    // would take 12.
    const std::size_t start = end > chunk ? (end - chunk + unit - 1) / unit * unit : 0;
    const converted_chunk step = convert_chunk(
        byte_view(in).subspan(start, end - start),
        start == 0 ? chunk_start::input_start : chunk_start::inside_input, converted, encoding);
    EXPECT_LE(step.size, out_end);
    // EXPECT_LE does not stop the function, and the subtraction below would wrap around and put
    // the copy outside the output.
    if (step.size > out_end) return {};
    out_end -= step.size;
    std::copy_n(converted.begin(), step.size, out.begin() + static_cast<std::ptrdiff_t>(out_end));
    // The first held_back bytes of this chunk become the end of the next one, where they are
    // converted together with what precedes them. The loop advances only while less than the whole
    // chunk is held back, so callers pass room for at least two units.
    end = start + step.held_back;
  }
  EXPECT_EQ(out_end, 0u) << "the chunks did not fill the output exactly";
  return out;
}

// The cuts must ascend, stay within the input and fall on unit boundaries. What one piece must
// tell the next travels in `state`: "a\r\nb" cut at 2 is scanned as "a\r" and "\nb", and is clean
// only if the CR is remembered.
crlf_scan scan_in_pieces(const byte_buffer& in, std::initializer_list<std::size_t> cuts,
                         text_encoding encoding = text_encoding::bytes) {
  crlf_scan_state state;
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    scan_crlf_chunk(state, byte_view(in).subspan(from, cut - from), encoding);
    from = cut;
  }
  scan_crlf_chunk(state, byte_view(in).subspan(from), encoding);
  return scan_result(state, encoding);
}

TEST(ChunkedConversion, BreaksAtChunkBoundaries) {
  // Chunks of 4 bytes: boundaries fall 4, 8, ... bytes before the end.
  struct row {
    const char* what;
    std::string_view in;
  };
  // In the first row, 7 bytes long, the first chunk starts at offset 3, on the LF, while its CR
  // lies outside the chunk at offset 2.
  const row rows[] = {
      {"a pair cut by the boundary", "ab\r\ncde"},
      {"a lone CR at a chunk's end", "abc\rdefg"},
      {"a lone LF at a chunk's start", "abcd\nefg"},
      {"a lone LF at a chunk's end", "abc\ndefg"},
      {"a lone CR at a chunk's start", "abcd\refg"},
      {"lone breaks in the first and last byte", "\nabcdefghij\r"},
      {"LFs across a boundary", "ab\n\n\n\nef"},
      {"CRs across a boundary", "ab\r\r\r\ref"},
      {"pairs across boundaries", "\r\n\r\n\r\n\r\n\r\n"},
      {"LF CR across a boundary", "abc\n\rdef"},
      {"exactly one chunk", "a\nb\r"},
      {"one byte less than a chunk", "a\nb"},
      {"one byte more than a chunk", "a\nb\rc"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const byte_buffer in = bytes(r.in);
    EXPECT_EQ(convert_backward(in, 4), three_pass_reference(in));
  }
}

TEST(ChunkedConversion, AgreesWithReferenceOnEveryShortBuffer) {
  testing_reference::for_each_short_buffer([](const byte_buffer& in) {
    SCOPED_TRACE(testing::PrintToString(std::string(in.begin(), in.end())));
    const byte_buffer expected = three_pass_reference(in);
    for (const std::size_t chunk : {2, 3, 4}) EXPECT_EQ(convert_backward(in, chunk), expected);
    const crlf_scan whole = scan_crlf(in);
    // Cuts at 0 and at the full size make an empty piece, which must leave the result unchanged.
    for (std::size_t cut = 0; cut <= in.size(); ++cut) {
      const crlf_scan pieces = scan_in_pieces(in, {cut});
      EXPECT_EQ(pieces.converted_size, whole.converted_size) << "cut at " << cut;
      EXPECT_EQ(pieces.is_clean, whole.is_clean) << "cut at " << cut;
    }
    // The checks above are all non-fatal, so HasFatalFailure() would not end the enumeration here.
    return !HasFailure();
  });
}

TEST(ChunkedConversion, AgreesWithReferenceOnRandomFilesOfManyChunks) {
  std::mt19937 rng(20261217);
  for (int round = 0; round < 200; ++round) {
    const int break_per_mille = (round * 53) % 1001;
    byte_buffer in(rng() % 20000);
    for (std::uint8_t& b : in) {
      const bool is_break = static_cast<int>(rng() % 1000) < break_per_mille;
      // Only letters fill the gaps, so round 0 holds no break at all and must scan as clean.
      b = is_break ? (rng() % 2 ? k_cr : k_lf) : 'a' + rng() % 26;
    }
    const std::size_t chunk = 2 + rng() % 3000;
    SCOPED_TRACE("round " + std::to_string(round) + ", chunk " + std::to_string(chunk));
    const byte_buffer expected = three_pass_reference(in);
    ASSERT_EQ(convert_backward(in, chunk), expected);
    const std::size_t a = rng() % (in.size() + 1);
    // Gives a <= b <= size. The added 1 lets a cut fall at the very end and avoids a modulo by
    // zero when nothing is left after `a`.
    const std::size_t b = a + rng() % (in.size() - a + 1);
    const crlf_scan pieces = scan_in_pieces(in, {a, b});
    EXPECT_EQ(pieces.converted_size, expected.size());
    EXPECT_EQ(pieces.is_clean, expected == in);
  }
}

TEST(ChunkedConversion, CodeUnitsAgreeWithReference) {
  std::mt19937 rng(20261222);
  for (const text_encoding encoding : {text_encoding::utf16le, text_encoding::utf16be,
                                       text_encoding::utf32le, text_encoding::utf32be}) {
    const std::size_t unit = unit_size(encoding);
    for (int round = 0; round < 100; ++round) {
      // Units of CR, LF, a letter, and values whose bytes hold 0x0D or 0x0A
      // without being a break; sometimes a partial unit at the end.
      const std::uint32_t values[] = {k_cr, k_lf, 'a', 0x0D0A, 0x0A0D, 0x0D00};
      std::vector<std::uint32_t> units(rng() % 300);
      // Odd rounds draw from all six values; even rounds keep to CR, LF and the letter, which
      // makes adjacent breaks more frequent.
      for (std::uint32_t& u : units) u = values[rng() % (round % 2 ? 6 : 3)];
      byte_buffer in;
      testing_reference::encode_units(units, encoding, in);
      // Adds at most unit - 1 bytes, so the tail never completes a unit and its LF bytes must be
      // copied, not converted.
      for (std::size_t i = rng() % unit; i > 0; --i) in.push_back(k_lf);
      const std::size_t chunk = 2 * unit + rng() % 40;
      SCOPED_TRACE("unit " + std::to_string(unit) + ", round " + std::to_string(round) +
                   ", chunk " + std::to_string(chunk));
      const byte_buffer expected = testing_reference::three_pass_unit_reference(in, encoding);
      ASSERT_EQ(convert_backward(in, chunk, encoding), expected);
      // The product is taken last, so cuts land on whole units: with 11 bytes and 4-byte units,
      // `a` is 0, 4 or 8, and the partial tail stays in the last piece.
      const std::size_t a = rng() % (in.size() / unit + 1) * unit;
      const std::size_t b = a + rng() % ((in.size() - a) / unit + 1) * unit;
      const crlf_scan pieces = scan_in_pieces(in, {a, b}, encoding);
      EXPECT_EQ(pieces.converted_size, expected.size());
      EXPECT_EQ(pieces.is_clean, expected == in);
    }
  }
}

}  // namespace
}  // namespace lineend
