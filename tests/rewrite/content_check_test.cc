// SPDX-License-Identifier: MIT
#include "rewrite/content_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace rewrite {
namespace {

using namespace std::string_literals;

// A file that gives at most `piece` bytes per read, counting what it gave.
class piece_reader final : public platform::file_reader {
 public:
  piece_reader(std::string_view content, std::size_t piece) : m_content(content), m_piece(piece) {}

  std::error_code state(platform::file_state& out) override {
    out = {};
    return {};
  }
  std::error_code read(std::span<std::uint8_t> out, std::size_t& read) override {
    asked.push_back(out.size());
    read = std::min({out.size(), m_piece, m_content.size() - m_given});
    std::copy_n(m_content.begin() + static_cast<std::ptrdiff_t>(m_given), read, out.begin());
    m_given += read;
    return {};
  }
  std::size_t given() const { return m_given; }

  std::vector<std::size_t> asked;  // the size of each read

 private:
  std::string_view m_content;
  std::size_t m_piece;
  std::size_t m_given = 0;
};

struct checked {
  bool is_clean;
  std::size_t given;
};

checked check(std::string_view content, std::size_t piece, check_extent extent) {
  piece_reader reader(content, piece);
  std::array<std::uint8_t, 8> input;
  std::optional<content_check> result;
  EXPECT_FALSE(check_content(
      reader, input, [] { return false; }, result, extent));
  EXPECT_TRUE(result.has_value());
  return {result && result->scan.is_clean, reader.given()};
}

// Where the first lone break of `s`, in bytes, is known for certain: past
// a lone LF, or past the unit after a lone CR; the size when clean.
std::size_t known_dirty_at(const std::string& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) return i + 1;
    if (s[i] == '\r' && (i + 1 == s.size() || s[i + 1] != '\n')) return std::min(i + 2, s.size());
  }
  return s.size();
}

// What a check that stops at the first lone break found must be what the
// whole check finds, and it must have read no further than the read that
// showed that break (the encoding is known once four bytes are in) or, in
// a file of bytes, than its first k_binary_probe bytes, where a NUL would
// make it binary, unless a read came back short before. Read
// in pieces of every size, on every buffer of up to 9 bytes over {a, CR,
// LF}: longer than the check's 8-byte input, so that it also reads past
// the input's end.
TEST(ContentCheck, StopsAtTheFirstLoneBreakWithTheWholeCheckVerdict) {
  std::string mismatches;
  std::vector<std::string> buffers = {""};
  for (std::size_t length = 1; length <= 9; ++length) {
    std::vector<std::string> longer;
    for (const std::string& b : buffers)
      if (b.size() == length - 1)
        for (const char c : {'a', '\r', '\n'}) longer.push_back(b + c);
    buffers.insert(buffers.end(), longer.begin(), longer.end());
  }
  for (const std::string& s : buffers) {
    for (std::size_t piece = 1; piece <= 5; ++piece) {
      const checked whole = check(s, piece, check_extent::whole_file);
      const checked early = check(s, piece, check_extent::until_first_lone_break);
      const std::size_t bound =
          whole.is_clean
              ? s.size()
              : std::min(s.size(),
                         std::max<std::size_t>(known_dirty_at(s), k_binary_probe) + piece - 1);
      if (whole.given != s.size() || early.is_clean != whole.is_clean || early.given > bound ||
          (whole.is_clean && early.given != s.size()))
        mismatches += testing::PrintToString(s) + " in pieces of " + std::to_string(piece) +
                      ": read " + std::to_string(early.given) + "\n";
    }
  }
  EXPECT_EQ(mismatches, "");
}

