// SPDX-License-Identifier: MIT
#include "text/unicode.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;

// Text that contains a NUL needs the sv suffix in its row, because a view made from a plain
// literal ends at the first NUL.
struct case_row {
  std::string_view name;
  std::string_view input;
  std::string_view expected;
};

void expect_to_lower(std::initializer_list<case_row> rows) {
  for (const case_row& row : rows) {
    SCOPED_TRACE(row.name);
    // EXPECT, unlike ASSERT, lets the remaining rows run after a mismatch.
    EXPECT_EQ(text::to_lower(row.input), row.expected);
  }
}

void expect_trimmed(std::initializer_list<case_row> rows) {
  for (const case_row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(text::trim_white_space(row.input), row.expected);
  }
}

TEST(ToLower, AsciiAndLatin1) {
  // The neighbours row holds 0x40, 0x5B, 0x60 and 0x7B, the bytes just outside the two letter
  // ranges, where a range test off by one would show. The multiplication sign, U+00D7, lies
  // between capitals that move up by 32 and must itself stay put.
  expect_to_lower({
      {"empty", "", ""},
      {"suffix", ".TXT", ".txt"},
      {"mixed case", "MiXeD.Cc", "mixed.cc"},
      {"whole alphabet", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz"},
      {"neighbours of A-Z and a-z", "@[`{09", "@[`{09"},
      {"embedded NUL", "A\0B"sv, "a\0b"sv},
      {"accented capitals", ".ÉTÉ", ".été"},
      {"ends of the Latin-1 capital blocks", "ÀÖØÞ", "àöøþ"},
      {"multiplication sign inside the capitals", "×", "×"},
      {"Y with diaeresis maps outside Latin-1", "Ÿ", "ÿ"},
      {"sharp s has no lower-case form", "ß", "ß"},
  });
}

// Expected values are taken from the code charts, not from the tables.
TEST(ToLower, KnownMappingsFromTheStandard) {
  // Several rows change the length in bytes, so a result cannot be assumed to fit the input's
  // size: U+023A grows from two bytes to three, while U+212A shrinks from three to one. The Latin
  // Extended-A rows cover both parities, since capitals are even at U+0100 but odd at U+013F, with
  // the unpaired U+0138 between such runs.
  expect_to_lower({
      {"U+0130 becomes two code points", "\u0130", "i\u0307"},
      {"no Turkish rules", "\u0130STANBUL", "i\u0307stanbul"},
      {"dotless i is already lower case", "\u0131", "\u0131"},
      {"Latin Extended-A pairs on even code points", "\u0100\u0101", "\u0101\u0101"},
      {"Latin Extended-A pairs on odd code points", "\u013F\u0147", "\u0140\u0148"},
      {"kra between pair runs", "\u0138", "\u0138"},
      {"titlecase digraph", "\u01C5", "\u01C6"},
      {"grows from two to three bytes", "\u023A", "\u2C65"},
      {"ohm sign shrinks to two bytes", "\u2126", "\u03C9"},
      {"kelvin sign shrinks to one byte", "\u212A", "k"},
      {"angstrom sign", "\u212B", "\u00E5"},
      {"capital sharp s", "\u1E9E", "\u00DF"},
      {"Greek theta symbol", "\u03F4", "\u03B8"},
      {"Cyrillic", "\u0401\u041F\u042F", "\u0451\u043F\u044F"},
      {"Armenian", "\u0531", "\u0561"},
      {"Georgian Mtavruli", "\u1C90", "\u10D0"},
      {"Cherokee maps to a later block", "\u13A0", "\uAB70"},
      {"Cherokee small letters inside the block", "\u13F0", "\u13F8"},
      {"Roman numeral", "\u216B", "\u217B"},
      {"circled letter", "\u24B6", "\u24D0"},
      {"Deseret", "\U00010400", "\U00010428"},
      {"Adlam, the last cased block", "\U0001E900\U0001E921", "\U0001E922\U0001E943"},
      {"ligature with an upper-case expansion only", "\uFB01", "\uFB01"},
      {"uncased scripts and emoji", "\u6F22\u5B57\U0001F600", "\u6F22\u5B57\U0001F600"},
  });
}

TEST(ToLower, FinalSigma) {
  // A capital sigma becomes U+03C2 when a cased letter comes before it and none after it, skipping
  // case-ignorable characters both ways; otherwise it becomes U+03C3. In "ΑΣΣ" the first sigma is
  // followed by a cased letter and the second is not. A malformed byte ends the search: with \xFF
  // before the sigma no letter is found, giving U+03C3, and with \xFF after it the later letter
  // does not count, giving U+03C2.
  expect_to_lower({
      {"end of word", "ΟΔΟΣ", "οδο\u03C2"},
      {"alone", "Σ", "\u03C3"},
      {"start of word", "ΣΑ", "\u03C3α"},
      {"inside word", "ΟΣΟ", "ο\u03C3ο"},
      {"every word", "ΑΣ ΒΣ", "α\u03C2 β\u03C2"},
      {"double sigma", "ΑΣΣ", "α\u03C3\u03C2"},
      {"after Latin letter", "aΣ", "a\u03C2"},
      {"before digit", "ΑΣ1", "α\u03C21"},
      {"only case-ignorable before", ".Σ", ".\u03C3"},
      {"case-ignorable skipped before", "Α'Σ", "α'\u03C2"},
      {"case-ignorable skipped after", "ΑΣ'Α", "α\u03C3'α"},
      {"combining mark at the end", "ΑΣ\u0301", "α\u03C2\u0301"},
      {"combining mark then letter", "ΑΣ\u0301Α", "α\u03C3\u0301α"},
      {"four-byte letter before", "\U00010400Σ", "\U00010428\u03C2"},
      {"four-byte letter after", "ΑΣ\U00010400", "α\u03C3\U00010428"},
      // U+02B0 is both Cased and Case_Ignorable: it is the cased letter the
      // context asks for, not one to skip.
      {"Cased and Case_Ignorable before", "\u02B0Σ", "\u02B0\u03C2"},
      {"Cased and Case_Ignorable after", "ΑΣ\u02B0", "α\u03C3\u02B0"},
      {"invalid byte before", "Α\xFFΣ", "α\xFF\u03C3"},
      {"invalid byte after", "ΑΣ\xFFΑ", "α\u03C2\xFFα"},
      {"truncated lead byte before", "Α\xCEΣ", "α\xCE\u03C3"},
      {"stray continuation byte before", "Α\x80Σ", "α\x80\u03C3"},
  });
}

TEST(ToLower, InvalidUtf8PassesThrough) {
  // A lenient decoder would read C1 81 as 0x41, "A", and wrongly lower it. Nor may a truncated
  // sequence swallow what follows: in E2 82 C3 89 the first two bytes stay and C3 89 still becomes
  // C3 A9.
  expect_to_lower({
      {"lone FF", "\xFF", "\xFF"},
      {"stray continuation", "\x80\xBF", "\x80\xBF"},
      {"overlong slash", "\xC0\xAF", "\xC0\xAF"},
      {"two-byte overlong A", "\xC1\x81", "\xC1\x81"},
      {"three-byte overlong A", "\xE0\x81\x81", "\xE0\x81\x81"},
      {"four-byte overlong A", "\xF0\x80\x81\x81", "\xF0\x80\x81\x81"},
      {"three-byte overlong E acute", "\xE0\x83\x89", "\xE0\x83\x89"},
      {"high surrogate", "\xED\xA0\x80", "\xED\xA0\x80"},
      {"low surrogate", "\xED\xBF\xBF", "\xED\xBF\xBF"},
      {"above U+10FFFF", "\xF4\x90\x90\x80", "\xF4\x90\x90\x80"},
      {"lead byte F5", "\xF5\x80\x80\x80", "\xF5\x80\x80\x80"},
      {"truncated at end", "\xE2\x82", "\xE2\x82"},
      {"truncated Deseret capital", "\xF0\x90\x90", "\xF0\x90\x90"},
      // Callers pass slices of longer names; the bytes past the end of the
      // view must not complete a sequence.
      {"view ends inside a sequence", "\xC3\x89"sv.substr(0, 1), "\xC3"},
      {"letters around invalid byte", "Q\xFFR", "q\xFFr"},
      {"truncated lead before letter", "\xC3Q", "\xC3q"},
      {"truncated then valid capital", "\xE2\x82\xC3\x89", "\xE2\x82\xC3\xA9"},
      {"surrogate then valid capital", "\xED\xA0\x80\xC3\x89", "\xED\xA0\x80\xC3\xA9"},
      {"Latin-1 file name", "\xC9T\xC9.TXT", "\xC9t\xC9.txt"},
  });
}

TEST(ToLower, EveryNonAsciiByteAloneIsKept) {
  for (int b = 0x80; b <= 0xFF; ++b) {
    SCOPED_TRACE(testing::Message() << "byte 0x" << std::hex << b);
    const char byte = static_cast<char>(b);
    EXPECT_EQ(text::to_lower(std::string{byte}), std::string{byte});
    // Many of these bytes announce a longer sequence, yet the "Q" behind them must still be
    // lowered. The braces make a string of two characters, where parentheses would be read as a
    // count and a character.
    EXPECT_EQ(text::to_lower(std::string{byte, 'Q'}), (std::string{byte, 'q'}));
  }
}

TEST(TrimWhiteSpace, AsciiAndUnicodeWhiteSpace) {
  // Trimming from the right has to find where the last character starts. U+3000 and U+10400 both
  // end in byte 80, but only the first is white space.
  expect_trimmed({
      {"empty", "", ""},
      {"nothing to trim", "abc", "abc"},
      {"ASCII at both ends", " \t\v\f abc \r\n", "abc"},
      {"inner white space kept", " a b\tc ", "a b\tc"},
      {"no-break space", "\u00A0x\u00A0", "x"},
      {"ideographic space", "\u3000x\u3000", "x"},
      {"line and paragraph separators", "\u2028x\u2029", "x"},
      {"next line", "\u0085x\u0085", "x"},
      {"Ogham and typographic spaces", "\u1680\u2000\u200Ax\u202F\u205F", "x"},
      {"only white space", " \t\u3000\u00A0\u2028 ", ""},
      {"zero width space is not white space", "\u200Bx\u200B", "\u200Bx\u200B"},
      {"byte order mark is not white space", "\uFEFFx\uFEFF", "\uFEFFx\uFEFF"},
      {"Mongolian vowel separator is not white space", "\u180Ex", "\u180Ex"},
      {"information separators are not white space", "\x1Cx\x1F", "\x1Cx\x1F"},
      {"four-byte letter at the end", " \U00010400 ", "\U00010400"},
  });
}

TEST(TrimWhiteSpace, InvalidUtf8IsNotWhiteSpace) {
  // As code points U+00A0 and U+0085 are white space, but their UTF-8 forms are C2 A0 and C2 85,
  // so the bare bytes A0 and 85 stay. In E3 80 80 80 the first three bytes form U+3000 and go,
  // leaving the stray 80.
  expect_trimmed({
      {"Latin-1 no-break space", " \xA0x\xA0 ", "\xA0x\xA0"},
      {"bare next-line byte", "\t\x85\t", "\x85"},
      {"overlong space", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},
      {"truncated ideographic space", "\xE3\x80x\xE3\x80", "\xE3\x80x\xE3\x80"},
      {"view ends inside an ideographic space", "\u3000"sv.substr(0, 2), "\xE3\x80"},
      {"ideographic space then stray continuation", "\xE3\x80\x80\x80", "\x80"},
      {"stray continuation then ideographic space", "\x80\xE3\x80\x80", "\x80"},
  });
}

TEST(TrimWhiteSpace, ReturnsViewIntoArgument) {
  const std::string input = "\u3000 x y\t";
  const std::string_view trimmed = text::trim_white_space(input);
  EXPECT_EQ(trimmed, "x y");
  // U+3000 takes three bytes and the space one, so the result starts at offset 4. It points into
  // `input`, which therefore has to outlive it.
  EXPECT_EQ(trimmed.data(), input.data() + 4);
}

}  // namespace
