// SPDX-License-Identifier: MIT
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_system.h"

// Rewrites opened ahead of their turn by the workers, held for the
// conversion.
namespace rewrite {

class rewrites_ahead;

// A file opened for its rewrite ahead of the pass, by a worker, and held
// until the pass takes it in its turn or the run lets it go. The worker
// that opened it reads it first, until it puts it down.
class held_rewrite {
 public:
  // In the hands of the calling worker; `holder` lists it before it opens
  // anything, so that the run never misses a rewrite held ahead.
  explicit held_rewrite(rewrites_ahead& holder) : m_holder(holder) {}
  ~held_rewrite();
  held_rewrite(const held_rewrite&) = delete;
  held_rewrite& operator=(const held_rewrite&) = delete;

  // For the worker that opened it, until it puts it down.
  platform::file_rewriter& in_hand() { return *m_in_hand; }
  // The worker is done with it: from now on the run may let it go.
  void put_down();

  // The rewrite, for the pass to go on with; nothing once it was let go.
  // Called once.
  std::unique_ptr<platform::file_rewriter> take();

 private:
  friend class rewrites_ahead;
  // Under the holder's lock.
  void put_down_under_lock();
  void let_go();

  rewrites_ahead& m_holder;
  platform::file_rewriter* m_in_hand = nullptr;
  // Guarded by the holder's lock, as are the rest.
  std::unique_ptr<platform::file_rewriter> m_rewriter;
  bool m_is_in_hand = true;
  bool m_is_let_go_when_put_down = false;
  bool m_is_listed = false;
  std::size_t m_place = 0;  // in the holder's list, while it is there
};

// The rewrites held ahead of the pass. While one holds its file, the run's
// own opens of that file by another name (a link to it, a path named
// twice) fail as busy: the run then lets go of them all.
class rewrites_ahead {
 public:
  rewrites_ahead() = default;
  rewrites_ahead(const rewrites_ahead&) = delete;
  rewrites_ahead& operator=(const rewrites_ahead&) = delete;

  // Opens `name` of `dir` for its rewrite ahead, in the hands of the
  // calling worker, where the system gives one (see
  // directory::open_for_rewrite_ahead) and fewer than the most are held;
  // nothing otherwise.
  std::unique_ptr<held_rewrite> open(platform::directory& dir, const std::string& name);

  // Closes every rewrite held, waiting for those a worker is reading to be
  // put down; those not taken yet are opened again in their turn. Returns
  // whether there was any.
  bool let_go_of_all();
  // Closes the rewrites held that another program has asked for since: it
  // waits for them. Those a worker is reading are left until the next time.
  void let_go_of_those_asked_for();

 private:
  friend class held_rewrite;
  // Lists `held`, within the bound; false when the most are held already.
  bool add(held_rewrite& held);
  // Under the lock.
  void remove(held_rewrite& held);

  std::mutex m_mutex;
  std::condition_variable m_put_down;
  std::vector<held_rewrite*> m_held;
  std::size_t m_let_go_when_put_down = 0;
};

}  // namespace rewrite
