// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gitattr/pattern.h"

// Git attributes files (gitattributes(5)) as far as they decide a file's line endings: parsed
// once, then asked about many paths, as `git check-attr text eol` answers. No I/O: the caller
// reads the files and says which apply to a path. Everything here is safe to use from several
// threads at once on const objects.
namespace gitattr {

// Where an attributes file lies: macro definitions ([attr]name ...) are honoured only in the work
// tree's top-level .gitattributes and in the repository's info/attributes; elsewhere they are
// ignored.
enum class macro_definitions { honoured, ignored };

// How one attribute stands for a path.
struct attribute_state {
  enum class kind : std::uint8_t { unspecified, set, unset, value };
  kind state = kind::unspecified;
  std::string value;  // for kind::value
  bool operator==(const attribute_state&) const = default;
};

// One attributes file, parsed once: its lines in order.
//
// Lines are read as git reads them: a UTF-8 byte order mark at the start is skipped; a line ends
// at LF, and a CR right before it is dropped; a NUL ends the line's text; a line of 2048 bytes or
// more is ignored, and so is a whole file of 100 MiB or more. Spaces, tabs and CRs separate the
// parts of a line. Blank lines and lines whose first part starts with '#' say nothing. A pattern
// that starts with '"' is unquoted in C style (\a \b \f \n \r \t \v \\ \" and three octal digits)
// and may be followed at once by the attributes; broken quoting leaves the pattern as written.
// Lines git rejects are skipped whole: a negative pattern ("!pat"), an attribute name other than
// ASCII letters, digits, '-', '.' and '_' (or starting with '-'), and a macro definition where
// definitions are ignored.
class rule_file {
 public:
  // One attribute as a line states it: `name` (set), `-name` (unset, any "=value" ignored),
  // `name=value`, or `!name` (back to unspecified).
  struct setting {
    std::string name;
    attribute_state state;
  };
  // A line "pattern attr...".
  struct rule {
    path_pattern pattern;
    std::vector<setting> settings;
  };
  // A line "[attr]name attr...".
  struct macro {
    std::string name;
    std::vector<setting> settings;
  };

  // `text`: the file's bytes. `base`: the directory holding it, relative to the work tree's top,
  // with '/' separators and no trailing slash: "" for the top (and for info/attributes), "src/lib".
  static rule_file parse(std::string_view text, std::string base, macro_definitions macros);

  const std::string& base() const { return m_base; }
  const std::vector<rule>& rules() const { return m_rules; }
  // Empty where definitions are ignored.
  const std::vector<macro>& macros() const { return m_macros; }

 private:
  void add_line(std::string_view line, macro_definitions macros);

  std::string m_base;
  std::vector<rule> m_rules;
  std::vector<macro> m_macros;
};

// The attributes that decide a file's line endings.
struct line_ending_attributes {
  attribute_state text;
  attribute_state eol;
};

// The attributes of `path` (relative to the work tree's top, '/' separators, e.g. "src/a.sh")
// given the files that apply to it, lowest precedence first: the .gitattributes from the top
// down to the file's own directory, then info/attributes last. With `ignore_case`
// (core.ignorecase), patterns match regardless of ASCII case, as git does. A file whose base does
// not hold `path` is passed over.
//
// Each attribute takes the state that the line of highest precedence matching `path` gives it:
// later lines before earlier ones, deeper files before shallower ones, info/attributes before all.
// A macro set on a line (the built-in `binary` is "-diff -merge -text") gives its attributes at
// that line's place, unless something of higher precedence already decided them; a macro
// unset or made unspecified gives nothing, and blocks lower lines that set it. The definition of
// highest precedence counts, wherever it stands relative to the lines that use it.
//
// The legacy `crlf` attribute (gitattributes(5), "Backwards compatibility with crlf attribute")
// is folded into the result where `text` is unspecified: `crlf` counts as `text`, `-crlf` as
// `-text`, and `crlf=input` as `eol=lf` unless `eol` is specified.
line_ending_attributes attributes_of(std::string_view path, std::span<const rule_file* const> files,
                                     bool ignore_case);

// Whether the repository declares such a file binary or not text (`text` unset: `-text`, `binary`)
// or LF in the working tree (`eol=lf`): the tool then leaves it alone.
bool is_left_alone(const line_ending_attributes& attributes);

}  // namespace gitattr