// In UTF-16 a break is a unit: bytes 0D 0A across two units are none, and
// a unit cut between reads is not taken for a break.
TEST(ContentCheck, StopsAtTheFirstLoneBreakInItsEncodingsUnits) {
  struct row {
    std::string content;
    bool is_clean;
    std::size_t known_at;  // where the first lone unit is known
  };
  const row rows[] = {
      {"\xFF\xFE"
       "a\0\r\0\n\0b\0\n\0c\0d\0e\0f\0"s,
       false, 12},
      {"\xFF\xFE"
       "\r\0\n\0\r\0\n\0a\0b\0c\0"s,
       true, 16},
      {"\xFF\xFE"
       "a\r\nb\r\0\n\0c\0d\0e\0"s,
       true, 16},
      {"\xFF\xFE"
       "\r\0a\0b\0c\0d\0e\0"s,
       false, 6},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.content));
    for (std::size_t piece = 1; piece <= 5; ++piece) {
      SCOPED_TRACE(piece);
      const checked early = check(r.content, piece, check_extent::until_first_lone_break);
      EXPECT_EQ(early.is_clean, r.is_clean);
      if (r.is_clean)
        EXPECT_EQ(early.given, r.content.size());
      else
        EXPECT_LE(early.given, r.known_at + piece - 1);
      EXPECT_EQ(check(r.content, piece, check_extent::whole_file).is_clean, r.is_clean);
    }
  }
}

// After a file that needed converting, a check that stops at the first lone
// break reads first the bytes that tell a binary file, and a piece after a
// clean one; either way a pair or a lone break across the end of that
// first read is seen as in one read.
TEST(ContentCheck, ReadsTheBinaryProbeFirstAfterAFileThatNeededConverting) {
  constexpr std::size_t first = k_binary_probe;
  const std::string first_then_pair = std::string(first - 1, 'a') + "\r\n" + std::string(5000, 'b');
  const std::string first_then_lone = std::string(first - 1, 'a') + "\r" + std::string(5000, 'b');
  const std::string utf16_pair_across = "\xFF\xFE"s + std::string(first - 4, '\0') + "\r\0\n\0"s;
  const std::string lone_after_first = std::string(first, 'a') + "\n";
  struct row {
    const char* name;
    bool after_dirty;
    const std::string& content;
    bool is_clean;
    std::size_t first_read;
  };
  const row rows[] = {
      {"pair across the first read's end", true, first_then_pair, true, first},
      {"lone CR at the first read's end", true, first_then_lone, false, first},
      {"UTF-16 pair across the first read's end", true, utf16_pair_across, true, first},
      {"lone LF past the first read", true, lone_after_first, false, first},
      {"after a clean file", false, lone_after_first, false, 128 * 1024},
  };
  std::vector<std::uint8_t> input(1 << 20);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::optional<content_check> result;
    piece_reader before(r.after_dirty ? "a\n" : "a\r\n", 2);
    ASSERT_FALSE(check_content(
        before, input, [] { return false; }, result, check_extent::until_first_lone_break));
    piece_reader reader(r.content, r.content.size());
    ASSERT_FALSE(check_content(
        reader, input, [] { return false; }, result, check_extent::until_first_lone_break));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->scan.is_clean, r.is_clean);
    EXPECT_FALSE(result->is_binary);
    ASSERT_FALSE(reader.asked.empty());
    EXPECT_EQ(reader.asked.front(), r.first_read);
    if (r.is_clean) {
      EXPECT_EQ(reader.given(), r.content.size());
    }
  }
}

// A file of bytes with a lone break at its start is read as far as it
// takes to know it is not binary: its first k_binary_probe bytes, or until
// a read comes back short where its length is not known.
TEST(ContentCheck, StopsEarlyOnlyOnceItKnowsTheFileIsNotBinary) {
  const std::string s = "a\n" + std::string(20000, 'b');
  std::vector<std::uint8_t> input(1 << 20);
  std::optional<content_check> result;
  piece_reader full(s, 1000);
  std::array<std::uint8_t, 1000> small_input;
  ASSERT_FALSE(check_content(
      full, small_input, [] { return false; }, result, check_extent::until_first_lone_break,
      s.size()));
  EXPECT_EQ(full.given(), 8000u);
  EXPECT_FALSE(result->is_binary);
  EXPECT_FALSE(result->reached_end);
  piece_reader short_read(s, 3000);
  ASSERT_FALSE(check_content(
      short_read, input, [] { return false; }, result, check_extent::until_first_lone_break));
  EXPECT_EQ(short_read.given(), 3000u);
  piece_reader known(s, 3000);
  ASSERT_FALSE(check_content(
      known, input, [] { return false; }, result, check_extent::until_first_lone_break, s.size()));
  EXPECT_EQ(known.given(), 9000u);
}

