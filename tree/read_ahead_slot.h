// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// The buffer a thread lends for reading candidates ahead of the walk.
namespace tree {

class walk_ahead;
class walk_directory;

// What a worker (or the walk, when it helps) lends the examiner for reading
// a candidate ahead of the walk: its own buffer, empty where none could be
// made, and the way to let the rest of its batch go to other threads while a
// long read goes on.
class read_ahead_slot {
 public:
  std::span<std::uint8_t> buffer() const { return m_buffer; }
  // The read goes on past the buffer: the entries of the batch not yet
  // examined are handed to other threads. Only the first call does it.
  void hand_on_rest_of_batch();

 private:
  friend class walk_ahead;
  read_ahead_slot(walk_ahead& ahead, walk_directory& dir, std::span<std::uint8_t> buffer,
                  std::size_t end)
      : m_ahead(ahead), m_dir(dir), m_buffer(buffer), m_end(end) {}

  walk_ahead& m_ahead;
  walk_directory& m_dir;
  std::span<std::uint8_t> m_buffer;
  std::size_t m_next = 0;    // the entry after the one being examined
  std::size_t m_end;         // where the batch ends
  bool m_handed_on = false;  // the rest of the batch was given back
};

}  // namespace tree
