// SPDX-License-Identifier: MIT
#include "tree/walk_ahead.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <tuple>
#include <utility>

#include "platform/temporary_name.h"

namespace tree {
namespace {

// How far the workers may run ahead of the walk: directories held open and
// listed, the entries those listings hold, and entries examined. Enough to
// keep every worker busy through a source tree's directories of a dozen
// entries each, little enough that descriptors (a few hundred, well inside
// the usual limit of 1024) and memory stay flat whatever the tree.
constexpr std::size_t k_directories_ahead = 256;
constexpr std::size_t k_listed_entries_ahead = 32768;
constexpr std::size_t k_entries_ahead = 8192;
// Entries a worker examines in one go: long enough to make the lock rare,
// short enough that the walk waits little for the first of them. A batch
// ends early once it has read this much, so that the rest of a run of long
// files goes to the other threads.
constexpr std::size_t k_batch = 64;
constexpr std::uint64_t k_batch_bytes = 1 << 20;
// Each worker's buffer for reading candidates ahead: what it holds at most
// of a file at a time.
constexpr std::size_t k_worker_scratch = 256 * 1024;

// Takes the copies that killed runs left out of the listing `entries` of
// `dir`, and where `copies` says so out of the directory too. A tidy-up
// never ends a run: a copy in use, gone or that cannot be removed is
// passed over.
void take_out_left_copies(platform::directory& dir, std::vector<platform::dir_entry>& entries,
                          left_copies copies) {
  std::erase_if(entries, [&](const platform::dir_entry& entry) {
    if (entry.is_directory || !platform::is_temporary_name(entry.name)) return false;
    if (copies == left_copies::removed) (void)dir.remove_left_copy(entry.name);
    return true;
  });
}

}  // namespace

walk_ahead::walk_ahead(unsigned workers, entry_examiner examine,
                       excluded_name_test is_excluded_name,
                       subdirectory_attributes attributes_below, left_copies copies)
    : m_examine(std::move(examine)),
      m_is_excluded_name(std::move(is_excluded_name)),
      m_attributes_below(std::move(attributes_below)),
      m_left_copies(copies) {
  m_workers.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    try {
      m_workers.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // No room for another thread (a limit on threads or on address
      // space): the walk goes on with those there are, or alone.
      break;
    }
  }
}

