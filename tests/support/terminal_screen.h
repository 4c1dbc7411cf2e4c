#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "text/utf8.h"

namespace test_support {

// What a terminal shows once it has received `stream`: a carriage return
// takes the cursor to the start of its line, a line feed to the start of
// the next one (as a terminal that turns LF into CR LF does), and any other
// character overwrites the cell under the cursor. Rows come back joined
// with line feeds, trailing blanks dropped. Rows do not wrap.
inline std::string final_screen(std::string_view stream) {
  std::vector<std::vector<std::string>> rows(1);
  std::size_t column = 0;
  for (std::size_t i = 0; i < stream.size();) {
    const text::decoded d = text::decode_at(stream, i);
    const std::size_t length = d.length == 0 ? 1 : d.length;
    const std::string_view cell = stream.substr(i, length);
    i += length;
    if (cell == "\r") {
      column = 0;
    } else if (cell == "\n") {
      rows.emplace_back();
      column = 0;
    } else {
      std::vector<std::string>& row = rows.back();
      if (row.size() <= column) row.resize(column + 1, " ");
      row[column++] = cell;
    }
  }
  std::string screen;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::string line;
    for (const std::string& cell : rows[r]) line += cell;
    line.erase(line.find_last_not_of(' ') + 1);
    screen += line;
    if (r + 1 < rows.size()) screen += '\n';
  }
  return screen;
}

}  // namespace test_support
