// SPDX-License-Identifier: MIT
#include "rewrite/rewrite_guard.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "platform/file_errors.h"
#include "rewrite/fatal_error.h"

namespace rewrite {
namespace {

// How many times a file found changed since its check is checked again
// before the run gives it up.
constexpr int k_most_rechecks = 3;
// How long a file that another program holds open for writing is waited
// for before the run gives it up.
constexpr int k_in_use_attempts = 10;
constexpr std::chrono::milliseconds k_in_use_pause{2};
// How often the rewrites held ahead are looked at for a program that asked
// for one of their files: that program waits until it is let go.
constexpr std::chrono::milliseconds k_look_for_rewrites_asked_for_every{10};

[[noreturn]] void fail_write(const candidate& file, std::error_code ec) {
  fail("écriture impossible de", file.path, ec);
}

}  // namespace

void fail_changed_during_conversion(const candidate& file) {
  fail("conversion impossible de", file.path, "le fichier a changé pendant la conversion");
}

std::unique_ptr<held_rewrite> rewrite_guard::open_ahead(platform::directory& dir,
                                                        const std::string& name,
                                                        const checked_file& checked) {
  const bool is_held = m_policy.holds_rewrites_ahead && !checked.content.scan.is_clean &&
                       (m_policy.converts_binary || !checked.content.is_binary) && checked.state &&
                       checked.state->stamp.size >= m_policy.converted_from_end_at;
  return is_held ? m_ahead.open(dir, name) : nullptr;
}

void rewrite_guard::let_go_of_those_asked_for_now_and_then() {
  const auto now = std::chrono::steady_clock::now();
  if (now - m_last_look_for_rewrites_asked_for < k_look_for_rewrites_asked_for_every) return;
  m_last_look_for_rewrites_asked_for = now;
  m_ahead.let_go_of_those_asked_for();
}

std::error_code rewrite_guard::open_for_reading(const candidate& file,
                                                std::unique_ptr<platform::file_reader>& out) {
  std::error_code ec = file.dir.open_for_reading(file.name, out);
  while (platform::is_in_use(ec) && m_ahead.let_go_of_all())
    ec = file.dir.open_for_reading(file.name, out);
  return ec;
}

open_rewrite rewrite_guard::open(const candidate& file,
                                 std::unique_ptr<platform::file_rewriter> held, file_check& check,
                                 const std::function<void()>& back_up_instead) {
  open_rewrite rewrite;
  if (held && held->still_keeps_writers_out()) {
    check.read_through = file_check::reader::rewrite_ahead;
    rewrite.m_rewriter = std::move(held);
  } else {
    // Where a program asked for the file since, it is let in first, and the
    // check made through `held` counts as one made through a descriptor of
    // its own, no more.
    held.reset();
    const std::error_code ec = open_anew(file, rewrite);
    if (platform::is_outside_tree(ec)) return {};
    if (ec) {
      // A file that refuses its rewrite still gets its backup, as any whose
      // rewrite fails after its backup keeps it.
      if (back_up_instead && platform::is_permission_error(ec)) back_up_instead();
      fail_write(file, ec);
    }
  }
  rewrite.m_keeps_writers_out =
      rewrite.m_rewriter->exclusion() == platform::writer_exclusion::excluded;
  return rewrite;
}

std::error_code rewrite_guard::open_anew(const candidate& file, open_rewrite& rewrite) {
  std::error_code ec = file.dir.open_for_rewrite(file.name, rewrite.m_rewriter);
  // One of the run's own rewrites ahead may hold the file under another
  // name: they are let go, and the file is asked for again at once. A
  // writer that opens the file for each line it appends holds it for an
  // instant: it is given a few more.
  for (int attempt = 1; platform::is_in_use(ec) && attempt < k_in_use_attempts; ++attempt) {
    if (!m_ahead.let_go_of_all() || attempt > 1) std::this_thread::sleep_for(k_in_use_pause);
    ec = file.dir.open_for_rewrite(file.name, rewrite.m_rewriter);
  }
  return ec;
}

open_rewrite rewrite_guard::open_for_repair(const candidate& file, std::unique_ptr<record_log> left,
                                            const rewrite_step& step) {
  open_rewrite rewrite;
  const std::error_code ec = open_anew(file, rewrite);
  if (platform::is_outside_tree(ec)) return {};
  if (ec) fail_write(file, ec);
  rewrite.m_keeps_writers_out =
      rewrite.m_rewriter->exclusion() == platform::writer_exclusion::excluded;
  rewrite.m_length = rewrite.m_rewriter->state().stamp.size;
  rewrite.m_old_length = step.old_size;
  rewrite.m_overwrote = true;
  rewrite.m_log = left.get();
  rewrite.m_left_log = std::move(left);
  reserve(rewrite, step.new_size);
  return rewrite;
}

agreement rewrite_guard::agree(open_rewrite& rewrite, file_check& check, const candidate& file,
                               const std::function<agreement(file_check&)>& check_again,
                               const std::function<agreement()>& back_up) {
  bool is_backed_up = !back_up;
  for (;;) {
    const bool is_in_checked_state = check.state && rewrite.m_rewriter->state() == *check.state;
    if (is_in_checked_state && (check.is_by_rewrite() || !is_converted_from_end(check))) {
      if (is_backed_up) {
        rewrite.m_length = rewrite.m_old_length = check.length();
        rewrite.m_old_modified = rewrite.m_rewriter->state().stamp.modified;
        return agreement::agreed;
      }
      if (agreement a = back_up(); a != agreement::agreed) return a;
      is_backed_up = true;
      take_state(rewrite, file);
      continue;
    }
    if (!is_in_checked_state && rewrite.m_rechecks++ == k_most_rechecks)
      fail_changed_during_conversion(file);
    if (agreement a = check_again(check); a != agreement::agreed) return a;
    is_backed_up = !back_up;
    take_state(rewrite, file);
  }
}

void rewrite_guard::reserve(open_rewrite& rewrite, std::uint64_t new_size) {
  rewrite.m_new_length = new_size;
  rewrite.m_is_reserved = false;
}

void rewrite_guard::make_room(open_rewrite& rewrite, const candidate& file) {
  if (std::exchange(rewrite.m_is_reserved, true)) return;
  if (std::error_code ec = rewrite.m_rewriter->reserve(rewrite.m_new_length)) {
    // Nothing is written: the file holds its bytes as they were.
    leave_unwritten(rewrite);
    fail_write(file, ec);
  }
}

void rewrite_guard::leave_unwritten(open_rewrite& rewrite) {
  if (rewrite.m_overwrote || rewrite.m_left_log) return;
  // The reservation may have changed its last write time, which a backup
  // made again would take for the original's.
  (void)rewrite.m_rewriter->restore_modified(rewrite.m_old_modified);
  rewrite.m_log->drop();
}

bool rewrite_guard::is_as_last_seen(open_rewrite& rewrite, const candidate& file) {
  if (rewrite.m_keeps_writers_out) return true;
  const platform::file_state seen = rewrite.m_rewriter->state();
  take_state(rewrite, file);
  // The length too: the state last seen may be the reservation's, taken
  // after a write another program made while the reservation went on.
  return rewrite.m_rewriter->state() == seen && seen.stamp.size == rewrite.m_length;
}

bool rewrite_guard::write(open_rewrite& rewrite, std::uint64_t offset,
                          std::span<const std::uint8_t> data, const candidate& file,
                          rewrite_step step) {
  // Recorded before the look: where it finds the file changed, a write
  // over it is done already and the next is not begun, as the record says.
  record(rewrite, offset + data.size(), file, step);
  // After the record: the reservation changes the file's times, and a
  // backup made before it has the original's.
  make_room(rewrite, file);
  confirm_exclusion(rewrite, file);
  if (!is_as_last_seen(rewrite, file)) {
    // Another program changed the file: its time is that program's.
    if (!rewrite.m_overwrote) rewrite.m_log->drop();
    return false;
  }
  write_making_room_first(rewrite, offset, data, file);
  rewrite.m_length = std::max(rewrite.m_length, offset + data.size());
  // What the next write is compared with; under exclusion, what it would
  // be compared with once the exclusion lapses. None follows the last.
  if (!rewrite.m_keeps_writers_out || offset != 0)
    take_state(rewrite, file);
  else
    rewrite.m_state_is_stale = true;
  return true;
}

void rewrite_guard::record(open_rewrite& rewrite, std::uint64_t written_from, const candidate& file,
                           rewrite_step& step) {
  if (!rewrite.m_log) {
    std::error_code ec;
    rewrite.m_log = m_journal.own(static_cast<std::size_t>(m_policy.converted_from_end_at), ec);
    if (!rewrite.m_log)
      fail("écriture impossible de", file.path,
           "relevé impossible dans " + m_journal.place_path() + " : " + ec.message());
  }
  step.identity = rewrite.m_rewriter->state().identity;
  step.path = m_journal.absolute(file.path);
  step.old_size = rewrite.m_old_length;
  step.new_size = rewrite.m_new_length;
  step.written_from = written_from;
  if (!rewrite.m_log->write(step))
    fail("écriture impossible de", file.path,
         "le relevé de la conversion n'a pas la place de cette étape");
}

void rewrite_guard::write_making_room_first(open_rewrite& rewrite, std::uint64_t offset,
                                            std::span<const std::uint8_t> data,
                                            const candidate& file) {
  const std::uint64_t old_end = rewrite.m_old_length;
  if (!rewrite.m_rewriter->has_room() && offset < old_end && offset + data.size() > old_end) {
    const auto below = static_cast<std::size_t>(old_end - offset);
    write_piece(rewrite, old_end, data.subspan(below), file);
    write_piece(rewrite, offset, data.first(below), file);
    return;
  }
  write_piece(rewrite, offset, data, file);
}

void rewrite_guard::write_piece(open_rewrite& rewrite, std::uint64_t offset,
                                std::span<const std::uint8_t> data, const candidate& file) {
  if (offset < rewrite.m_old_length) rewrite.m_overwrote = true;
  const std::error_code ec = rewrite.m_rewriter->write_at(offset, data);
  if (!ec) return;
  // Written past the old end alone: cut back, the file is its original
  // again and needs no record.
  if (!rewrite.m_overwrote && !rewrite.m_rewriter->cut_back(rewrite.m_old_length))
    leave_unwritten(rewrite);
  fail_write(file, ec);
}

void rewrite_guard::make_writes(open_rewrite& rewrite, const candidate& file,
                                const std::function<void()>& writes) {
  try {
    writes();
  } catch (const fatal_error& failure) {
    if (!rewrite.m_log || !rewrite.m_log->pending()) throw;
    throw fatal_error(std::string(failure.what()) + "\ntocrlf: la conversion de " + file.path +
                      " est restée en cours ; la prochaine exécution la finira d'après " +
                      rewrite.m_log->path());
  }
}

void rewrite_guard::finish(open_rewrite& rewrite, std::uint64_t converted_size,
                           const candidate& file) {
  // Every write is made: its record goes, whatever is found below.
  if (rewrite.m_log) rewrite.m_log->drop();
  if (rewrite.m_left_log) (void)rewrite.m_left_log->file().remove();
  confirm_exclusion(rewrite, file);
  // A writer that nothing kept out and that wrote just before one of the
  // writes, or after the last, left the file at another length than the
  // conversion's.
  if (!rewrite.m_keeps_writers_out && rewrite.m_rewriter->state().stamp.size != converted_size)
    fail_changed_during_conversion(file);
  if (std::error_code ec = rewrite.m_rewriter->finish()) fail_write(file, ec);
}

void rewrite_guard::confirm_exclusion(open_rewrite& rewrite, const candidate& file) {
  if (!rewrite.m_keeps_writers_out || rewrite.m_rewriter->still_keeps_writers_out()) return;
  rewrite.m_keeps_writers_out = false;
  // After the last write, its state is taken now, for the length check.
  if (std::exchange(rewrite.m_state_is_stale, false)) take_state(rewrite, file);
}

void rewrite_guard::take_state(open_rewrite& rewrite, const candidate& file) {
  if (std::error_code ec = rewrite.m_rewriter->take_state())
    fail("lecture impossible de", file.path, ec);
}

}  // namespace rewrite