// A NUL among the first 8,000 bytes makes a file binary, whatever pieces
// they come in and however far the check goes, unless a UTF-16 or UTF-32
// byte order mark begins it; a check that stops early reads that far first
// where it knows the file's length, or until a read comes back short.
TEST(ContentCheck, KnowsABinaryFileByANulAmongItsFirstBytes) {
  const auto with_nul_at = [](std::size_t at) {
    std::string s(9000, 'a');
    s[1] = '\n';
    s[at] = '\0';
    return s;
  };
  struct row {
    const char* name;
    std::string content;
    bool is_binary;
  };
  const row rows[] = {
      {"NUL at the 8,000th byte", with_nul_at(7999), true},
      {"NUL just past it", with_nul_at(8000), false},
      {"NUL first", with_nul_at(0), true},
      {"short file", "a\n\0"s, true},
      {"UTF-16 without a mark", "a\0\n\0"s, true},
      {"UTF-16LE with its mark",
       "\xFF\xFE"
       "a\0\n\0"s,
       false},
      {"UTF-16BE with its mark",
       "\xFE\xFF"
       "\0a\0\n"s,
       false},
      {"UTF-32LE with its mark",
       "\xFF\xFE\0\0"
       "a\0\0\0"s,
       false},
      {"UTF-8 with its mark",
       "\xEF\xBB\xBF"
       "a\0"s,
       true},
      {"no NUL", std::string(9000, '\n'), false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    for (const std::size_t input_size : {std::size_t{8}, std::size_t{1} << 20}) {
      for (const check_extent extent :
           {check_extent::whole_file, check_extent::until_first_lone_break}) {
        piece_reader reader(r.content, 700);
        std::vector<std::uint8_t> input(input_size);
        std::optional<content_check> result;
        ASSERT_FALSE(check_content(
            reader, input, [] { return false; }, result, extent, r.content.size()));
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->is_binary, r.is_binary) << input_size;
      }
    }
    const auto bytes =
        std::span(reinterpret_cast<const std::uint8_t*>(r.content.data()), r.content.size());
    EXPECT_EQ(looks_binary(bytes, lineend::detect_encoding(bytes)), r.is_binary);
  }
}

// The file's length known before the read spares the read that would find
// the end, but only where a read comes back short exactly there: a file
// grown or shrunk since, or a read that fills what it asked, is read on to
// the read that finds the end.
TEST(ContentCheck, KnownLengthSparesTheReadThatFindsTheEnd) {
  struct row {
    const char* name;
    std::string content;
    std::size_t piece;  // the most a read gives
    std::uint64_t known_length;
    std::size_t reads;
  };
  const row rows[] = {
      {"in one read", "abc\r\nd", 100, 6, 1},       {"in reads of a byte", "abc\r\nd", 1, 6, 6},
      {"grown since", "abc\r\nd", 100, 4, 2},       {"shrunk since", "abc\r\nd", 100, 9, 2},
      {"filling the input", "abcdefgh", 100, 8, 2}, {"empty", "", 100, 0, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    piece_reader reader(r.content, r.piece);
    std::array<std::uint8_t, 8> input;
    std::optional<content_check> result;
    ASSERT_FALSE(check_content(
        reader, input, [] { return false; }, result, check_extent::whole_file, r.known_length));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(reader.asked.size(), r.reads);
    EXPECT_EQ(result->size, r.content.size());
    EXPECT_TRUE(result->reached_end);
  }
}

}  // namespace
}  // namespace rewrite
