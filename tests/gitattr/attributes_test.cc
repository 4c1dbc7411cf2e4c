// SPDX-License-Identifier: MIT
#include "gitattr/attributes.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
using gitattr::attribute_state;
using gitattr::line_ending_attributes;
using gitattr::macro_definitions;
using gitattr::rule_file;
using kind = attribute_state::kind;

const attribute_state k_set{kind::set, ""};
const attribute_state k_unset{kind::unset, ""};
const attribute_state k_unspecified{kind::unspecified, ""};
// Takes a string because an attribute's value is free text: a row can give value("a=b") or even
// value(""), which is a state of its own and not the same as unspecified.
attribute_state value(std::string v) { return {kind::value, std::move(v)}; }

// The quotes keep a value apart from a state of the same spelling: the value "set" prints as 'set'
// in quotes, the state as set without them. An empty value shows as a pair of quotes.
std::string describe(const attribute_state& a) {
  switch (a.state) {
    case kind::unspecified: return "unspecified";
    case kind::set: return "set";
    case kind::unset: return "unset";
    case kind::value: return "'" + a.value + "'";
  }
  // Reached only if the state holds none of the enumerators above; without it, such a state would
  // run off the end of a non-void function.
  return "?";
}

// Joining both attributes into one string lets a single EXPECT_EQ check them together, and a
// failure then shows the text and eol results side by side.
std::string describe(const line_ending_attributes& a) {
  return "text " + describe(a.text) + ", eol " + describe(a.eol);
}

// An attributes file where a test puts it; macros count where git counts them: at the top.
struct placed_file {
  // Directory the file governs, written without a trailing slash, as in "src/lib"; "" is the top.
  std::string base;
  // Only a view, so the string behind it has to live until attributes() has parsed it. A temporary
  // built in the call's own argument list does, since it lasts to the end of the full expression.
  std::string_view text;
};

// The files are given lowest precedence first; info/attributes is simply a last file at "".
line_ending_attributes attributes(std::string_view path, std::initializer_list<placed_file> placed,
                                  bool ignore_case = false) {
  std::vector<rule_file> files;
  for (const placed_file& file : placed) {
    // The base alone decides this, so info/attributes, also placed at "", may define macros as the
    // top file does, while a file at "d" may not.
    const macro_definitions macros =
        file.base.empty() ? macro_definitions::honoured : macro_definitions::ignored;
    files.push_back(rule_file::parse(file.text, file.base, macros));
  }
  // The pointers are taken in a second loop, once all files are parsed. Taken during the first
  // loop, they would dangle as soon as a push_back made the vector reallocate.
  std::vector<const rule_file*> pointers;
  for (const rule_file& file : files) pointers.push_back(&file);
  return gitattr::attributes_of(path, pointers, ignore_case);
}

// The defaults describe a case-sensitive match against a file at the top, so a row names a base or
// ignore_case only where it departs from that. To ignore case at the top, the base must still be
// written out as "".
struct pattern_row {
  std::string_view pattern;
  std::string_view path;
  bool matches;
  std::string base = "";
  bool ignore_case = false;
};

// Each pattern sets `text` in a file of its own at the row's base.
void expect_matches(std::initializer_list<pattern_row> rows) {
  for (const pattern_row& row : rows) {
    // Names the row in a failure message, since every row reports from the same EXPECT_EQ. The
    // views are turned into strings first because + does not join a string and a string_view.
    SCOPED_TRACE("pattern '"s + std::string(row.pattern) + "' at '" + row.base + "', path '" +
                 std::string(row.path) + "'" + (row.ignore_case ? ", ignoring case" : ""));
    // The pattern goes in unquoted, so a blank in it would end it early and a leading '"' or '#'
    // would be read as quoting or a comment. Rows that need those characters belong with the
    // quoted patterns below. The line is a named string because the placed file merely views it.
    const std::string line = std::string(row.pattern) + " text\n";
    // A match is seen through its effect: text becomes set. A pattern that does not match and a
    // line that is dropped both leave text unspecified, so a false row does not tell the two
    // apart.
    const bool matched = attributes(row.path, {{row.base, line}}, row.ignore_case).text == k_set;
    EXPECT_EQ(matched, row.matches);
  }
}

