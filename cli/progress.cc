// SPDX-License-Identifier: MIT
#include "cli/progress.h"

#include <utility>

#include "text/utf8.h"

namespace cli {
namespace {

using namespace std::chrono_literals;

constexpr auto k_first_draw_after = 1s;
constexpr auto k_redraw_interval = 100ms;
// A status query costs far more than reading the clock, but there is no
// need to read it at every entry either. It is read at every directory and
// candidate too, for walks where entries come slowly.
constexpr std::uint64_t k_entries_per_clock_read = 256;
constexpr std::size_t k_default_width = 80;
// What gathered lines for standard output reach before they are written:
// a pipe's capacity on Linux, a few hundred lines.
constexpr std::size_t k_output_batch = 64 * 1024;

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

std::size_t columns_of_character(char32_t c) { return c >= 0x1100 ? 2 : 1; }

// `text` with every control character and every byte outside a valid
// sequence replaced by '?': a line feed or an escape in a name must not
// move the cursor away from the line being redrawn.
std::string printable(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const text::decoded d = text::decode_at(text, i);
    if (d.length == 0 || is_control(d.code_point)) {
      out += '?';
      i += d.length == 0 ? 1 : d.length;
    } else {
      out.append(text.substr(i, d.length));
      i += d.length;
    }
  }
  return out;
}

// The longest prefix of `text` (valid UTF-8) that fits in `width` columns.
std::string_view cut_to_width(std::string_view text, std::size_t width) {
  std::size_t used = 0;
  for (std::size_t i = 0; i < text.size();) {
    const text::decoded d = text::decode_at(text, i);
    used += columns_of_character(d.code_point);
    if (used > width) return text.substr(0, i);
    i += d.length;
  }
  return text;
}

}  // namespace

std::size_t columns_of(std::string_view text) {
  std::size_t columns = 0;
  for (std::size_t i = 0; i < text.size();) {
    const text::decoded d = text::decode_at(text, i);
    columns += columns_of_character(d.code_point);
    i += d.length == 0 ? 1 : d.length;
  }
  return columns;
}

std::string status_text(const progress_counts& counts, std::string_view directory,
                        std::size_t width) {
  const std::string line = std::to_string(counts.entries) + " entrées examinées, " +
                           std::to_string(counts.read) + " fichiers lus, " +
                           std::to_string(counts.to_convert) +
                           " à convertir : " + printable(directory.empty() ? "." : directory);
  return std::string(cut_to_width(line, width));
}

progress_line::progress_line(platform::console& con, clock now, output_batching batching)
    : m_con(con),
      m_now(std::move(now)),
      m_drawing(con.error_is_terminal()),
      m_output_on_terminal(m_drawing && con.output_is_error_terminal()),
      m_gathering(batching == output_batching::allowed && !con.output_is_terminal()) {
  if (m_drawing) m_start = m_now();
}

void progress_line::directory_listed(std::string_view path) {
  if (!m_drawing) return;
  m_directory.assign(path);
  draw_if_due();
}

void progress_line::entry_examined() {
  if (++m_counts.entries % k_entries_per_clock_read == 0) draw_if_due();
}

void progress_line::candidate_done(bool needed_conversion) {
  ++m_counts.read;
  if (needed_conversion) ++m_counts.to_convert;
  draw_if_due();
}

void progress_line::walk_finished() {
  erase();
  m_drawing = false;
  write_gathered();
  m_gathering = false;
}

void progress_line::draw_if_due() {
  if (!m_drawing) return;
  const auto now = m_now();
  if (now - m_start < k_first_draw_after) return;
  if (m_has_drawn && now - m_last_draw < k_redraw_interval) return;
  m_has_drawn = true;
  m_last_draw = now;
  std::size_t width = m_con.error_terminal_width();
  if (width == 0) width = k_default_width;
  // One column short of the width: a character in the last column makes
  // some terminals move to the next line at once, Windows consoles among them.
  m_text = status_text(m_counts, m_directory, width - 1);
  show();
}

// Draws m_text over what the line shows.
void progress_line::show() {
  const std::size_t columns = columns_of(m_text);
  std::string line(1, '\r');
  line += m_text;
  // Blank what a longer earlier line leaves behind.
  if (columns < m_shown_columns) line.append(m_shown_columns - columns, ' ');
  m_con.write_err(line);
  m_shown_columns = columns;
}

// Spaces over the line rather than an escape sequence: every terminal and
// console takes them, with no mode to switch on.
void progress_line::erase() {
  if (m_shown_columns == 0) return;
  std::string blank(m_shown_columns + 2, ' ');
  blank.front() = '\r';
  blank.back() = '\r';
  m_con.write_err(blank);
  m_shown_columns = 0;
}

std::error_code progress_line::write_out(std::string_view text) {
  if (m_output_failure) return std::exchange(m_output_failure, {});
  if (m_gathering) return gather(text);
  if (!m_output_on_terminal || m_shown_columns == 0) return m_con.write_out(text);
  erase();
  const std::error_code ec = m_con.write_out(text);
  // The same figures again: new ones wait for their tenth of a second,
  // but the line must not be gone until then.
  if (!ec) show();
  return ec;
}

std::error_code progress_line::gather(std::string_view text) {
  m_gathered += text;
  if (m_gathered.size() < k_output_batch) return {};
  write_gathered();
  return std::exchange(m_output_failure, {});
}

void progress_line::write_gathered() {
  if (m_gathered.empty()) return;
  const std::error_code ec = m_con.write_out(m_gathered);
  m_gathered.clear();
  if (ec && !m_output_failure) m_output_failure = ec;
}

// Reports end the run: the status line does not come back after them. The
// lines before a report go out before it.
void progress_line::write_err(std::string_view text) {
  write_gathered();
  erase();
  m_con.write_err(text);
}

bool progress_line::output_is_terminal() { return m_con.output_is_terminal(); }

bool progress_line::error_is_terminal() { return m_con.error_is_terminal(); }

bool progress_line::output_is_error_terminal() { return m_output_on_terminal; }

std::size_t progress_line::error_terminal_width() { return m_con.error_terminal_width(); }

}  // namespace cli
