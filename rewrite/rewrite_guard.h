// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include "platform/file_system.h"
#include "rewrite/candidate.h"
#include "rewrite/content_check.h"
#include "rewrite/file_check.h"
#include "rewrite/rewrite_journal.h"
#include "rewrite/rewrite_record.h"
#include "rewrite/rewrites_ahead.h"

// The live-tree rules of a rewrite in place, all in one place: how a file
// is opened for its rewrite, when it may go by its check, what is asked
// before each write and after the last, and which rewrites are opened
// ahead of their turn.
namespace rewrite {

// What the run's rewrites are, decided once for the run.
struct rewrite_policy {
  // A real run that makes no backups (each would make the checks ahead
  // stale): files converted from their end get a rewrite opened ahead.
  bool holds_rewrites_ahead = false;
  // The length from which a file is converted from its end, a chunk at a
  // time, at offsets that a check through its rewrite gives.
  std::uint64_t converted_from_end_at = 0;
  // Whether files that look binary are converted too (--text).
  bool converts_binary = false;
};

// A file open for its rewrite, as the guard keeps it.
class open_rewrite {
 public:
  explicit operator bool() const { return m_rewriter != nullptr; }
  platform::file_rewriter& file() { return *m_rewriter; }

 private:
  friend class rewrite_guard;
  std::unique_ptr<platform::file_rewriter> m_rewriter;
  // Other writers are kept out, as last confirmed: once the system lets
  // one in, it counts as none for the rest of the rewrite.
  bool m_keeps_writers_out = false;
  // The file's length as the rewrite leaves it so far; before the
  // rewrite; and once converted.
  std::uint64_t m_length = 0;
  std::uint64_t m_old_length = 0;
  std::uint64_t m_new_length = 0;
  // The room for the new length is reserved.
  bool m_is_reserved = false;
  // Its last write time before the rewrite.
  std::int64_t m_old_modified = 0;
  // A write has gone below the old length: the file may no longer be its
  // original, and only its record can bring it to its end.
  bool m_overwrote = false;
  // Where its steps are recorded: the run's own log, or the one a stopped
  // run left, which a repair goes on in and removes at the end.
  record_log* m_log = nullptr;
  std::unique_ptr<record_log> m_left_log;
  // Under exclusion, the state was not taken after the last write.
  bool m_state_is_stale = false;
  // The checks again of the file since it was opened.
  int m_rechecks = 0;
};

// What a file proved when its rewrite went to agree with its check, or
// when it was checked again: the check stands and the file is to be
// written; the file is left alone (clean now, or passed over with its
// note); or an interrupt came first.
enum class agreement { agreed, left_alone, interrupted };

// Keeps every rewrite of the run to its rules. Other programs may write a
// file while the run goes on:
//
// - A rewrite goes by a check only while the file is in the state that
//   check saw before it read (a file converted from its end is checked
//   again through the rewrite's descriptor first, since it is written at
//   offsets that its check gives, and a change within one tick of the
//   file's clock leaves its state as it was), unless that check was made
//   through the rewrite itself, opened ahead, which keeps other writers
//   out still when its turn comes. The file is checked again as long as
//   it is not, a bounded number of times.
// - Where nothing keeps other writers out, or no longer does (a lease the
//   system broke, asked for by another program that waited out the break
//   time), each write comes after a look that finds the file as the
//   rewrite last saw it, and the file's length is compared with the
//   conversion's after the last write. The lease is confirmed before each
//   write and before the end.
// - A file that another program holds open for writing is waited for a
//   little, then the run gives it up; one that keeps changing too.
// - Each write is recorded first (rewrite_step), so that a run stopped
//   at any instant of it, or failing in it, leaves what the next run needs
//   to finish the rewrite; the record is dropped after the last write.
//   Where the file system could not reserve room, the part of a write that
//   lies past the file's old end is written first: a full disk there
//   overwrites nothing, and the file is cut back to its original.
//
// None is reported converted unless it was converted whole: every failure
// throws fatal_error.
class rewrite_guard {
 public:
  rewrite_guard(rewrite_policy policy, rewrite_journal& journal)
      : m_policy(policy), m_journal(journal) {}

  // For the workers: a rewrite opened ahead for `name` of `dir`, checked
  // ahead as `checked`, where the policy holds one for it and the system
  // gives one; nothing otherwise.
  std::unique_ptr<held_rewrite> open_ahead(platform::directory& dir, const std::string& name,
                                           const checked_file& checked);
  // Now and then, lets go of the rewrites held ahead that other programs
  // have asked for, rather than keep those waiting until their turn.
  void let_go_of_those_asked_for_now_and_then();