walk_ahead::~walk_ahead() {
  m_stop_reading.store(true, std::memory_order_relaxed);
  {
    const std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_workers_wake.notify_all();
  // The workers are joined by their own destructors, first of the members.
}

std::shared_ptr<walk_directory> walk_ahead::add_root(
    std::unique_ptr<platform::directory> dir, entry_selection selection,
    std::shared_ptr<const directory_attributes> attributes) {
  auto root = std::make_shared<walk_directory>();
  root->m_dir = std::move(dir);
  root->m_selection = selection;
  root->m_attributes = std::move(attributes);
  {
    const std::lock_guard lock(m_mutex);
    root->m_order = next_root_order();
    m_to_list.emplace(root->m_order, root);
  }
  m_workers_wake.notify_all();
  return root;
}

std::shared_ptr<walk_directory> walk_ahead::add_named(
    std::shared_ptr<platform::directory> dir, std::vector<platform::dir_entry> files,
    std::shared_ptr<const directory_attributes> attributes) {
  auto named = std::make_shared<walk_directory>();
  named->m_dir = std::move(dir);
  named->m_selection = entry_selection::as_named;
  named->m_attributes = std::move(attributes);
  named->m_entries = std::move(files);
  {
    const std::lock_guard lock(m_mutex);
    named->m_order = next_root_order();
    publish_listing(*named);
  }
  m_workers_wake.notify_all();
  return named;
}

void walk_ahead::await_listing(walk_directory& d) {
  std::unique_lock lock(m_mutex);
  if (d.m_state == walk_directory::state::waiting) {
    d.m_state = walk_directory::state::listing;
    m_to_list.erase(d.m_order);
    lock.unlock();
    open_and_list(d);
    lock.lock();
    publish_listing(d);
    lock.unlock();
    m_workers_wake.notify_all();
    return;
  }
  while (d.m_state != walk_directory::state::listed) {
    if (help(lock)) continue;
    m_walk_waits = true;
    m_walk_wakes.wait(lock, [&d] { return d.m_state == walk_directory::state::listed; });
    m_walk_waits = false;
  }
  if (d.m_listed_ahead) {
    d.m_listed_ahead = false;
    release_directory(d);
  }
}

void walk_ahead::release_directory(const walk_directory& d) {
  --m_directories_ahead;
  m_listed_entries_ahead -= d.m_entries.size();
  if (m_directories_full && m_directories_ahead <= k_directories_ahead / 2 &&
      m_listed_entries_ahead <= k_listed_entries_ahead / 2) {
    m_directories_full = false;
    m_workers_wake.notify_all();
  }
}

void walk_ahead::release_entry() {
  const std::size_t left = m_entries_ahead.fetch_sub(1) - 1;
  if (left > k_entries_ahead / 2 || !m_entries_full.load()) return;
  const std::lock_guard lock(m_mutex);
  if (!m_entries_full.load()) return;
  m_entries_full.store(false);
  m_workers_wake.notify_all();
}

bool walk_ahead::help(std::unique_lock<std::mutex>& lock) {
  step next = next_step();
  if (next.what == step::kind::none) return false;
  if (m_walk_scratch.empty()) {
    // Without it the walk still lists and examines; it reads nothing ahead.
    try {
      m_walk_scratch.resize(k_worker_scratch);
    } catch (const std::bad_alloc&) {
    }
  }
  if (next.what == step::kind::list)
    list_ahead(lock, std::move(next.dir));
  else
    examine_ahead(lock, std::move(next.dir), m_walk_scratch);
  return true;
}

void walk_ahead::tell_walk() {
  if (m_walk_waits) m_walk_wakes.notify_one();
}

const entry_verdict* walk_ahead::await_examined(walk_directory& d, std::size_t index) {
  // Most entries are there before the walk: taken without the lock, which
  // the walk would otherwise ask for once per entry.
  if (index < d.m_examined.size() && d.m_examined[index].load(std::memory_order_acquire))
    return take_examined(d, index);
  std::unique_lock lock(m_mutex);
  // Entries are taken in order: one that no worker holds is the first that
  // nobody took, or the first of those given back.
  if (index >= d.m_next_unclaimed) {
    d.m_next_unclaimed = index + 1;
    drop_when_all_claimed(d);
    return nullptr;
  }
  if (!d.m_given_back.empty() && d.m_given_back.front().first == index) {
    claim_given_back(d, 1);
    drop_when_all_claimed(d);
    return nullptr;
  }
  while (d.m_examined[index].load() == 0) {
    if (help(lock)) continue;
    m_walk_waits = true;
    m_walk_wakes.wait(lock, [&d, index] { return d.m_examined[index].load() != 0; });
    m_walk_waits = false;
  }
  lock.unlock();
  return take_examined(d, index);
}

const entry_verdict* walk_ahead::take_examined(walk_directory& d, std::size_t index) {
  release_entry();
  entry_verdict& verdict = d.m_verdicts[index];
  // Examined before the walk changed something that may have changed it.
  if (verdict.changes_seen == changes()) return &verdict;
  // The walk opens it again itself.
  verdict.held.reset();
  return nullptr;
}

void walk_ahead::work() {
  // Without its buffer a worker still lists and examines; it reads nothing.
  rewrite::byte_buffer scratch;
  try {
    scratch.resize(k_worker_scratch);
  } catch (const std::bad_alloc&) {
  }
  std::unique_lock lock(m_mutex);
  for (;;) {
    step next;
    m_workers_wake.wait(lock, [this, &next] {
      next = next_step();
      return m_stopping || next.what != step::kind::none;
    });
    if (m_stopping) return;
    if (next.what == step::kind::list)
      list_ahead(lock, std::move(next.dir));
    else
      examine_ahead(lock, std::move(next.dir), scratch);
  }
}

walk_ahead::step walk_ahead::next_step() {
  if (m_entries_ahead.load() + k_batch > k_entries_ahead) m_entries_full.store(true);
  if (m_directories_ahead >= k_directories_ahead ||
      m_listed_entries_ahead >= k_listed_entries_ahead)
    m_directories_full = true;
  step examine;
  // Every worker may take a batch of the same directory: the earliest, which
  // the walk needs first.
  if (!m_entries_full.load() && !m_to_examine.empty())
    examine = {step::kind::examine, m_to_examine.begin()->second};
  step list;
  if (!m_directories_full && !m_to_list.empty())
    list = {step::kind::list, m_to_list.begin()->second};
  if (examine.what == step::kind::none) return list;
  if (list.what == step::kind::none) return examine;
  // A directory's entries come before everything that follows it in the
  // order: its subdirectories, then its later siblings.
  return examine.dir->m_order < list.dir->m_order ? examine : list;
}

void walk_ahead::list_ahead(std::unique_lock<std::mutex>& lock, std::shared_ptr<walk_directory> d) {
  d->m_state = walk_directory::state::listing;
  d->m_listed_ahead = true;
  ++m_directories_ahead;
  m_to_list.erase(d->m_order);
  lock.unlock();
  open_and_list(*d);
  lock.lock();
  m_listed_entries_ahead += d->m_entries.size();
  publish_listing(*d);
  tell_walk();
  // Its entries and subdirectories are new steps for the others.
  m_workers_wake.notify_all();
}

void walk_ahead::examine_ahead(std::unique_lock<std::mutex>& lock,
                               std::shared_ptr<walk_directory> d, std::span<std::uint8_t> scratch) {
  // Entries given back come first: they come before the others in the walk.
  std::size_t begin;
  std::size_t end;
  if (!d->m_given_back.empty()) {
    std::tie(begin, end) = claim_given_back(*d, k_batch);
  } else {
    begin = d->m_next_unclaimed;
    end = std::min(d->m_entries.size(), begin + k_batch);
    d->m_next_unclaimed = end;
  }
  m_entries_ahead += end - begin;
  drop_when_all_claimed(*d);
  lock.unlock();
  // Entries and listing stay as they are from the listing on, and the
  // verdicts claimed are this worker's alone: no lock needed.
  read_ahead_slot slot(*this, *d, scratch, end);
  std::size_t done = begin;
  for (std::uint64_t bytes_read = 0; done < slot.m_end && bytes_read < k_batch_bytes; ++done) {
    slot.m_next = done + 1;
    bytes_read += examine(*d, done, slot);
  }
  lock.lock();
  for (std::size_t i = begin; i < done; ++i) d->m_examined[i].store(1, std::memory_order_release);
  if (!slot.m_handed_on && done < end) {
    give_back(*d, done, end);
    m_workers_wake.notify_one();
  }
  tell_walk();
}

void read_ahead_slot::hand_on_rest_of_batch() {
  if (!m_handed_on) m_ahead.hand_on(*this);
}

void walk_ahead::hand_on(read_ahead_slot& slot) {
  const bool gives_back = slot.m_next < slot.m_end;
  if (gives_back) {
    const std::lock_guard lock(m_mutex);
    give_back(slot.m_dir, slot.m_next, slot.m_end);
  }
  slot.m_end = slot.m_next;
  slot.m_handed_on = true;
  if (gives_back) m_workers_wake.notify_one();
}

void walk_ahead::give_back(walk_directory& d, std::size_t from, std::size_t to) {
  // In walk order among the others given back, so that the earliest is
  // taken first.
  const auto later = std::find_if(d.m_given_back.begin(), d.m_given_back.end(),
                                  [from](const auto& range) { return range.first > from; });
  d.m_given_back.insert(later, {from, to});
  m_entries_ahead -= to - from;
  m_to_examine.emplace(d.m_order, d.shared_from_this());
}

std::pair<std::size_t, std::size_t> walk_ahead::claim_given_back(walk_directory& d,
                                                                 std::size_t most) {
  auto& [from, to] = d.m_given_back.front();
  const std::pair<std::size_t, std::size_t> claimed = {from, std::min(to, from + most)};
  from = claimed.second;
  if (from == to) d.m_given_back.erase(d.m_given_back.begin());
  return claimed;
}

void walk_ahead::drop_when_all_claimed(walk_directory& d) {
  if (d.m_next_unclaimed == d.m_entries.size() && d.m_given_back.empty())
    m_to_examine.erase(d.m_order);
}

void walk_ahead::open_and_list(walk_directory& d) {
  try {
    if (!d.m_dir) {
      std::unique_ptr<platform::directory> dir;
      d.m_open_failure = d.m_parent->open_subdirectory(d.m_name, dir);
      // The parent's handle is not needed any more for this one.
      d.m_parent.reset();
      if (d.m_open_failure) return;
      d.m_dir = std::move(dir);
    }
    d.m_list_failure = d.m_dir->list(d.m_entries);
    // Here every listing passes, whoever makes it: the walk or a worker.
    if (!d.m_list_failure) take_out_left_copies(*d.m_dir, d.m_entries, m_left_copies);
    if (!d.m_list_failure && d.m_has_parents_attributes && d.m_attributes)
      d.m_attributes = m_attributes_below(*d.m_attributes, d.m_name, *d.m_dir, d.m_entries);
  } catch (const std::bad_alloc&) {
    d.m_list_failure = std::make_error_code(std::errc::not_enough_memory);
  }
}

void walk_ahead::publish_listing(walk_directory& d) {
  d.m_state = walk_directory::state::listed;
  if (d.m_open_failure || d.m_list_failure) return;
  try {
    const std::size_t count = d.m_entries.size();
    const bool is_shared = !m_workers.empty();
    if (is_shared) {
      d.m_verdicts.resize(count);
      d.m_examined = std::vector<std::atomic<std::uint8_t>>(count);
    }
    std::uint32_t subdirectory_index = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const platform::dir_entry& entry = d.m_entries[i];
      if (!entry.is_directory) continue;
      // Most directories hold none.
      if (d.m_subdirectories.empty()) d.m_subdirectories.resize(count);
      auto sub = std::make_shared<walk_directory>();
      // Only workers need to know where it comes in the walk.
      if (is_shared) {
        sub->m_order = d.m_order;
        sub->m_order.push_back(subdirectory_index++);
      }
      sub->m_selection = d.m_selection == entry_selection::none || m_is_excluded_name(entry.name)
                             ? entry_selection::none
                             : entry_selection::by_name;
      sub->m_parent = d.m_dir;
      sub->m_name = entry.name;
      // Nothing below an excluded name is a candidate: no attributes needed.
      if (sub->m_selection != entry_selection::none) sub->m_attributes = d.m_attributes;
      sub->m_has_parents_attributes = true;
      if (is_shared) m_to_list.emplace(sub->m_order, sub);
      d.m_subdirectories[i] = std::move(sub);
    }
    if (count > 0 && is_shared) m_to_examine.emplace(d.m_order, d.shared_from_this());
  } catch (const std::bad_alloc&) {
    d.m_list_failure = std::make_error_code(std::errc::not_enough_memory);
  }
}

std::uint64_t walk_ahead::examine(walk_directory& d, std::size_t index, read_ahead_slot& slot) {
  entry_verdict& out = d.m_verdicts[index];
  out = entry_verdict{};
  out.changes_seen = changes();
  try {
    return m_examine(*d.m_dir, d.m_entries[index], d.m_selection, d.m_attributes.get(), slot, out);
  } catch (const std::bad_alloc&) {
    out.ahead.reset();
    out.held.reset();
    out.fail(std::make_error_code(std::errc::not_enough_memory));
    return 0;
  }
}

}  // namespace tree
