#include "lineend/crlf.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/lineend/crlf_reference.h"

namespace lineend {
namespace {

byte_buffer bytes(std::string_view s) { return byte_buffer(s.begin(), s.end()); }

using testing_reference::three_pass_reference;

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
  ASSERT_EQ(converted, expected);

  const crlf_scan scan = scan_crlf(in);
  EXPECT_EQ(scan.converted_size, expected.size());
  EXPECT_EQ(scan.is_clean, expected == in);
  EXPECT_EQ(scan.is_clean, every_cr_before_lf_and_every_lf_after_cr(in));

  byte_buffer in_place = in;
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
      b = is_break ? (rng() % 2 ? k_cr : k_lf) : static_cast<std::uint8_t>(rng());
    }
    SCOPED_TRACE("round " + std::to_string(round));
    expect_public_functions_agree(in);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace lineend
