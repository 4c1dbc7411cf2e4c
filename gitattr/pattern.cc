// SPDX-License-Identifier: MIT
#include "gitattr/pattern.h"

#include <algorithm>
#include <cstddef>
#include <span>

namespace gitattr {
namespace {

bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_alpha(unsigned char c) { return is_upper(c) || is_lower(c); }
bool is_alnum(unsigned char c) { return is_alpha(c) || is_digit(c); }
bool is_xdigit(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// git's classes know four white-space bytes: no vertical tab, no form feed.
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }
bool is_cntrl(unsigned char c) { return c < 0x20 || c == 0x7F; }
bool is_print(unsigned char c) { return c >= 0x20 && c < 0x7F; }
bool is_graph(unsigned char c) { return c > 0x20 && c < 0x7F; }
bool is_punct(unsigned char c) { return is_graph(c) && !is_alnum(c); }

unsigned char to_lower(unsigned char c) { return is_upper(c) ? c + ('a' - 'A') : c; }
unsigned char to_upper(unsigned char c) { return is_lower(c) ? c - ('a' - 'A') : c; }

bool is_glob_special(char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

bool equal_folded(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return to_lower(static_cast<unsigned char>(x)) == to_lower(static_cast<unsigned char>(y));
  });
}

bool equal(std::string_view a, std::string_view b, bool ignore_case) {
  return ignore_case ? equal_folded(a, b) : a == b;
}

using class_test = bool (*)(unsigned char);

// The test of "[:name:]", or nothing for a name git does not know. ASCII only, whatever the
// locale.
class_test named_class(std::string_view name) {
  struct named {
    std::string_view name;
    class_test test;
  };
  static constexpr named k_classes[] = {
      {"alnum", is_alnum}, {"alpha", is_alpha}, {"blank", is_blank}, {"cntrl", is_cntrl},
      {"digit", is_digit}, {"graph", is_graph}, {"lower", is_lower}, {"print", is_print},
      {"punct", is_punct}, {"space", is_space}, {"upper", is_upper}, {"xdigit", is_xdigit},
  };
  const auto* found = std::ranges::find(k_classes, name, &named::name);
  return found == std::end(k_classes) ? nullptr : found->test;
}

// One member of a bracket expression.
struct set_item {
  enum class kind : std::uint8_t { single, range, named };
  kind type;
  unsigned char first = 0;
  unsigned char last = 0;
  class_test test = nullptr;

  bool holds(unsigned char c) const {
    switch (type) {
      case kind::single: return c == first;
      case kind::range: return first <= c && c <= last;
      case kind::named: return test(c);
    }
    return false;
  }

  // Under ignore_case the path's byte comes lowered. A range and "[:upper:]" then also take
  // its upper-case form; a byte listed singly is compared as written.
  bool holds_folded(unsigned char lowered) const {
    if (holds(lowered)) return true;
    if (!is_lower(lowered)) return false;
    switch (type) {
      case kind::single: return false;
      case kind::range: return holds(to_upper(lowered));
      case kind::named: return test == is_upper;
    }
    return false;
  }
};

// The length of the characters `text` starts with that match only themselves.
std::size_t plain_prefix_length(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::find_if(text, is_glob_special) - text.begin());
}

}  // namespace

// Turns the text of a glob into m_tokens and m_sets.
class path_pattern::glob_parser {
 public:
  glob_parser(std::string_view text, path_pattern& out)
      : m_text(text), m_plain_prefix(plain_prefix_length(text)), m_out(out) {}

  // False when the glob can match nothing: a trailing backslash, an unclosed '[' or an unknown
  // class name.
  bool parse() {
    while (m_at < m_text.size()) {
      switch (m_text[m_at]) {
        case '\\':
          if (m_at + 1 == m_text.size()) return false;
          add({token::kind::escaped, m_text[m_at + 1]});
          m_at += 2;
          break;
        case '?':
          add({token::kind::any});
          ++m_at;
          break;
        case '[':
          if (!parse_set()) return false;
          break;
        case '*': parse_stars(); break;
        default: add({token::kind::plain, m_text[m_at]}); ++m_at;
      }
    }
    return true;
  }

 private:
  void add(const token& t) { m_out.m_tokens.push_back(t); }

