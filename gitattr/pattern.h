// SPDX-License-Identifier: MIT
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The path patterns of git attributes files: gitignore(5) "PATTERN FORMAT" with the differences
// gitattributes(5) states, down to the corner cases in which git's own matching shows
// (`git check-attr` is the reference):
// - A pattern without '/' matches the file's name at any depth. With '/' at the start or inside,
//   it matches the path below the attributes file's directory; a leading '/' only anchors.
// - A pattern ending in '/' stands for directories only, so it matches no file.
// - '*', '?' and classes never match '/'. A run of two or more '*' crosses '/' where it is a
//   whole path component (at an end or next to '/'), and "**/" may also match nothing. A run that
//   follows only plain characters counts as following a '/': "a**/b" matches "ab" and "a/x/b".
// - A backslash takes the next character literally; a trailing one, an unclosed '[' or an unknown
//   "[:name:]" makes a pattern that matches nothing.
// - Bytes are compared, never decoded. ASCII letters only are folded under ignore_case, and as git
//   folds them: the path's letter is lowered, a plain letter of the pattern too, but not an escaped
//   one ("\A" then matches nothing) nor one a class lists singly ("[A]" neither); class ranges and
//   "[:upper:]" take either case.
namespace gitattr {

class path_pattern {
 public:
  // The pattern `text` as the line gives it, unquoted.
  static path_pattern parse(std::string_view text);

  // Whether the pattern matches the file `path`, given relative to the attributes file's
  // directory with '/' separators. `ignore_case` is core.ignorecase.
  bool matches(std::string_view path, bool ignore_case) const;

 private:
  enum class form : std::uint8_t {
    nothing,  // matches no file
    exact,    // the subject equals m_literal
    suffix,   // the subject ends with m_literal: "*.txt"
    glob,     // m_tokens
  };

  // One step of a glob.
  struct token {
    enum class kind : std::uint8_t {
      plain,      // `byte`, folded on both sides under ignore_case
      escaped,    // `byte` written after a backslash, folded on the path's side only
      any,        // '?'
      set,        // m_sets[set_index]
      star,       // any bytes but '/'
      deep_star,  // any bytes, '/' included
    };
    kind type;
    char byte = 0;
    // For a deep_star followed by an unescaped '/': the two may match nothing at all.
    bool may_match_nothing_with_slash = false;
    std::uint16_t set_index = 0;
  };

  // The bytes a bracket expression matches, indexed by the path's byte: as written, and under
  // ignore_case. Neither holds '/'.
  struct byte_set {
    std::bitset<256> exact;
    std::bitset<256> folded;
  };

  class glob_matcher;
  class glob_parser;

  form m_form = form::nothing;
  // Matched against the whole relative path, not only the file's name.
  bool m_whole_path = false;
  std::string m_literal;
  std::vector<token> m_tokens;
  std::vector<byte_set> m_sets;
};

}  // namespace gitattr
