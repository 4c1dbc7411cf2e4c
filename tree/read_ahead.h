// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/file_system.h"
#include "rewrite/content_check.h"
#include "rewrite/rewrite_guard.h"
#include "tree/entry_selection.h"
#include "tree/entry_verdict.h"
#include "tree/read_ahead_slot.h"
#include "tree/repository_attributes.h"
#include "tree/walk_ahead.h"

// The workers' examiner: an entry examined and, for a candidate, read ahead
// of the walk as its conversion would check it.
namespace tree {

struct read_ahead_options {
  rewrite::state_before_read state = rewrite::state_before_read::skip;
  // Whether a long read is to stop: an interrupt came.
  std::function<bool()> interrupted;
  rewrite::check_extent extent = rewrite::check_extent::whole_file;
  // The guard of the run's rewrites, where files are rewritten: a file it
  // holds a rewrite ahead for is checked through again by that rewrite,
  // held for the conversion.
  rewrite::rewrite_guard* rewrites = nullptr;
  // Whether the attributes of the git work trees the files lie in are read:
  // a file they declare binary or LF is then passed over.
  bool reads_repository_attributes = false;
  // The files that stopped runs left part way: attributes do not pass
  // those over, as their conversion is to be finished first.
  const rewrite::rewrite_journal* records = nullptr;
  // Whether the copies killed runs left are removed: by a run that writes.
  left_copies copies = left_copies::left;
};

// Examines entries as the walk would and reads the candidates among them
// ahead, in the buffer of the thread that asks. Whatever goes wrong in a
// read is left for the walk to meet itself when it gets there.
class candidate_reader {
 public:
  // `should_stop` is asked once a file proves longer than the buffer, and
  // at each chunk after. All must outlive it.
  candidate_reader(const name_set& exts, const name_set& excl, const read_ahead_options& reading,
                   std::function<bool()> should_stop)
      : m_exts(exts), m_excl(excl), m_reading(reading), m_should_stop(std::move(should_stop)) {}

  // Examines `entry` of `dir` into `out` and, for a candidate, reads it
  // ahead where `slot` has a buffer. Returns the bytes read.
  std::uint64_t examine(platform::directory& dir, const platform::dir_entry& entry,
                        entry_selection selection, const directory_attributes* attributes,
                        read_ahead_slot& slot, entry_verdict& out) const;

 private:
  const name_set& m_exts;
  const name_set& m_excl;
  const read_ahead_options& m_reading;
  const std::function<bool()> m_should_stop;
};

}  // namespace tree