// Only the last component of the path is compared. "*.txt" therefore fails on "a.txt/b", where the
// name is "b", and "d" does not reach the files inside directory d.
TEST(PathPattern, WithoutSlashMatchesTheNameAtAnyDepth) {
  expect_matches({
      {"*.txt", "a.txt", true},
      {"*.txt", "d/e/a.txt", true},
      {"*.txt", ".txt", true},
      {"*.txt", "a.txt.bak", false},
      {"*.txt", "a.txt/b", false},
      {"a.txt", "d/a.txt", true},
      {"a.txt", "da.txt", false},
      {"d", "d/a.txt", false},
      {"?.c", "a.c", true},
      {"?.c", "ab.c", false},
      {"?.c", "\xC3\xA9.c", false},  // '?' is one byte, not one character
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},
      {"**", "d/e/f", true},
      {"a**b", "d/axyb", true},
  });
}

// A slash at the start or in the middle ties the pattern to the whole path below the base, and
// then '*', '?' and brackets, even negated ones, refuse to match a '/'. One leading slash merely
// anchors: "//a" still has a slash left over, which no path begins with.
TEST(PathPattern, WithSlashIsRelativeToTheFilesDirectory) {
  expect_matches({
      {"/a.txt", "a.txt", true},
      {"/a.txt", "d/a.txt", false},
      {"d/a.txt", "d/a.txt", true},
      {"d/a.txt", "x/d/a.txt", false},
      {"d/*.c", "d/a.c", true},
      {"d/*.c", "d/e/a.c", false},
      {"*/a.c", "d/a.c", true},
      {"*/a.c", "d/e/a.c", false},
      {"/*", "a", true},
      {"/*", "d/a", false},
      {"//a", "a", false},
      {"d/?", "d/a", true},
      {"d?a", "d/a", false},
      {"d[/]a", "d/a", false},
      {"d[!x]a", "d/a", false},
      // Attributes never name a file through its directory.
      {"d/", "d", false},
      {"d/", "d/a", false},
      {"d/a/", "d/a", false},
      {"/", "a", false},
  });
}

