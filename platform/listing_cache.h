// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_system.h"

namespace platform {

// What a directory's last listing said of each entry (`Answer`: its type,
// its attributes), given once for each entry, whatever the order and the
// thread that asks: an entry asked again, or one of another listing, is
// asked of the system instead. The threads that examine the directory's
// entries share it.
template <class Answer>
class listing_cache {
 public:
  // Forgets the last listing and calls `list(*this)`, which adds the new
  // one's entries, with no answer taken meanwhile.
  template <class List>
  auto relist(List&& list) {
    const std::lock_guard lock(m_mutex);
    m_entries.clear();
    m_names.clear();
    return list(*this);
  }

  // Makes room for `count` more entries; only while relisting.
  void reserve(std::size_t count) { m_entries.reserve(m_entries.size() + count); }

  // Adds entry `name` with its answer; only while relisting. Returns its
  // place, dir_entry::listed_at.
  std::size_t add(std::string_view name, Answer answer) {
    m_entries.push_back({m_names.size(), name.size(), answer, false});
    m_names += name;
    return m_entries.size() - 1;
  }

  // What the last listing said of `entry`, the first time it is asked for;
  // nothing otherwise.
  std::optional<Answer> take(const dir_entry& entry) {
    const std::lock_guard lock(m_mutex);
    if (entry.listed_at >= m_entries.size()) return {};
    listed_entry& e = m_entries[entry.listed_at];
    if (std::string_view(m_names).substr(e.name_offset, e.name_length) != entry.name ||
        std::exchange(e.was_asked, true))
      return {};
    return e.answer;
  }

 private:
  // An entry as listed: its name, in m_names, its answer, and whether it
  // was asked since.
  struct listed_entry {
    std::size_t name_offset;
    std::size_t name_length;
    Answer answer;
    bool was_asked;
  };

  std::mutex m_mutex;
  std::vector<listed_entry> m_entries;
  std::string m_names;
};

}  // namespace platform
