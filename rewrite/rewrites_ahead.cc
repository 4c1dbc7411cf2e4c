// SPDX-License-Identifier: MIT
#include "rewrite/rewrites_ahead.h"

#include <utility>

namespace rewrite {
namespace {

// Each rewrite held ahead holds a descriptor, and keeps other programs that
// ask for its file waiting until it is let go.
constexpr std::size_t k_most_held = 64;

}  // namespace

held_rewrite::~held_rewrite() {
  const std::lock_guard lock(m_holder.m_mutex);
  // Dropping an entry counts as putting it down, or a let_go_of_all() that marked it would wait
  // forever.
  if (m_is_in_hand) put_down_under_lock();
  if (m_is_listed) m_holder.remove(*this);
}

void held_rewrite::put_down() {
  const std::lock_guard lock(m_holder.m_mutex);
  put_down_under_lock();
}

void held_rewrite::put_down_under_lock() {
  m_is_in_hand = false;
  if (!m_is_let_go_when_put_down) return;
  m_is_let_go_when_put_down = false;
  let_go();
  // Counted down after the file is closed, so that the waiter wakes to find it released.
  --m_holder.m_let_go_when_put_down;
  m_holder.m_put_down.notify_all();
}

std::unique_ptr<platform::file_rewriter> held_rewrite::take() {
  const std::lock_guard lock(m_holder.m_mutex);
  if (m_is_listed) m_holder.remove(*this);
  return std::move(m_rewriter);
}

void held_rewrite::let_go() {
  m_holder.remove(*this);
  m_rewriter.reset();
}

std::unique_ptr<held_rewrite> rewrites_ahead::open(platform::directory& dir,
                                                   const std::string& name) {
  auto held = std::make_unique<held_rewrite>(*this);
  if (!add(*held)) return nullptr;
  // Opened outside the lock: the entry is in hand, so it can be marked meanwhile but not closed.
  std::unique_ptr<platform::file_rewriter> rewriter = dir.open_for_rewrite_ahead(name);
  if (!rewriter) return nullptr;
  held->m_in_hand = rewriter.get();
  const std::lock_guard lock(m_mutex);
  held->m_rewriter = std::move(rewriter);
  return held;
}

bool rewrites_ahead::let_go_of_all() {
  std::unique_lock lock(m_mutex);
  const bool any = !m_held.empty();
  // From the end: each one let go leaves the list.
  for (std::size_t i = m_held.size(); i-- > 0;) {
    // With A, B (in hand) and C, C closes, B is marked, then A closes and B, already visited,
    // moves to place 0.
    held_rewrite& held = *m_held[i];
    if (!held.m_is_in_hand) {
      held.let_go();
    } else if (!held.m_is_let_go_when_put_down) {
      held.m_is_let_go_when_put_down = true;
      ++m_let_go_when_put_down;
    }
  }
  m_put_down.wait(lock, [this] { return m_let_go_when_put_down == 0; });
  return any;
}

void rewrites_ahead::let_go_of_those_asked_for() {
  const std::lock_guard lock(m_mutex);
  for (std::size_t i = m_held.size(); i-- > 0;) {
    held_rewrite& held = *m_held[i];
    // The in-hand test comes first: an entry still being opened has no m_rewriter yet.
    if (!held.m_is_in_hand && !held.m_rewriter->still_keeps_writers_out()) held.let_go();
  }
}

bool rewrites_ahead::add(held_rewrite& held) {
  const std::lock_guard lock(m_mutex);
  if (m_held.size() >= k_most_held) return false;
  held.m_place = m_held.size();
  held.m_is_listed = true;
  m_held.push_back(&held);
  return true;
}

// The last in the list takes the place of the one removed.
void rewrites_ahead::remove(held_rewrite& held) {
  // Removing place 1 of 5 moves the entry at place 4 there; removing the last just pops it.
  held_rewrite* last = m_held.back();
  m_held[held.m_place] = last;
  last->m_place = held.m_place;
  m_held.pop_back();
  held.m_is_listed = false;
}

}  // namespace rewrite
