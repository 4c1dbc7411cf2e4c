// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/file_system.h"
#include "rewrite/byte_buffer.h"
#include "tree/entry_selection.h"
#include "tree/entry_verdict.h"
#include "tree/read_ahead_slot.h"
#include "tree/repository_attributes.h"
#include "tree/walk_directory.h"

// The workers that list directories and examine entries ahead of the
// walk, in its order.
namespace tree {

// Examines entry `entry` of `dir` into `out`, which comes fresh; a candidate
// is read ahead where `slot` has a buffer. Returns the bytes it read. Called
// from any thread.
// `attributes` are those the repository declares for the entries of `dir`;
// null where none are read.
using entry_examiner = std::function<std::uint64_t(
    platform::directory& dir, const platform::dir_entry& entry, entry_selection selection,
    const directory_attributes* attributes, read_ahead_slot& slot, entry_verdict& out)>;

// Whether a directory of that name makes everything below it excluded.
using excluded_name_test = std::function<bool(const std::string& name)>;

// The attributes of subdirectory `name` of a directory whose own are
// `parent`, opened as `dir` and listed as `entries`. Called from any thread.
using subdirectory_attributes = std::function<std::shared_ptr<const directory_attributes>(
    const directory_attributes& parent, const std::string& name, platform::directory& dir,
    const std::vector<platform::dir_entry>& entries)>;

// What the walk does with the copies that runs killed while they made a
// backup left under a temporary name (platform::is_temporary_name) in the
// directories it lists: they are never entries of the walk, and a run that
// writes removes those that no live run still makes.
enum class left_copies : std::uint8_t { left, removed };

// Worker threads that open and list directories and examine their entries
// ahead of the walk, in the walk's own order (each directory's entries in
// listing order, subdirectories depth first), while the walk takes the
// results in that order on its own thread. What is done ahead is bounded:
// a fixed number of directories held open, of the entries they list and of
// entries examined, so memory and descriptors stay flat on any tree. With
// no worker, the walk does each
// step itself when it gets there, exactly as a walk without this would.
//
// Failures found ahead are kept with the step that met them, for the walk
// to report when it gets there; whatever lies beyond is then dropped with
// this object, whose destruction stops and joins every worker.
class walk_ahead {
 public:
  walk_ahead(unsigned workers, entry_examiner examine, excluded_name_test is_excluded_name,
             subdirectory_attributes attributes_below, left_copies copies);
  ~walk_ahead();
  walk_ahead(const walk_ahead&) = delete;
  walk_ahead& operator=(const walk_ahead&) = delete;

  // A root of the walk, already open, to be listed; it comes after those
  // added before.
  // `attributes` are what the repository declares for its entries, where
  // they are read.
  std::shared_ptr<walk_directory> add_root(std::unique_ptr<platform::directory> dir,
                                           entry_selection selection,
                                           std::shared_ptr<const directory_attributes> attributes);
  // Named files, all of them entries of `dir`, to be examined as a listed
  // directory's entries are, taken as named; they come after what was
  // added before.
  std::shared_ptr<walk_directory> add_named(std::shared_ptr<platform::directory> dir,
                                            std::vector<platform::dir_entry> files,
                                            std::shared_ptr<const directory_attributes> attributes);

  // Waits until `d` is opened and listed, doing it here when no worker has
  // begun.
  void await_listing(walk_directory& d);

  // The verdict on entry `index` of `d`, taken in listing order, when it was
  // examined ahead and nothing the walk changed since (see note_change) may
  // have changed it; valid until the next call. Nothing when the walk is to
  // examine the entry itself: no worker had begun it, or it may be stale.
  // Alone, the walk examines each entry itself, with nothing to share.
  const entry_verdict* await_entry(walk_directory& d, std::size_t index) {
    return m_workers.empty() ? nullptr : await_examined(d, index);
  }

  // Set once this is being destroyed: a worker reading a long file stops.
  bool is_stopping() const { return m_stop_reading.load(std::memory_order_relaxed); }

  // The walk has added a file to the tree: every verdict found before may
  // be stale.
  void note_change() { m_changes.fetch_add(1, std::memory_order_acq_rel); }
  std::uint64_t changes() const { return m_changes.load(std::memory_order_acquire); }

