// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/file_system.h"
#include "tree/entry_selection.h"
#include "tree/entry_verdict.h"
#include "tree/repository_attributes.h"

// One directory of the walk, as a worker or the walk lists and examines it.
namespace tree {

class walk_ahead;

// A directory of the walk: opened, listed and its entries examined, by a
// worker ahead of the walk or by the walk itself when it gets there first.
class walk_directory : public std::enable_shared_from_this<walk_directory> {
 public:
  // Valid once walk_ahead::await_listing has returned for it.
  platform::directory& dir() const { return *m_dir; }
  std::error_code open_failure() const { return m_open_failure; }
  std::error_code list_failure() const { return m_list_failure; }
  const std::vector<platform::dir_entry>& entries() const { return m_entries; }
  entry_selection selection() const { return m_selection; }
  // What the repository declares for its entries; null where nothing is
  // read. Valid once listed, like the entries.
  const directory_attributes* attributes() const { return m_attributes.get(); }
  // Hands over the subdirectory that entry `index` is, after a successful
  // listing, when that entry is a directory. Called once for each, by the
  // walk, so that a directory it is done with is let go at once.
  std::shared_ptr<walk_directory> take_subdirectory(std::size_t index) {
    return std::move(m_subdirectories[index]);
  }

 private:
  friend class walk_ahead;
  enum class state : std::uint8_t { waiting, listing, listed };

  // Where it comes in the walk: the index of each subdirectory on the way
  // from the root, among its parent's subdirectories. Depth first order is
  // the lexical order of these.
  std::vector<std::uint32_t> m_order;
  entry_selection m_selection = entry_selection::by_name;
  // Until opened: the parent and the name in it.
  std::shared_ptr<platform::directory> m_parent;
  std::string m_name;
  // Until listed, for a subdirectory: its parent's, from which its own are
  // made once its listing shows what it holds.
  std::shared_ptr<const directory_attributes> m_attributes;
  bool m_has_parents_attributes = false;

  // Guarded by walk_ahead::m_mutex until listed; fixed from then on.
  state m_state = state::waiting;
  bool m_listed_ahead = false;  // by a worker, and counted as held ahead
  std::shared_ptr<platform::directory> m_dir;
  std::error_code m_open_failure;
  std::error_code m_list_failure;
  std::vector<platform::dir_entry> m_entries;
  std::vector<std::shared_ptr<walk_directory>> m_subdirectories;

  // Each written without the lock by whoever claimed its entry, and read by
  // the walk once marked in m_examined.
  std::vector<entry_verdict> m_verdicts;
  // Per entry: a worker's verdict is there, read without the lock.
  std::vector<std::atomic<std::uint8_t>> m_examined;
  // Entries before it were claimed; of those, the ranges [first, second)
  // that a worker gave back unexamined, in walk order, are to be claimed
  // again.
  std::size_t m_next_unclaimed = 0;
  std::vector<std::pair<std::size_t, std::size_t>> m_given_back;
};

}  // namespace tree