  // Opens `file` for its check: a file held by one of the run's own
  // rewrites ahead, under another name, is let go first.
  std::error_code open_for_reading(const candidate& file,
                                   std::unique_ptr<platform::file_reader>& out);

  // Opens `file` for its rewrite: through `held`, the rewrite opened ahead
  // that `check` was read through, where it keeps other writers out still;
  // else anew, waiting a little for a writer that holds the file for an
  // instant. Nothing when the file has left the tree. Where the rewrite is
  // refused for lack of permission, `back_up_instead`, given where backups
  // are made, makes the backup before the run ends.
  open_rewrite open(const candidate& file, std::unique_ptr<platform::file_rewriter> held,
                    file_check& check, const std::function<void()>& back_up_instead);

  // Opens `file` to finish the rewrite a stopped run left at `step`, the
  // step in progress of `left`, its record; nothing when the file has
  // left the tree.
  open_rewrite open_for_repair(const candidate& file, std::unique_ptr<record_log> left,
                               const rewrite_step& step);

  // Brings `check` up to the file as `rewrite` has it: `check_again`
  // checks it through the rewrite, into its argument, as often as they
  // differ; `back_up`, where given, is made once they agree, and the file
  // must agree still after it.
  agreement agree(open_rewrite& rewrite, file_check& check, const candidate& file,
                  const std::function<agreement(file_check&)>& check_again,
                  const std::function<agreement()>& back_up);

  // Whether a file of `check`'s length is converted from its end.
  bool is_converted_from_end(const file_check& check) const {
    return check.length() >= m_policy.converted_from_end_at;
  }

  // Makes room for `new_size` bytes before the first write, once that
  // write is recorded.
  void reserve(open_rewrite& rewrite, std::uint64_t new_size);
  // Whether the file is still as the rewrite last saw it, where nothing
  // keeps writers out: asked before anything is read for the first write,
  // so that a change found there costs a check again, not the run.
  bool is_as_last_seen(open_rewrite& rewrite, const candidate& file);
  // Writes `data`, the conversion of `step`'s chunk, at `offset`, after
  // the look the rules ask for and the record of `step` (whose place in
  // the file the guard fills in); false, with nothing written, where the
  // file changed since it was last seen. Every rewrite writes at offset 0
  // last.
  bool write(open_rewrite& rewrite, std::uint64_t offset, std::span<const std::uint8_t> data,
             const candidate& file, rewrite_step step);
  // Makes the writes of `rewrite`; a failure that leaves the file part
  // way, with its record, says so in its report.
  void make_writes(open_rewrite& rewrite, const candidate& file,
                   const std::function<void()>& writes);
  // Ends the rewrite of a file whose conversion is `converted_size` bytes
  // long.
  void finish(open_rewrite& rewrite, std::uint64_t converted_size, const candidate& file);

 private:
  // Confirms the exclusion before a write or the end: from the first time
  // it does not hold, the rewrite goes on as one without it.
  void confirm_exclusion(open_rewrite& rewrite, const candidate& file);
  void take_state(open_rewrite& rewrite, const candidate& file);
  // Reserves what reserve asked for, once.
  void make_room(open_rewrite& rewrite, const candidate& file);
  // Where a rewrite of the run's own ends with no byte of the file
  // overwritten, gives the file its time back and drops the record.
  void leave_unwritten(open_rewrite& rewrite);
  // Opens `file` for its rewrite, waiting a little while it is in use.
  std::error_code open_anew(const candidate& file, open_rewrite& rewrite);
  void record(open_rewrite& rewrite, std::uint64_t written_from, const candidate& file,
              rewrite_step& step);
  void write_making_room_first(open_rewrite& rewrite, std::uint64_t offset,
                               std::span<const std::uint8_t> data, const candidate& file);
  void write_piece(open_rewrite& rewrite, std::uint64_t offset, std::span<const std::uint8_t> data,
                   const candidate& file);

  const rewrite_policy m_policy;
  rewrite_journal& m_journal;
  rewrites_ahead m_ahead;
  std::chrono::steady_clock::time_point m_last_look_for_rewrites_asked_for;
};

// Throws the report of a file that changed while it was converted.
[[noreturn]] void fail_changed_during_conversion(const candidate& file);

}  // namespace rewrite
