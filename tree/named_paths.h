// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/file_system.h"

// The paths a run names, read from the command line and from a list.
namespace tree {

// Where the named paths come from: words of the command line, then a list
// ("-" for standard input), by lines or, where `null_separated`, by NUL.
struct named_path_sources {
  std::span<const std::string> words;
  std::optional<std::string> list;
  bool null_separated = false;
};

// The paths a run with --files or --files-from names, one at a time: the
// positional words first, then the list's, read as the run takes them, so
// that a list of any length costs one buffer.
//
// A list holds one path a line, a final CR of a line not being part of it,
// and a UTF-8 byte order mark at its start skipped, as Windows editors
// write one; or, separated by NUL bytes, names of any bytes. An empty line
// or piece names nothing. A list that begins with the UTF-16 little-endian
// mark, as Windows PowerShell 5 writes files, is read in those units, each
// name taken to UTF-8. No name holds a NUL: in a list read by lines, one
// ends the run with a report, and none of the list's names is taken when
// it lies in the list's first 64 KiB (where a UTF-16 list without its mark
// shows one at once).
class named_paths {
 public:
  // Opens the list `sources` name, if any. Throws fatal_error when it
  // cannot be opened.
  named_paths(const named_path_sources& sources, platform::file_system& fs);

  // The next path, into `out`; false once all are taken, or once an
  // interrupt came while the list was awaited. Throws fatal_error when the
  // list cannot be read, or when it is read by lines and a NUL comes
  // before the next name's end.
  bool next(std::string& out);

  // Whether the next path can be had without waiting for the list's
  // writer: it lies among the positional words or in what was read.
  bool has_next_at_hand() const {
    return m_next_word < m_words.size() || (m_list && m_begin < m_end);
  }

  // The file the list is read from, where it is one: the run reads it
  // while it goes on, so it is never converted.
  const std::optional<platform::file_identity>& list_identity() const { return m_list_identity; }

 private:
  // The next piece of the list into `out`, empty ones included.
  bool next_in_list(std::string& out);
  bool next_in_utf16_list(std::string& out);
  // Reads the list's first bytes and takes its UTF-16 mark, if it has one;
  // by lines, reads its first 64 KiB, or all of it when shorter, and fails
  // when they hold a NUL.
  void read_start();
  bool holds_nul() const;
  [[noreturn]] void fail_nul() const;
  bool next_byte(std::uint8_t& out);
  // Reads the next bytes of the list into the buffer; false at its end.
  bool fill();
  // Reads more of the list into the buffer from `at`: how many bytes came,
  // 0 at its end or once an interrupt came.
  std::size_t read_into(std::size_t at);

  std::span<const std::string> m_words;
  std::size_t m_next_word = 0;
  std::unique_ptr<platform::file_reader> m_list;
  std::string m_list_name;  // for reports
  std::optional<platform::file_identity> m_list_identity;
  bool m_by_lines = true;
  std::vector<std::uint8_t> m_buffer;
  std::size_t m_begin = 0;  // the part of the buffer not yet taken
  std::size_t m_end = 0;
  bool m_at_start = true;  // no piece of the list taken yet
  bool m_utf16 = false;
  std::u16string m_units;  // the piece being read from a UTF-16 list
};

}  // namespace tree
