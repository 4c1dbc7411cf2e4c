// SPDX-License-Identifier: MIT
#include "tree/named_paths.h"

#include <algorithm>
#include <string_view>

#include "rewrite/fatal_error.h"
#include "text/utf16.h"

namespace tree {
namespace {

// This is also how far a list read by lines is searched for a NUL before its first name is given
// out, so changing the size moves that limit too.
constexpr std::size_t k_list_buffer = 64 * 1024;
constexpr std::string_view k_utf8_bom = "\xEF\xBB\xBF";
constexpr std::string_view k_standard_input = "l'entrée standard";
constexpr std::string_view k_nul_in_lines =
    "elle contient un octet NUL (donnez --null, ou une liste UTF-16 avec sa marque d'ordre des "
    "octets)";
constexpr std::string_view k_nul_in_utf16_lines = "elle contient un caractère NUL (donnez --null)";

// A NUL stops the search as a line end does, so that next_in_list meets it and can report it
// instead of taking it into a name.
bool is_line_end_or_nul(std::uint8_t byte) { return byte == '\n' || byte == '\0'; }

}  // namespace

// The words are kept as a span, not copied, so the strings behind `sources.words` must outlive
// this object.
named_paths::named_paths(const named_path_sources& sources, platform::file_system& fs)
    : m_words(sources.words), m_by_lines(!sources.null_separated) {
  if (!sources.list) return;
  const std::string& list = *sources.list;
  std::error_code ec;
  if (list == "-") {
    m_list_name = k_standard_input;
    ec = fs.open_standard_input(m_list);
  } else {
    m_list_name = "la liste " + list;
    ec = fs.open_file(list, m_list);
  }
  if (ec) rewrite::fail("lecture impossible de", m_list_name, ec);
  platform::file_state state;
  // A state that cannot be had is no failure: the identity stays empty and the list is still read.
  if (!m_list->state(state)) m_list_identity = state.identity;
  m_buffer.resize(k_list_buffer);
}

bool named_paths::next(std::string& out) {
  // Words are given out as they stand, even an empty one; the trimming and skipping below is for
  // the list alone.
  if (m_next_word < m_words.size()) {
    out = m_words[m_next_word++];
    return true;
  }
  if (!m_list) return false;
  while (next_in_list(out)) {
    if (m_by_lines) {
      // The mark goes first, so a first line of only the mark and a CR becomes empty and is
      // skipped.
      if (m_at_start && out.starts_with(k_utf8_bom)) out.erase(0, k_utf8_bom.size());
      if (out.ends_with('\r')) out.pop_back();
    }
    // Cleared even after an empty piece, as read_start must not run again once pieces are being
    // taken.
    m_at_start = false;
    if (!out.empty()) return true;
  }
  return false;
}

bool named_paths::next_in_list(std::string& out) {
  out.clear();
  if (m_at_start) read_start();
  if (m_utf16) return next_in_utf16_list(out);
  for (;;) {
    // A last name with no separator after it still counts: "a\nb" gives "a", then "b", then false.
    if (m_begin == m_end && !fill()) return !out.empty();
    const auto begin = m_buffer.begin() + static_cast<std::ptrdiff_t>(m_begin);
    const auto end = m_buffer.begin() + static_cast<std::ptrdiff_t>(m_end);
    const auto found = m_by_lines ? std::find_if(begin, end, is_line_end_or_nul)
                                  : std::find(begin, end, std::uint8_t{0});
    if (m_by_lines && found != end && *found == 0) fail_nul();
    // What was found is saved before fill() overwrites the buffer, so a name may span several
    // reads.
    out.append(begin, found);
    m_begin = static_cast<std::size_t>(found - m_buffer.begin());
    if (found != end) {
      ++m_begin;
      return true;
    }
  }
}

void named_paths::read_start() {
  // A read gives what it gives: the mark may come in two. By lines, the
  // start of the list is looked through before any of its names is taken.
  const std::size_t wanted = m_by_lines ? m_buffer.size() : 2;
  while (m_end < wanted) {
    const std::size_t read = read_into(m_end);
    if (read == 0) break;
    m_end += read;
  }
  // The mark is settled before the NUL search, since holds_nul and fail_nul both depend on
  // m_utf16.
  if (m_end >= 2 && m_buffer[0] == 0xFF && m_buffer[1] == 0xFE) {
    m_utf16 = true;
    m_begin = 2;
  }
  if (m_by_lines && holds_nul()) fail_nul();
}

bool named_paths::holds_nul() const {
  const auto begin = m_buffer.begin() + static_cast<std::ptrdiff_t>(m_begin);
  const auto end = m_buffer.begin() + static_cast<std::ptrdiff_t>(m_end);
  if (!m_utf16) return std::find(begin, end, std::uint8_t{0}) != end;
  // Stepping by whole units matters: 61 00 00 61 has two zero bytes side by side, but holds the
  // units 0x0061 and 0x6100, neither of them NUL.
  for (std::size_t at = m_begin; at + 1 < m_end; at += 2)
    if (m_buffer[at] == 0 && m_buffer[at + 1] == 0) return true;
  return false;
}

void named_paths::fail_nul() const {
  rewrite::fail("lecture impossible de", m_list_name,
                m_utf16 ? k_nul_in_utf16_lines : k_nul_in_lines);
}

bool named_paths::next_in_utf16_list(std::string& out) {
  const char16_t separator = m_by_lines ? u'\n' : u'\0';
  m_units.clear();
  std::uint8_t low;
  std::uint8_t high;
  // A lone byte at the end is no unit.
  while (next_byte(low) && next_byte(high)) {
    // The low byte comes first: E9 00 gives 0x00E9.
    const auto unit = static_cast<char16_t>(low | high << 8);
    if (m_by_lines && unit == u'\0') fail_nul();
    if (unit == separator) {
      // Converted only once the piece is whole, so a surrogate pair is not split between two
      // conversions.
      text::append_utf8(out, std::u16string_view(m_units));
      return true;
    }
    m_units.push_back(unit);
  }
  text::append_utf8(out, std::u16string_view(m_units));
  return !m_units.empty();
}

bool named_paths::next_byte(std::uint8_t& out) {
  if (m_begin == m_end && !fill()) return false;
  out = m_buffer[m_begin++];
  return true;
}

// Call it only when m_begin equals m_end: bytes not yet taken would be overwritten.
bool named_paths::fill() {
  m_begin = 0;
  m_end = read_into(0);
  return m_end != 0;
}

std::size_t named_paths::read_into(std::size_t at) {
  std::size_t read = 0;
  if (std::error_code ec = m_list->read(std::span(m_buffer).subspan(at), read)) {
    // The run ends as for any interrupt.
    if (ec == std::errc::interrupted) return 0;
    rewrite::fail("lecture impossible de", m_list_name, ec);
  }
  return read;
}

}  // namespace tree