  bool is_slash_at(std::size_t at) const { return at < m_text.size() && m_text[at] == '/'; }

  // A run of '*'. Two or more cross '/' when they make a whole component of a path pattern:
  // after a '/' (or after the plain characters the pattern starts with, which git compares
  // before it matches the rest as a pattern of its own) and before a '/' or the end.
  void parse_stars() {
    const std::size_t start = m_at;
    while (m_at < m_text.size() && m_text[m_at] == '*') ++m_at;
    const bool after_slash = start == m_plain_prefix || m_text[start - 1] == '/';
    const bool before_slash = m_at == m_text.size() || is_slash_at(m_at) ||
                              (m_text[m_at] == '\\' && is_slash_at(m_at + 1));
    if (m_out.m_whole_path && m_at - start >= 2 && after_slash && before_slash) {
      token deep{token::kind::deep_star};
      // Only a plain '/' after the run lets "**/" match nothing: git does not try that
      // before an escaped one.
      deep.may_match_nothing_with_slash = is_slash_at(m_at);
      add(deep);
    } else {
      add({token::kind::star});
    }
  }

  // The bracket expression at m_at. ']' right after the opening (and '!' or '^') is a member;
  // '-' makes a range after a single byte unless ']' follows; "[:" starts a named class only when
  // the first ']' after it closes a ":]".
  bool parse_set() {
    std::size_t at = m_at + 1;
    bool negated = false;
    if (at < m_text.size() && (m_text[at] == '!' || m_text[at] == '^')) {
      negated = true;
      ++at;
    }
    std::vector<set_item> items;
    // The byte listed last, when a '-' after it would make a range.
    bool can_start_range = false;
    unsigned char range_start = 0;
    for (bool first = true;; first = false) {
      if (at >= m_text.size()) return false;
      const auto c = static_cast<unsigned char>(m_text[at]);
      if (c == ']' && !first) break;
      if (c == '\\') {
        if (++at == m_text.size()) return false;
        const auto escaped = static_cast<unsigned char>(m_text[at++]);
        items.push_back({set_item::kind::single, escaped});
        can_start_range = true;
        range_start = escaped;
        continue;
      }
      if (c == '-' && can_start_range && at + 1 < m_text.size() && m_text[at + 1] != ']') {
        at += 2;
        auto last = static_cast<unsigned char>(m_text[at - 1]);
        if (last == '\\') {
          if (at == m_text.size()) return false;
          last = static_cast<unsigned char>(m_text[at++]);
        }
        items.push_back({set_item::kind::range, range_start, last});
        can_start_range = false;
        continue;
      }
      if (c == '[' && at + 1 < m_text.size() && m_text[at + 1] == ':') {
        const std::size_t close = m_text.find(']', at + 2);
        if (close == std::string_view::npos) return false;
        if (close > at + 2 && m_text[close - 1] == ':') {
          const class_test test = named_class(m_text.substr(at + 2, close - 1 - (at + 2)));
          if (!test) return false;
          items.push_back({set_item::kind::named, 0, 0, test});
          can_start_range = false;
          at = close + 1;
          continue;
        }
      }
      items.push_back({set_item::kind::single, c});
      can_start_range = true;
      range_start = c;
      ++at;
    }
    m_at = at + 1;
    add_set(items, negated);
    return true;
  }

  void add_set(const std::vector<set_item>& items, bool negated) {
    byte_set set;
    for (unsigned c = 0; c < 256; ++c) {
      if (c == '/') continue;
      const auto byte = static_cast<unsigned char>(c);
      const bool in_exact =
          std::ranges::any_of(items, [byte](const set_item& i) { return i.holds(byte); });
      const bool in_folded = std::ranges::any_of(
          items, [byte](const set_item& i) { return i.holds_folded(to_lower(byte)); });
      set.exact[c] = in_exact != negated;
      set.folded[c] = in_folded != negated;
    }
    token t{token::kind::set};
    t.set_index = static_cast<std::uint16_t>(m_out.m_sets.size());
    m_out.m_sets.push_back(set);
    add(t);
  }

  std::string_view m_text;
  std::size_t m_at = 0;
  std::size_t m_plain_prefix;
  path_pattern& m_out;
};

