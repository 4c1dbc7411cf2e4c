/*
 * Yields paths one at a time: first those given in the settings, then the entries of a list read
 * from a file or standard input, if there is one. next() takes raw entries from next_in_list(),
 * trims them and skips the empty ones. The list is streamed through one fixed buffer, whose unread
 * bytes lie between m_begin and m_end.
 */
#include "cli/named_paths.h"

#include <algorithm>
#include <string_view>

#include "cli/fatal_error.h"
#include "platform/utf16.h"

namespace cli {
namespace {

constexpr std::size_t k_list_buffer = 64 * 1024;
constexpr std::string_view k_utf8_bom = "\xEF\xBB\xBF";
constexpr std::string_view k_standard_input = "l'entrée standard";

}  // namespace

named_paths::named_paths(const run_settings& settings, platform::file_system& fs)
    : m_words(settings.paths), m_by_lines(!settings.null_separated) {
  if (!settings.files_from) return;
  const std::string& list = *settings.files_from;
  std::error_code ec;
  if (list == "-") {
    m_list_name = k_standard_input;
    ec = fs.open_standard_input(m_list);
  } else {
    m_list_name = "la liste " + list;
    ec = fs.open_file(list, m_list);
  }
  if (ec) fail("lecture impossible de", m_list_name, ec);
  m_buffer.resize(k_list_buffer);
}

bool named_paths::next(std::string& out) {
  if (m_next_word < m_words.size()) {
    out = m_words[m_next_word++];
    return true;
  }
  if (!m_list) return false;
  while (next_in_list(out)) {
    if (m_by_lines) {
      // A null-separated entry keeps its bytes as they are, since a file name may itself end in a
      // carriage return.
      if (m_at_start && out.starts_with(k_utf8_bom)) out.erase(0, k_utf8_bom.size());
      if (out.ends_with('\r')) out.pop_back();
    }
    // Cleared even after an empty entry: looking for the mark again would move m_begin back to 2
    // and repeat entries.
    m_at_start = false;
    if (!out.empty()) return true;
  }
  return false;
}

bool named_paths::next_in_list(std::string& out) {
  out.clear();
  if (m_at_start) take_encoding_mark();
  if (m_utf16) return next_in_utf16_list(out);
  const std::uint8_t separator = m_by_lines ? '\n' : '\0';
  for (;;) {
    // An entry may span several fills, so out keeps growing; at the end, a last entry without a
    // separator still counts.
    if (m_begin == m_end && !fill()) return !out.empty();
    const auto begin = m_buffer.begin() + static_cast<std::ptrdiff_t>(m_begin);
    const auto end = m_buffer.begin() + static_cast<std::ptrdiff_t>(m_end);
    const auto found = std::find(begin, end, separator);
    out.append(begin, found);
    m_begin = static_cast<std::size_t>(found - m_buffer.begin());
    if (found != end) {
      ++m_begin;
      return true;
    }
  }
}

void named_paths::take_encoding_mark() {
  // A read gives what it gives: the mark may come in two.
  while (m_end < 2) {
    std::size_t read = 0;
    if (std::error_code ec = m_list->read(std::span(m_buffer).subspan(m_end), read)) {
      if (ec == std::errc::interrupted) return;
      fail("lecture impossible de", m_list_name, ec);
    }
    if (read == 0) return;
    m_end += read;
  }
  // Without this mark m_begin stays 0, and the bytes read here are taken as the first entry's.
  if (m_buffer[0] == 0xFF && m_buffer[1] == 0xFE) {
    m_utf16 = true;
    m_begin = 2;
  }
}

bool named_paths::next_in_utf16_list(std::string& out) {
  const char16_t separator = m_by_lines ? u'\n' : u'\0';
  m_units.clear();
  std::uint8_t low;
  std::uint8_t high;
  // A lone byte at the end is no unit.
  while (next_byte(low) && next_byte(high)) {
    // Low byte first: 0A 00 is a line feed, but 0A 01 is U+010A and separates nothing.
    const auto unit = static_cast<char16_t>(low | high << 8);
    if (unit == separator) {
      platform::append_utf8(out, std::u16string_view(m_units));
      return true;
    }
    m_units.push_back(unit);
  }
  platform::append_utf8(out, std::u16string_view(m_units));
  return !m_units.empty();
}

bool named_paths::next_byte(std::uint8_t& out) {
  if (m_begin == m_end && !fill()) return false;
  out = m_buffer[m_begin++];
  return true;
}

// Overwrites the buffer from its start, so call it only once m_begin has reached m_end.
bool named_paths::fill() {
  std::size_t read = 0;
  if (std::error_code ec = m_list->read(m_buffer, read)) {
    // The run ends as for any interrupt.
    if (ec == std::errc::interrupted) return false;
    fail("lecture impossible de", m_list_name, ec);
  }
  m_begin = 0;
  m_end = read;
  return read != 0;
}

}  // namespace cli
