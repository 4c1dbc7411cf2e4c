// SPDX-License-Identifier: MIT
#include "text/utf16.h"

#include <gtest/gtest.h>

#include <random>

namespace text {
namespace {

std::string utf8_of(std::u16string_view units) {
  std::string out;
  append_utf8(out, units);
  return out;
}

std::u16string utf16_of(std::string_view text) {
  std::u16string out;
  append_utf16(out, text);
  return out;
}

TEST(Utf16, ConvertsBothWays) {
  struct row {
    std::u16string units;
    std::string bytes;
  };
  const row rows[] = {
      {u"", ""},
      {u"notes.txt", "notes.txt"},
      {u"\u00E0 convertir", "\xC3\xA0 convertir"},
      {u"\u20AC\u07FF\u0800\uFFFF", "\xE2\x82\xAC\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      {u"\U0001F600\U0010FFFF", "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      // Lone surrogates, which Windows names may hold, keep their own
      // three bytes; a low one before a high one is no pair.
      {std::u16string{0xD800}, "\xED\xA0\x80"},
      {std::u16string{u'a', 0xDFFF}, "a\xED\xBF\xBF"},
      {std::u16string{0xDC00, 0xD800}, "\xED\xB0\x80\xED\xA0\x80"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.bytes);
    EXPECT_EQ(utf8_of(r.units), r.bytes);
    EXPECT_EQ(utf16_of(r.bytes), r.units);
  }
}

TEST(Utf16, EverySequenceOfUnitsComesBackExactly) {
  std::mt19937 random(7);
  // Surrogates are drawn often, so that lone ones and pairs mix.
  std::uniform_int_distribution<int> unit(0, 0xFFFF), surrogate(0xD800, 0xDFFF), pick(0, 3);
  for (int round = 0; round < 2000; ++round) {
    // Lengths run from 0 to 11, so empty strings and surrogates at either end come up.
    std::u16string units(static_cast<std::size_t>(round % 12), u'\0');
    for (char16_t& u : units)
      u = static_cast<char16_t>(pick(random) == 0 ? unit(random) : surrogate(random));
    ASSERT_EQ(utf16_of(utf8_of(units)), units);
  }
}

TEST(Utf16, MalformedBytesBecomeReplacementCharacters) {
  struct row {
    std::string bytes;
    std::u16string units;
  };
  // A byte that cannot be part of a valid sequence gives its own U+FFFD: F4 90 80 80 gives four,
  // not one. One literal is split before its second letter because a hex escape would take that
  // letter as another digit.
  const row rows[] = {
      {"\xFF", u"\uFFFD"},
      {"a\xC3", u"a\uFFFD"},  // cut short
      {"\xC3"
       "a",
       u"\uFFFD"
       "a"},                          // continuation missing
      {"\xC0\xAF", u"\uFFFD\uFFFD"},  // overlong
      {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"\x80", u"\uFFFD"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.bytes));
    EXPECT_EQ(utf16_of(r.bytes), r.units);
  }
}

TEST(Utf16, ValidUtf8ForOutputReplacesSurrogatesAndMalformedBytes) {
  struct row {
    std::string in;
    std::string out;
  };
  // A surrogate's three bytes ED A0 80 give one EF BF BD here, as does the single byte FF.
  const row rows[] = {
      {"sub\\notes.txt", "sub\\notes.txt"},
      {"\xC3\xA0 \xF0\x9F\x98\x80", "\xC3\xA0 \xF0\x9F\x98\x80"},
      {"a\xED\xA0\x80"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xFF"
       "c",
       "\xEF\xBF\xBD"
       "c"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.in));
    std::string out;
    append_valid_utf8(out, r.in);
    EXPECT_EQ(out, r.out);
  }
}

}  // namespace
}  // namespace text