// Backtracking over the tokens. A failed attempt tells why, so that a star stops trying longer
// spans that cannot help: once the path runs out, and, for a star that stays within one
// component, once its component ends.
class path_pattern::glob_matcher {
 public:
  glob_matcher(const path_pattern& pattern, std::string_view subject, bool ignore_case)
      : m_tokens(pattern.m_tokens),
        m_sets(pattern.m_sets),
        m_subject(subject),
        m_ignore_case(ignore_case) {}

  bool matches() const { return match_from(0, 0) == outcome::matched; }

 private:
  enum class outcome { matched, failed, stopped_at_slash, out_of_path };

  outcome match_from(std::size_t next, std::size_t at) const {
    for (; next < m_tokens.size(); ++next) {
      const token& t = m_tokens[next];
      if (t.type == token::kind::star || t.type == token::kind::deep_star) {
        return match_star(next, at);
      }
      if (at == m_subject.size()) return outcome::out_of_path;
      if (!matches_byte(t, static_cast<unsigned char>(m_subject[at]))) return outcome::failed;
      ++at;
    }
    return at == m_subject.size() ? outcome::matched : outcome::failed;
  }

  outcome match_star(std::size_t star, std::size_t at) const {
    const token& t = m_tokens[star];
    const bool deep = t.type == token::kind::deep_star;
    if (t.may_match_nothing_with_slash && match_from(star + 2, at) == outcome::matched) {
      return outcome::matched;
    }
    for (std::size_t end = at;; ++end) {
      const outcome rest = match_from(star + 1, end);
      if (rest == outcome::matched || rest == outcome::out_of_path) return rest;
      if (rest == outcome::stopped_at_slash && !deep) return rest;
      if (end == m_subject.size()) return outcome::out_of_path;
      if (!deep && m_subject[end] == '/') return outcome::stopped_at_slash;
    }
  }

  bool matches_byte(const token& t, unsigned char c) const {
    switch (t.type) {
      case token::kind::plain:
        return m_ignore_case ? to_lower(static_cast<unsigned char>(t.byte)) == to_lower(c)
                             : static_cast<unsigned char>(t.byte) == c;
      case token::kind::escaped:
        return static_cast<unsigned char>(t.byte) == (m_ignore_case ? to_lower(c) : c);
      case token::kind::any: return c != '/';
      case token::kind::set:
        return m_ignore_case ? m_sets[t.set_index].folded[c] : m_sets[t.set_index].exact[c];
      case token::kind::star:
      case token::kind::deep_star: break;
    }
    return false;
  }

  const std::vector<token>& m_tokens;
  const std::vector<byte_set>& m_sets;
  std::string_view m_subject;
  bool m_ignore_case;
};

path_pattern path_pattern::parse(std::string_view text) {
  path_pattern result;
  if (!text.empty() && text.back() == '/') return result;
  result.m_whole_path = text.find('/') != std::string_view::npos;
  if (result.m_whole_path && text.front() == '/') text.remove_prefix(1);
  if (!glob_parser(text, result).parse()) return path_pattern{};

  const auto is_plain = [](const token& t) { return t.type == token::kind::plain; };
  const std::span<const token> tokens = result.m_tokens;
  if (std::ranges::all_of(tokens, is_plain)) {
    result.m_form = form::exact;
  } else if (!result.m_whole_path && tokens.front().type == token::kind::star &&
             std::ranges::all_of(tokens.subspan(1), is_plain)) {
    result.m_form = form::suffix;
  } else {
    result.m_form = form::glob;
    return result;
  }
  for (const token& t : tokens) {
    if (t.type == token::kind::plain) result.m_literal.push_back(t.byte);
  }
  result.m_tokens.clear();
  return result;
}

bool path_pattern::matches(std::string_view path, bool ignore_case) const {
  const std::string_view subject =
      m_whole_path ? path : path.substr(path.rfind('/') + 1);  // npos + 1 is 0: no '/'
  switch (m_form) {
    case form::nothing: return false;
    case form::exact: return equal(subject, m_literal, ignore_case);
    case form::suffix:
      return subject.size() >= m_literal.size() &&
             equal(subject.substr(subject.size() - m_literal.size()), m_literal, ignore_case);
    case form::glob: return glob_matcher(*this, subject, ignore_case).matches();
  }
  return false;
}

}  // namespace gitattr
