// SPDX-License-Identifier: MIT
#include "gitattr/attributes.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory_resource>
#include <optional>
#include <utility>

namespace gitattr {
namespace {

using setting = rule_file::setting;
using kind = attribute_state::kind;

// git's limits, past which it ignores a line or a whole file.
constexpr std::size_t k_max_line_length = 2048;
constexpr std::size_t k_max_file_size = 100 * 1024 * 1024;

constexpr std::string_view k_blanks = " \t\r\n";
constexpr std::string_view k_macro_prefix = "[attr]";
constexpr std::string_view k_byte_order_mark = "\xEF\xBB\xBF";

std::string_view skip_blanks(std::string_view s) {
  const std::size_t start = s.find_first_not_of(k_blanks);
  return start == std::string_view::npos ? std::string_view() : s.substr(start);
}

// The length of the word `s` starts with.
std::size_t word_length(std::string_view s) {
  return std::min(s.find_first_of(k_blanks), s.size());
}

bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool is_valid_name(std::string_view name) {
  return !name.empty() && name.front() != '-' && std::ranges::all_of(name, is_name_byte);
}

// The settings `text` lists, or nothing when a name is invalid: git then drops the whole line.
std::optional<std::vector<setting>> parse_settings(std::string_view text) {
  std::vector<setting> settings;
  for (text = skip_blanks(text); !text.empty(); text = skip_blanks(text)) {
    const std::string_view word = text.substr(0, word_length(text));
    text.remove_prefix(word.size());
    const std::size_t equals = word.find('=');
    std::string_view name = word.substr(0, equals);
    setting s;
    if (name.starts_with('-') || name.starts_with('!')) {
      s.state.state = name.front() == '-' ? kind::unset : kind::unspecified;
      name.remove_prefix(1);
    } else if (equals != std::string_view::npos) {
      s.state = {kind::value, std::string(word.substr(equals + 1))};
    } else {
      s.state.state = kind::set;
    }
    if (!is_valid_name(name)) return std::nullopt;
    s.name = name;
    settings.push_back(std::move(s));
  }
  return settings;
}

// A line's pattern and the text after it.
struct split_line {
  std::string pattern;
  std::string_view rest;
};

std::optional<char> simple_escape(char c) {
  switch (c) {
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    case '\\': return '\\';
    case '"': return '"';
    default: return std::nullopt;
  }
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// The C-style quoted pattern `line` starts with, or nothing when its quoting is broken: an
// unknown escape, fewer than three octal digits, no closing quote.
std::optional<split_line> unquote(std::string_view line) {
  std::string pattern;
  for (std::size_t at = 1; at < line.size();) {
    const char c = line[at++];
    if (c == '"') {
      // An escaped NUL ends the pattern, as it ends git's string.
      pattern.resize(std::min(pattern.find('\0'), pattern.size()));
      return split_line{std::move(pattern), line.substr(at)};
    }
    if (c != '\\') {
      pattern.push_back(c);
      continue;
    }
    if (at == line.size()) return std::nullopt;
    const char escaped = line[at++];
    if (const std::optional<char> simple = simple_escape(escaped)) {
      pattern.push_back(*simple);
    } else if (escaped >= '0' && escaped <= '3' && at + 1 < line.size() && is_octal(line[at]) &&
               is_octal(line[at + 1])) {
      pattern.push_back(
          static_cast<char>((escaped - '0') << 6 | (line[at] - '0') << 3 | (line[at + 1] - '0')));
      at += 2;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// `line` starts with its pattern, no blanks before it.
split_line split_pattern(std::string_view line) {
  if (line.starts_with('"')) {
    if (std::optional<split_line> quoted = unquote(line)) return std::move(*quoted);
  }
  const std::size_t length = word_length(line);
  return {std::string(line.substr(0, length)), line.substr(length)};
}

// The built-in macro: any file's definition of `binary` takes precedence.
const rule_file& built_in_macros() {
  static const rule_file k_built_in =
      rule_file::parse("[attr]binary -diff -merge -text", "", macro_definitions::honoured);
  return k_built_in;
}

const std::vector<setting>* find_macro(const std::vector<rule_file::macro>& macros,
                                       std::string_view name) {
  const auto found =
      std::ranges::find(macros.rbegin(), macros.rend(), name, &rule_file::macro::name);
  return found == macros.rend() ? nullptr : &found->settings;
}

// `path` relative to the directory `base`, or nothing when it lies elsewhere.
std::optional<std::string_view> path_below(std::string_view base, std::string_view path) {
  if (base.empty()) return path;
  if (path.size() <= base.size() || !path.starts_with(base) || path[base.size()] != '/') {
    return std::nullopt;
  }
  return path.substr(base.size() + 1);
}

// One query in progress. Lines are applied from the highest precedence down, so an attribute
// takes the first state it meets and keeps it; macros are tracked too, since one decided
// (unset, say) no longer expands where a lower line sets it.
class resolution {
 public:
  explicit resolution(std::span<const rule_file* const> files)
      : m_files(files), m_decided_macros(&m_arena) {}

  // Nothing lower can change the result any more.
  bool is_complete() const { return m_undecided == 0; }

  // Whether a matching line with these settings could change the result: it names an attribute
  // of the result, or a macro, not decided yet.
  bool could_change(const std::vector<setting>& settings) const {
    return std::ranges::any_of(settings, [this](const setting& s) {
      if (const std::optional<std::size_t> slot = slot_of(s.name)) return !m_slots[*slot].decided;
      return macro_named(s.name) != nullptr && !is_decided_macro(s.name);
    });
  }

  // The settings of a matching line, or of a macro it sets; the last of a line wins.
  void apply(const std::vector<setting>& settings) {
    for (auto s = settings.rbegin(); s != settings.rend() && !is_complete(); ++s) {
      const std::vector<setting>* expansion = macro_named(s->name);
      if (decide(*s, expansion != nullptr) && expansion && s->state.state == kind::set) {
        apply(*expansion);
      }
    }
  }

  line_ending_attributes result() const {
    line_ending_attributes r{m_slots[k_text].state, m_slots[k_eol].state};
    const attribute_state& crlf = m_slots[k_crlf].state;
    if (r.text.state != kind::unspecified) return r;
    if (crlf.state == kind::set || crlf.state == kind::unset) {
      r.text.state = crlf.state;
    } else if (crlf == attribute_state{kind::value, "input"} && r.eol.state == kind::unspecified) {
      r.eol = {kind::value, "lf"};
    }
    return r;
  }

 private:
  struct slot {
    attribute_state state;
    bool decided = false;
  };
  static constexpr std::size_t k_text = 0;
  static constexpr std::size_t k_eol = 1;
  static constexpr std::size_t k_crlf = 2;

  static std::optional<std::size_t> slot_of(std::string_view name) {
    if (name == "text") return k_text;
    if (name == "eol") return k_eol;
    if (name == "crlf") return k_crlf;
    return std::nullopt;
  }

  // The definition of highest precedence.
  const std::vector<setting>* macro_named(std::string_view name) const {
    for (auto file = m_files.rbegin(); file != m_files.rend(); ++file) {
      if (const std::vector<setting>* found = find_macro((*file)->macros(), name)) return found;
    }
    return find_macro(built_in_macros().macros(), name);
  }

  bool is_decided_macro(std::string_view name) const {
    return std::ranges::find(m_decided_macros, name) != m_decided_macros.end();
  }

  // True when `s` decides its attribute now; other attributes than the result's and the macros
  // are not followed.
  bool decide(const setting& s, bool is_macro) {
    if (const std::optional<std::size_t> index = slot_of(s.name)) {
      slot& target = m_slots[*index];
      if (target.decided) return false;
      target = {s.state, true};
      --m_undecided;
      return true;
    }
    if (!is_macro || is_decided_macro(s.name)) return false;
    m_decided_macros.push_back(s.name);
    return true;
  }

  std::span<const rule_file* const> m_files;
  std::array<slot, 3> m_slots;
  int m_undecided = 3;
  // The decided macros, on the stack unless there are very many.
  std::array<std::byte, 512> m_buffer;
  std::pmr::monotonic_buffer_resource m_arena{m_buffer.data(), m_buffer.size()};
  std::pmr::vector<std::string_view> m_decided_macros;
};

}  // namespace

rule_file rule_file::parse(std::string_view text, std::string base, macro_definitions macros) {
  rule_file file;
  file.m_base = std::move(base);
  if (text.size() >= k_max_file_size) return file;
  if (text.starts_with(k_byte_order_mark)) text.remove_prefix(k_byte_order_mark.size());
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf == std::string_view::npos) {
      text = {};
    } else {
      text.remove_prefix(lf + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    line = line.substr(0, line.find('\0'));
    if (line.size() < k_max_line_length) file.add_line(line, macros);
  }
  return file;
}

void rule_file::add_line(std::string_view line, macro_definitions macros) {
  line = skip_blanks(line);
  if (line.empty() || line.front() == '#') return;
  split_line split = split_pattern(line);
  const bool is_macro =
      split.pattern.size() > k_macro_prefix.size() && split.pattern.starts_with(k_macro_prefix);
  std::string_view macro_name;
  if (is_macro) {
    macro_name = std::string_view(split.pattern).substr(k_macro_prefix.size());
    if (macros == macro_definitions::ignored || !is_valid_name(macro_name)) return;
  } else if (split.pattern.starts_with('!')) {
    return;
  }
  std::optional<std::vector<setting>> settings = parse_settings(split.rest);
  if (!settings) return;
  if (is_macro) {
    m_macros.push_back({std::string(macro_name), std::move(*settings)});
  } else {
    m_rules.push_back({path_pattern::parse(split.pattern), std::move(*settings)});
  }
}

line_ending_attributes attributes_of(std::string_view path, std::span<const rule_file* const> files,
                                     bool ignore_case) {
  resolution resolved(files);
  for (auto file = files.rbegin(); file != files.rend() && !resolved.is_complete(); ++file) {
    const std::optional<std::string_view> relative = path_below((*file)->base(), path);
    if (!relative) continue;
    const std::vector<rule_file::rule>& rules = (*file)->rules();
    for (auto rule = rules.rbegin(); rule != rules.rend() && !resolved.is_complete(); ++rule) {
      if (resolved.could_change(rule->settings) && rule->pattern.matches(*relative, ignore_case)) {
        resolved.apply(rule->settings);
      }
    }
  }
  return resolved.result();
}

bool is_left_alone(const line_ending_attributes& attributes) {
  return attributes.text.state == kind::unset ||
         attributes.eol == attribute_state{kind::value, "lf"};
}

}  // namespace gitattr