 private:
  using order_key = std::vector<std::uint32_t>;

  void work();
  const entry_verdict* await_examined(walk_directory& d, std::size_t index);
  // Lists `d`, or examines a batch of its entries, ahead of the walk: taken
  // under the lock, done without it.
  void list_ahead(std::unique_lock<std::mutex>& lock, std::shared_ptr<walk_directory> d);
  void examine_ahead(std::unique_lock<std::mutex>& lock, std::shared_ptr<walk_directory> d,
                     std::span<std::uint8_t> scratch);
  // Opens and lists `d`, and reads the attributes it holds, without the
  // lock.
  void open_and_list(walk_directory& d);
  // Examines entry `index` of `d`; returns the bytes it read.
  std::uint64_t examine(walk_directory& d, std::size_t index, read_ahead_slot& slot);
  friend class read_ahead_slot;
  // For a long read: gives the rest of its batch back and frees the
  // directory for the others. Called without the lock.
  void hand_on(read_ahead_slot& slot);

  struct step {
    enum class kind : std::uint8_t { none, list, examine } what = kind::none;
    std::shared_ptr<walk_directory> dir;
  };
  // The earliest step in walk order that a worker may take within the
  // bounds, under the lock; marks a bound that is reached.
  step next_step();

  // Publishes a listing, under the lock: its subdirectories and entries
  // become steps to take.
  void publish_listing(walk_directory& d);
  // The order of the next root or named files, under the lock.
  std::vector<std::uint32_t> next_root_order() { return {m_roots++}; }

  const entry_examiner m_examine;
  std::uint32_t m_roots = 0;
  const excluded_name_test m_is_excluded_name;
  const subdirectory_attributes m_attributes_below;
  const left_copies m_left_copies;
  std::atomic<std::uint64_t> m_changes = 0;
  std::atomic<bool> m_stop_reading = false;

  // Frees room ahead: once the workers have filled a bound, they wait until
  // the walk has taken half of it, and then go on in one burst rather than
  // a step at a time.
  void release_entry();
  // The verdict a worker left for entry `index` of `d`.
  const entry_verdict* take_examined(walk_directory& d, std::size_t index);
  void release_directory(const walk_directory& d);
  // A step was done that the walk may be waiting for.
  void tell_walk();
  // Rather than wait for a worker, the walk takes the earliest step left,
  // under the lock; false when there is none. Sleeping and waking at each
  // step would cost more than most steps.
  bool help(std::unique_lock<std::mutex>& lock);
  // Hands entries claimed but not examined back, under the lock.
  void give_back(walk_directory& d, std::size_t from, std::size_t to);
  // Claims up to `most` entries of the first range given back in `d`, under
  // the lock; returns them as [first, second).
  std::pair<std::size_t, std::size_t> claim_given_back(walk_directory& d, std::size_t most);
  // Takes `d` off the directories with entries to examine once every entry
  // is claimed, under the lock.
  void drop_when_all_claimed(walk_directory& d);

  // The walk's buffer for reading candidates when it helps, made the first
  // time.
  rewrite::byte_buffer m_walk_scratch;

  std::mutex m_mutex;
  std::condition_variable m_walk_wakes;    // the walk waits for a worker's step
  std::condition_variable m_workers_wake;  // workers wait for steps and room
  bool m_walk_waits = false;
  // Directories waiting to be listed, and listed ones with entries left to
  // examine, in walk order.
  std::map<order_key, std::shared_ptr<walk_directory>> m_to_list;
  std::map<order_key, std::shared_ptr<walk_directory>> m_to_examine;
  std::size_t m_directories_ahead = 0;     // listed by workers, not yet reached
  std::size_t m_listed_entries_ahead = 0;  // the entries of those
  // Claimed by workers, not yet reached; taken down without the lock.
  std::atomic<std::size_t> m_entries_ahead = 0;
  bool m_directories_full = false;  // a bound was reached and is not half free yet
  std::atomic<bool> m_entries_full = false;
  bool m_stopping = false;

  // Last: started once everything above is ready, joined first. They stop
  // on m_stopping: a wait on a stop token needs a callback per wait, and
  // the flag under the lock is all it takes here.
  std::vector<std::jthread> m_workers;
};

}  // namespace tree