TEST(PathPattern, DoubleAsterisks) {
  expect_matches({
      {"**/a", "a", true},
      {"**/a", "x/y/a", true},
      {"**/a", "xa", false},
      {"d/**", "d/a", true},
      {"d/**", "d/a/b", true},
      {"d/**", "d", false},
      {"d/**", "da", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/xb", false},
      {"a/**/b", "x/a/b", false},
      {"a/***/b", "a/x/y/b", true},
      {"**/x/**", "a/x/b/c", true},
      {"**/x/**", "a/x", false},
      {"/**", "a/b/c", true},
      {"*/**", "a", false},
      {"**/", "a", false},
      // Other runs are single asterisks.
      {"a/**b", "a/xb", true},
      {"a/**b", "a/x/b", false},
      {"[a]**/b", "a/x/b", false},
      // A run right after the plain start counts as after a slash: git compares that start
      // first and matches the rest as a pattern of its own.
      {"a**/b", "ab", true},
      {"a**/b", "ax/b", true},
      {"a**/b", "a/x/y/b", true},
      {"d/foo**", "d/foo/x/y", true},
      {"d/foo**", "d/foox/y", true},
      {"a/b**", "a/bc/d", true},
      // Before an escaped slash, "**/" does not match nothing.
      {"a/**\\/b", "a/b", false},
      {"a/**\\/b", "a/x/b", true},
  });
}

// A ']' placed first is a member and does not close the class. "[a-c-e]" reads as the range a to
// c, then '-', then 'e', so 'd' is outside it. "[[:alpha]" is a class of the bytes '[', ':', 'a',
// 'l', 'p' and 'h', while "[[:alpha:]" has a complete named class but no bracket closing the outer
// one, so it matches nothing. The space class leaves out vertical tab, unlike isspace in C.
TEST(PathPattern, BracketExpressions) {
  expect_matches({
      {"[ab].c", "a.c", true},
      {"[ab].c", "c.c", false},
      {"[a-c]", "b", true},
      {"[a-c]", "d", false},
      {"[!a-c]", "d", true},
      {"[^a-c]", "b", false},
      {"[]a]", "]", true},
      {"[!]a]", "x", true},
      {"[!]a]", "]", false},
      {"[a-]", "-", true},
      {"[-a]", "-", true},
      {"[\\]]", "]", true},
      {"[a\\-c]", "b", false},
      {"[a\\-c]", "-", true},
      {"[\\a-c]", "b", true},
      {"[a-\\c]", "b", true},
      // The first byte of a range also stands for itself: a reversed range matches it only.
      {"[z-a]", "z", true},
      {"[z-a]", "m", false},
      // After a range or a class, '-' is itself.
      {"[a-c-e]", "-", true},
      {"[a-c-e]", "d", false},
      {"[[:digit:]-z]", "-", true},
      {"[[:digit:]-z]", "a", false},
      {"[[:alpha:]]", "Q", true},
      {"[[:alpha:]]", "1", false},
      {"[[:alnum:]_]", "_", true},
      {"[[:punct:]]", "~", true},
      {"[[:xdigit:]]", "F", true},
      {"[[:xdigit:]]", "g", false},
      {"x[[:space:]]", "x\t", true},
      {"x[[:space:]]", "x\v", false},
      {"x[[:blank:]]", "x\n", false},
      {"x[[:cntrl:]]", "x\x7F", true},
      {"x[[:print:]]", "x ", true},
      {"x[[:graph:]]", "x ", false},
      {"[[:alpha:]]", "\xC3\xA9", false},  // ASCII classes only
      {"[\xC3\xA9]", "\xC3\xA9", false},   // a class matches one byte
      // "[:" without a closing ":]" is a plain '['.
      {"[[:a]", ":", true},
      {"[[:a]", "[", true},
      {"[[:alpha]", "p", true},
      // Patterns that match nothing.
      {"[ab", "[ab", false},
      {"[ab", "a", false},
      {"[]", "[]", false},
      {"[[:alpha:]", "a", false},
      {"[[:bogus:]]", "b", false},
      {"[[::]]", ":", false},
  });
}

// Each backslash is doubled by the C++ literal: "a\\\\" puts two in the file, which the pattern
// reads as one literal backslash. A single backslash at the end has nothing to escape and makes
// the pattern match nothing, not even a path ending in a backslash. Escaping a leading '!' or '#'
// keeps the line from being read as a negative pattern or a comment.
TEST(PathPattern, Escapes) {
  expect_matches({
      {"\\*.c", "*.c", true},
      {"\\*.c", "a.c", false},
      {"\\?", "?", true},
      {"\\?", "a", false},
      {"\\[a]", "[a]", true},
      {"\\a\\b", "ab", true},
      {"\\!a", "!a", true},
      {"\\#a", "#a", true},
      {"d\\/a", "d/a", true},
      {"a\\\\", "a\\", true},
      {"a\\", "a", false},
      {"a\\", "a\\", false},
  });
}

// The base is removed as a whole directory, not as a string prefix, so "srcx/a.c" is not below
// "src". What is left is what the pattern sees: in "src", the pattern "src/a.c" would need the
// path "src/src/a.c".
TEST(PathPattern, NestedBases) {
  expect_matches({
      {"*.c", "src/a.c", true, "src"},
      {"*.c", "src/x/a.c", true, "src"},
      {"*.c", "a.c", false, "src"},
      {"*.c", "srcx/a.c", false, "src"},
      {"/a.c", "src/a.c", true, "src"},
      {"/a.c", "src/x/a.c", false, "src"},
      {"x/*.c", "src/x/a.c", true, "src"},
      {"src/a.c", "src/a.c", false, "src"},
      {"**/a.c", "src/lib/b/a.c", true, "src/lib"},
      {"**", "src/lib/a", true, "src/lib"},
      {"**", "src/a", false, "src/lib"},
  });
}

// Traced for "[A]x" on "Ax": the path's 'A' is lowered to 'a', the class lists only 'A', so there
// is no match. The same step makes "[!B]x" match "Bx", as 'b' is not the listed 'B'. A range is
// also tried with the upper-case letter: "[Z-a]" takes "z" because 'Z' lies in it.
TEST(PathPattern, IgnoreCase) {
  expect_matches({
      {"*.TXT", "a.txt", false},
      {"*.TXT", "a.txt", true, "", true},
      {"README", "readme", true, "", true},
      {"Sub/*.c", "SUB/A.C", true, "", true},
      {"a*B", "AxB", true, "", true},
      {"\xC3\x89.txt", "\xC3\xA9.txt", false, "", true},  // ASCII letters only
      {"\\abc", "ABC", true, "", true},
      // git lowers the path's letter, and the pattern's plain letters, but not an escaped
      // letter nor one a class lists singly.
      {"\\Abc", "Abc", false, "", true},
      {"\\Abc", "Abc", true},
      {"[A]x", "Ax", false, "", true},
      {"[A]x", "ax", false, "", true},
      {"[A]x", "Ax", true},
      {"[a]x", "Ax", true, "", true},
      {"[!B]x", "Bx", true, "", true},
      // Ranges and [:upper:] take either case.
      {"[A-C]x", "bx", true, "", true},
      {"[a-c]x", "Bx", true, "", true},
      {"[A-A]x", "ax", true, "", true},
      {"[Z-a]", "z", true, "", true},
      {"[[:upper:]]x", "ax", true, "", true},
      {"[[:lower:]]x", "Ax", true, "", true},
  });
}

struct line_row {
  // Label for the failure trace; it plays no part in the lookup.
  std::string_view name;
  std::string_view file;
  std::string_view path;
  attribute_state text;
  attribute_state eol = k_unspecified;
};

// The file is placed at the top, so rows may define macros as well as rules. Both attributes are
// compared in each row, and one that leaves out eol thereby asserts that eol stays unspecified.
void expect_attributes(std::initializer_list<line_row> rows) {
  for (const line_row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(describe(attributes(row.path, {{"", row.file}})),
              describe(line_ending_attributes{row.text, row.eol}));
  }
}

// The rows holding a NUL need the sv suffix: a plain literal turned into a string_view ends at its
// first NUL, and the rest would never reach the parser. A bad attribute name voids the whole line,
// not just that attribute, which is why those rows also carry a valid eol=lf or text and expect
// nothing from it.
TEST(RuleFile, ReadsLinesAsGitDoes) {
  expect_attributes({
      {"CR LF line", "*.c text\r\n", "a.c", k_set},
      {"a CR before LF is no part of a value", "*.c eol=lf\r\n", "a.c", k_unspecified, value("lf")},
      {"CR separates attributes", "*.c text\reol=crlf\n", "a.c", k_set, value("crlf")},
      {"tabs and runs of blanks", "\t *.c\t\ttext  eol=lf \n", "a.c", k_set, value("lf")},
      {"no final LF", "*.c text", "a.c", k_set},
      {"byte order mark", "\xEF\xBB\xBF*.c text\n", "a.c", k_set},
      {"comment", "# *.c text\n", "# *.c", k_unspecified},
      {"comment after blanks", "  # *.c text\n", "# *.c", k_unspecified},
      {"'#' inside a pattern", "a#.c text\n", "a#.c", k_set},
      {"escaped leading '#'", "\\#a text\n", "#a", k_set},
      {"a pattern alone", "*.c\n", "a.c", k_unspecified},
      {"NUL ends the line", "*.c text\0 eol=lf\n"sv, "a.c", k_set},
      {"the next line is still read", "*.c eol=lf\0\n*.c text\n"sv, "a.c", k_set, value("lf")},
      {"vertical tab is no separator", "*.c\vtext\n", "a.c", k_unspecified},
      {"negative pattern", "!*.c text\n", "a.c", k_unspecified},
      {"negative pattern, not literal", "!a text\n", "!a", k_unspecified},
      {"invalid name drops the line", "*.c te$t eol=lf\n", "a.c", k_unspecified},
      {"non-ASCII name drops the line", "*.c text \xC3\xA9\n", "a.c", k_unspecified},
      {"name starting with '-'", "*.c --text eol=lf\n", "a.c", k_unspecified},
      {"empty name", "*.c text =x\n", "a.c", k_unspecified},
      {"names may hold '.', '_' and '-'", "*.c text a.b_c-d\n", "a.c", k_set},
      {"names are case-sensitive", "*.c TEXT EOL=lf\n", "a.c", k_unspecified},
      {"unset ignores a value", "*.c -text=auto\n", "a.c", k_unset},
      {"unspecified ignores a value", "*.c text\n*.c !text=auto\n", "a.c", k_unspecified},
      {"empty value", "*.c text=\n", "a.c", value("")},
      {"value holding '='", "*.c eol=a=b\n", "a.c", k_unspecified, value("a=b")},
  });
}

TEST(RuleFile, IgnoresOverlongLines) {
  // Builds a line of exactly `length` bytes, line end excluded: 2047 gives 2042 times 'a' plus the
  // five bytes of " text". A length below five would wrap around in the unsigned subtraction.
  const auto line_of = [](std::size_t length) {
    return std::string(length - " text"sv.size(), 'a') + " text";
  };
  // The same run of 'a' as the line's pattern, so the rule applies whenever the line is accepted,
  // and length is all that decides the result.
  const std::string path(2047 - " text"sv.size(), 'a');
  EXPECT_EQ(attributes(path, {{"", line_of(2047) + "\n"}}).text, k_set);
  EXPECT_EQ(attributes(path, {{"", line_of(2047) + "\r\n"}}).text, k_set);
  // Without an LF after it, the CR counts as part of the line, which makes 2048 bytes, one too
  // many. In the case above, the CR belongs to the line end and does not count.
  EXPECT_EQ(attributes(path, {{"", line_of(2047) + "\r"}}).text, k_unspecified);
  const std::string longer(2048 - " text"sv.size(), 'a');
  EXPECT_EQ(attributes(longer, {{"", line_of(2048) + "\n"}}).text, k_unspecified);
  // An overlong line has to be skipped through to its LF, so that reading resumes at "b text" and
  // not in the middle of the long line.
  EXPECT_EQ(attributes("b", {{"", line_of(3000) + "\nb text\n"}}).text, k_set);
}

TEST(RuleFile, IgnoresAFileOf100MiB) {
  const std::size_t limit = 100 * 1024 * 1024;
  std::string text;
  text.reserve(limit);
  // The rule comes first and the '#' turns all the filler after it into a comment. Nothing but the
  // file's size can then change the result.
  text = "a text\n#";
  // One byte short of the limit, the largest size still read.
  text.resize(limit - 1, 'x');
  EXPECT_EQ(attributes("a", {{"", text}}).text, k_set);
  // Now exactly at the limit. The file is dropped as a whole, so even the rule in its first line
  // is lost.
  text.push_back('x');
  EXPECT_EQ(attributes("a", {{"", text}}).text, k_unspecified);
}

// Two layers of escapes apply in turn. In the file, "w\\*" is first unquoted to w\*, and then the
// glob reads \* as a literal asterisk, so it matches "w*" but not "wx". Octal escapes need three
// digits that fit a byte: \101 is 65, 'A', while \400 would be 256. When unquoting fails, the raw
// text still goes through the glob, which drops the backslash: "\z" in quotes matches a "z" in
// quotes.
TEST(RuleFile, QuotedPatterns) {
  expect_attributes({
      {"space", "\"a b.txt\" text\n", "a b.txt", k_set},
      {"tab escape", "\"a\\tb\" text\n", "a\tb", k_set},
      {"octal escape", "\"\\101x\" text\n", "Ax", k_set},
      {"escaped quote", "\"s\\\"t\" text\n", "s\"t", k_set},
      {"attributes right after the quote", "\"q\"text\n", "q", k_set},
      {"escaped backslash, then a glob escape", "\"w\\\\*\" text\n", "w*", k_set},
      {"the glob escape holds", "\"w\\\\*\" text\n", "wx", k_unspecified},
      {"an escaped NUL ends the pattern", "\"ab\\000cd\" text\n", "ab", k_set},
      {"quoted negative pattern", "\"!a\" text\n", "!a", k_unspecified},
      // Broken quoting: the pattern is taken as written, quotes and all.
      {"unknown escape", "\"\\z\" text\n", "\"z\"", k_set},
      {"two octal digits", "\"\\52x\" text\n", "\"52x\"", k_set},
      {"octal above 377", "\"\\400\" text\n", "\"400\"", k_set},
      {"no closing quote", "\"open text\n", "\"open", k_set},
  });
}

// Each attribute is settled separately by the last matching line that mentions it. In the first
// row the second line decides text, while eol=lf from the first line stands. '!' counts as a
// mention too: it hides the earlier text instead of letting it show through.
TEST(Precedence, LaterLinesWinAttributeByAttribute) {
  expect_attributes({
      {"later line", "*.c text eol=lf\na.c -text\n", "a.c", k_unset, value("lf")},
      {"earlier line where the later does not match", "*.c text\nb.c -text\n", "a.c", k_set},
      {"last in a line", "*.c -text text=auto text\n", "a.c", k_set},
      {"'!' makes it unspecified again", "*.c text eol=lf\n*.c !text\n", "a.c", k_unspecified,
       value("lf")},
  });
}

TEST(Precedence, DeeperFilesThenInfoAttributes) {
  const std::string_view top = "*.c -text eol=crlf\n";
  const std::string_view sub = "*.c text\n";
  const std::string_view info = "*.c eol=lf\n";
  EXPECT_EQ(describe(attributes("a.c", {{"", top}, {"", info}})), describe({k_unset, value("lf")}));
  EXPECT_EQ(describe(attributes("d/a.c", {{"", top}, {"d", sub}})),
            describe({k_set, value("crlf")}));
  // Each file settles something here: "d" overrides the top's -text, and info's eol=lf overrides
  // the top's crlf. Info wins by coming last in the list, although its base is less deep than "d".
  EXPECT_EQ(describe(attributes("d/a.c", {{"", top}, {"d", sub}, {"", info}})),
            describe({k_set, value("lf")}));
  // An unspecified result from the deeper file is final and does not fall back to the top's -text.
  EXPECT_EQ(attributes("d/a.c", {{"", top}, {"d", "*.c !text\n"}}).text, k_unspecified);
  // A file that does not hold the path is passed over.
  EXPECT_EQ(attributes("a.c", {{"", top}, {"d", sub}}).text, k_unset);
}

// The file texts go in as top, then sub, then info, which is rising precedence. Since eol stands
// before sub and info, a row that uses those files must write eol out even when it is unspecified.
struct macro_row {
  std::string_view name;
  std::string_view top;
  std::string_view path;
  attribute_state text;
  attribute_state eol = k_unspecified;
  std::string_view sub = "";  // the file in "d"
  std::string_view info = "";
};

// A macro expands only if the deciding mention of its name sets it, so "*.c !m2" stops the m2
// inside m1 while m1's own eol=crlf still applies. Definitions are collected before any are used,
// which lets a rule precede its macro. In the cycle, a brings in b and eol=lf, b brings in -text,
// and its mention of the already decided a ends there. "[attr]" with no name is an ordinary
// bracket class, hence the match on "t".
TEST(Macros, ExpandWhereTheyAreSet) {
  for (const macro_row& row : std::initializer_list<macro_row>{
           {"binary unsets text", "*.png binary\n", "a.png", k_unset},
           {"a later -binary blocks it", "*.c binary\n*.c -binary\n", "a.c", k_unspecified},
           {"a later !binary blocks it", "*.c binary\n*.c !binary\n", "a.c", k_unspecified},
           {"a later binary wins", "*.c -binary\n*.c binary\n", "a.c", k_unset},
           {"binary after text", "*.c text binary\n", "a.c", k_unset},
           {"text after binary", "*.c binary text\n", "a.c", k_set},
           {"user macro", "[attr]lf-text text eol=lf\n*.sh lf-text\n", "a.sh", k_set, value("lf")},
           {"used before its definition", "*.sh m\n[attr]m eol=lf\n", "a.sh", k_unspecified,
            value("lf")},
           {"macro in a macro", "[attr]m2 -text\n[attr]m1 m2 eol=crlf\n*.c m1\n", "a.c", k_unset,
            value("crlf")},
           {"!m2 above blocks m2 inside m1",
            "[attr]m2 -text\n[attr]m1 m2 eol=crlf\n*.c m1\n*.c !m2\n", "a.c", k_unspecified,
            value("crlf")},
           {"-m1 gives nothing", "[attr]m1 -text\n*.c -m1\n", "a.c", k_unspecified},
           {"cycle", "[attr]a b eol=lf\n[attr]b a -text\n*.c a\n", "a.c", k_unset, value("lf")},
           {"the later definition", "[attr]m -text\n[attr]m eol=lf\n*.c m\n", "a.c", k_unspecified,
            value("lf")},
           {"binary redefined", "[attr]binary eol=crlf\n*.c binary\n", "a.c", k_unspecified,
            value("crlf")},
           {"a macro named text", "[attr]text eol=lf\n*.c text\n", "a.c", k_set, value("lf")},
           {"quoted definition", "\"[attr]m\" -text\n*.c m\n", "a.c", k_unset},
           {"invalid macro name drops the line", "[attr]m+ -text\n*.c m+\n", "a.c", k_unspecified},
           {"'[attr]' alone is a pattern", "[attr] text\n", "t", k_set},
           {"definition in info/attributes wins", "[attr]m -text\n*.c m\n", "a.c", k_unspecified,
            value("lf"), "", "[attr]m eol=lf\n"},
           {"no definitions below the top", "", "d/a.c", k_unspecified, k_unspecified,
            "[attr]m -text\n*.c m\n"},
           {"the top's definitions serve below", "[attr]m -text\n", "d/a.c", k_unset, k_unspecified,
            "*.c m\n"},
           {"info's definitions serve below", "", "d/a.c", k_unset, k_unspecified, "*.c m\n",
            "[attr]m -text\n"},
       }) {
    SCOPED_TRACE(row.name);
    // All three files are passed for every row. An empty one adds no rules, and the one at "d" is
    // passed over for paths outside that directory, so rows need not say which files they use.
    EXPECT_EQ(describe(attributes(row.path, {{"", row.top}, {"d", row.sub}, {"", row.info}})),
              describe(line_ending_attributes{row.text, row.eol}));
  }
}

// The fallback is applied to the final result, not line by line: in "*.c text crlf" followed by
// "!text", text ends up unspecified and crlf then makes it set. crlf=input turns into eol=lf and
// leaves text alone, but gives way to an eol stated outright. Any specified text, even auto, shuts
// crlf out.
TEST(LegacyCrlf, StandsInForTextWhereTextIsUnspecified) {
  expect_attributes({
      {"crlf", "*.c crlf\n", "a.c", k_set},
      {"-crlf", "*.c -crlf\n", "a.c", k_unset},
      {"crlf=input", "*.c crlf=input\n", "a.c", k_unspecified, value("lf")},
      {"crlf=input under eol", "*.c crlf=input eol=crlf\n", "a.c", k_unspecified, value("crlf")},
      {"crlf=auto", "*.c crlf=auto\n", "a.c", k_unspecified},
      {"text decides", "*.c -text crlf\n", "a.c", k_unset},
      {"text=auto decides", "*.c crlf\n*.c text=auto\n", "a.c", value("auto")},
      {"!text leaves it to crlf", "*.c text crlf\n*.c !text\n", "a.c", k_set},
      {"from a macro", "[attr]old crlf=input\n*.c old\n", "a.c", k_unspecified, value("lf")},
      {"!crlf", "*.c crlf\n*.c !crlf\n", "a.c", k_unspecified},
  });
}

// An unset text is enough by itself, even beside eol=crlf. Otherwise eol must hold exactly the
// value "lf": "LF" does not count, nor does an eol that is set without a value.
TEST(IsLeftAlone, TextUnsetOrEolLf) {
  const struct {
    line_ending_attributes attributes;
    bool left_alone;
  } rows[] = {
      {{k_unset, k_unspecified}, true},
      {{k_unset, value("crlf")}, true},
      {{k_unspecified, value("lf")}, true},
      {{value("auto"), value("lf")}, true},
      {{k_set, value("lf")}, true},
      {{k_unspecified, k_unspecified}, false},
      {{k_set, k_unspecified}, false},
      {{value("auto"), k_unspecified}, false},
      {{k_unspecified, value("crlf")}, false},
      {{k_unspecified, value("LF")}, false},
      {{k_unspecified, k_set}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(describe(row.attributes));
    // The attributes are built by hand, not parsed, so a failure here points at the decision
    // itself and not at reading or matching rules.
    EXPECT_EQ(gitattr::is_left_alone(row.attributes), row.left_alone);
  }
}

}  // namespace
