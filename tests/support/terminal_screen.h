// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "text/utf8.h"

namespace test_support {

// What a terminal shows of the stream it is fed: a carriage return takes
// the cursor to the start of its line, a line feed to the start of the
// next one (as a terminal that turns LF into CR LF does), and any other
// character overwrites the cell under the cursor. Rows do not wrap, and
// the cursor is always on the last one.
class terminal_screen {
 public:
  // `stream` holds whole characters.
  void feed(std::string_view stream) {
    for (std::size_t i = 0; i < stream.size();) {
      const text::decoded d = text::decode_at(stream, i);
      const std::size_t length = d.length == 0 ? 1 : d.length;
      const std::string_view cell = stream.substr(i, length);
      i += length;
      if (cell == "\r") {
        m_column = 0;
      } else if (cell == "\n") {
        m_rows.emplace_back();
        m_column = 0;
      } else {
        std::vector<std::string>& row = m_rows.back();
        if (row.size() <= m_column) row.resize(m_column + 1, " ");
        row[m_column++] = cell;
      }
    }
  }

  // The row the cursor is on, trailing blanks dropped.
  std::string cursor_row() const { return row_text(m_rows.back()); }

  // All rows joined with line feeds, trailing blanks dropped.
  std::string text() const {
    std::string screen;
    for (std::size_t r = 0; r < m_rows.size(); ++r) {
      screen += row_text(m_rows[r]);
      if (r + 1 < m_rows.size()) screen += '\n';
    }
    return screen;
  }

 private:
  static std::string row_text(const std::vector<std::string>& row) {
    std::string line;
    for (const std::string& cell : row) line += cell;
    line.erase(line.find_last_not_of(' ') + 1);
    return line;
  }

  std::vector<std::vector<std::string>> m_rows = std::vector<std::vector<std::string>>(1);
  std::size_t m_column = 0;
};

// What a terminal shows once it has received `stream`.
inline std::string final_screen(std::string_view stream) {
  terminal_screen screen;
  screen.feed(stream);
  return screen.text();
}

}  // namespace test_support
