// SPDX-License-Identifier: MIT
#include "tree/read_ahead.h"

#include <memory>
#include <new>

namespace tree {
namespace {

using rewrite::check_extent;
using rewrite::checked_file;
using rewrite::state_before_read;

// Reads candidate `name` of `dir` ahead of the walk, in `slot`'s buffer,
// into `out`, as far as `extent` says. Where asked, the file's state is taken before the read (from
// its status, where that gave it: `state`), so that a change while the read
// goes on shows. `should_stop` is asked once the file proves longer than the
// buffer, and at each chunk after. Whatever goes wrong is left for the walk
// to meet itself when it gets there. Returns the bytes read.
std::uint64_t read_ahead(platform::directory& dir, const std::string& name, read_ahead_slot& slot,
                         state_before_read takes_state, check_extent extent,
                         std::optional<platform::file_state> state,
                         const std::function<bool()>& should_stop,
                         std::optional<rewrite::checked_file>& out) {
  try {
    std::unique_ptr<platform::file_reader> reader;
    if (dir.open_for_reading(name, reader)) return 0;
    if (check_file(*reader, slot.buffer(), should_stop, extent, takes_state, state, out)) return 0;
    return out ? out->content.size : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// Reads candidate `name` of `dir` ahead of the walk again, through `held`,
// a rewrite opened for it: through, as its conversion from the end needs.
// The check replaces the one in `out`, and the rewrite is kept there for
// the pass where the file needs converting; it is let go where the file
// has become clean, and with the check where it cannot be read (the walk
// meets that itself when it gets there). Returns the bytes read.
std::uint64_t read_for_rewrite(std::unique_ptr<rewrite::held_rewrite> held, read_ahead_slot& slot,
                               const std::function<bool()>& should_stop, entry_verdict& out) {
  std::optional<rewrite::checked_file> checked;
  try {
    platform::file_rewriter& rewriter = held->in_hand();
    const std::error_code ec = check_file(
        *rewriter.read_from_start(), slot.buffer(), should_stop, rewrite::check_extent::whole_file,
        rewrite::state_before_read::take, rewriter.state(), checked);
    held->put_down();
    if (ec) checked.reset();
  } catch (const std::bad_alloc&) {
    checked.reset();
  }
  out.ahead = checked;
  if (checked && !checked->content.scan.is_clean) out.held = std::move(held);
  return checked ? checked->content.size : 0;
}

}  // namespace

std::uint64_t candidate_reader::examine(platform::directory& dir, const platform::dir_entry& entry,
                                        entry_selection selection,
                                        const directory_attributes* attributes,
                                        read_ahead_slot& slot, entry_verdict& out) const {
  const bool reads = !slot.buffer().empty();
  const bool takes_state = reads && m_reading.state == rewrite::state_before_read::take;
  std::optional<platform::file_state> state;
  examine_entry(dir, entry, selection, attributes, m_reading.records, m_exts, m_excl, out,
                takes_state ? &state : nullptr);
  if (out.verdict != entry_verdict::kind::candidate || !reads) return 0;
  const auto should_stop = [this, &slot] {
    slot.hand_on_rest_of_batch();
    return m_should_stop();
  };
  const std::uint64_t bytes_read = read_ahead(dir, entry.name, slot, m_reading.state,
                                              m_reading.extent, state, should_stop, out.ahead);
  if (m_reading.rewrites == nullptr || !out.ahead) return bytes_read;
  std::unique_ptr<rewrite::held_rewrite> held =
      m_reading.rewrites->open_ahead(dir, entry.name, *out.ahead);
  if (!held) return bytes_read;
  return bytes_read + read_for_rewrite(std::move(held), slot, should_stop, out);
}

}  // namespace tree
