// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/console.h"
#include "platform/file_system.h"
#include "platform/interrupts.h"
#include "rewrite/byte_buffer.h"
#include "rewrite/candidate.h"
#include "rewrite/content_check.h"
#include "rewrite/file_check.h"
#include "rewrite/identity_set.h"
#include "rewrite/rewrite_guard.h"
#include "rewrite/rewrite_journal.h"
#include "rewrite/rewrite_record.h"

// The conversion of one file after another: its check, its report, its
// backup and its rewrite.
namespace rewrite {

// The most a run reads, converts or writes at once, whatever the size of its
// files: it holds one buffer of three times this, for a chunk of input and
// its conversion.
inline constexpr std::size_t k_chunk_size = std::size_t{1} << 20;

// What the command asks of every file.
struct conversion_mode {
  bool dry_run = false;
  bool backup = false;
  // --text: files that look binary are converted like any other.
  bool converts_binary = false;
};

struct conversion_options {
  std::size_t chunk_size = k_chunk_size;
  // The number of the interrupt signal received, 0 while there is none.
  std::function<int()> interrupt_signal = &platform::interrupt_signal;
  // The files the run's own output and error streams write to: never
  // converted, as they change while the run goes on.
  std::vector<platform::file_identity> run_outputs;
  // The file the run's list of paths is read from, if any: never
  // converted either, as it is read while the run goes on.
  std::optional<platform::file_identity> run_list;
};

// What became of a candidate.
enum class outcome { clean, converted, interrupted };

// Checks and, where needed, reports, backs up and rewrites candidates, one
// at a time, with one buffer for the whole run: a chunk of input, then room
// for its conversion, twice as large. A file that fits in the chunk is read,
// converted and written in one go; a longer one is checked piece by piece,
// then converted from its end, a chunk at a time. A file that leads out of
// the tree by the time it is opened is left alone and not counted; so is a
// file that looks binary (see content_check), with a note on the error
// stream, unless the mode converts binary files too.
//
// A check before the rewrite needs no more than the file's first lone
// break; what is written comes from what the rewrite reads through its own
// descriptor. The rules that keep other programs' writes are the guard's
// (rewrite_guard); a backup is copied through the rewrite's descriptor once
// the file agrees with its check.
class file_converter {
 public:
  // Throws fatal_error when there is no memory for the buffer. The steps
  // of rewrites go to `journal`, which may hold files stopped runs left
  // part way: those are finished before anything else is done to them.
  file_converter(conversion_mode mode, platform::console& con, const conversion_options& options,
                 rewrite_journal& journal);

  // Takes `file` through: its line, if any, goes to the console. A failure
  // throws fatal_error.
  outcome process(const candidate& file);

  // Whether the last file taken through added a file to the tree: its
  // backup. What was examined ahead may have been that name.
  bool added_to_tree() const { return m_added_to_tree; }

  bool is_interrupted() const { return m_interrupt_signal() != 0; }

  // Whether checks need the file's state before they read.
  state_before_read takes_state() const { return m_takes_state; }

  // How far checks read before any rewrite: no further than the first line
  // break that is not CR LF, in a real run too, since the rewrite reads the
  // file again.
  check_extent extent_of_checks() const { return check_extent::until_first_lone_break; }

  // The guard of this run's rewrites, which the workers ask for rewrites
  // ahead.
  rewrite_guard& guard() { return m_guard; }

 private:
  std::span<std::uint8_t> input() { return std::span(m_buffer).first(m_chunk_size); }
  std::span<std::uint8_t> output() { return std::span(m_buffer).subspan(m_chunk_size); }

  // The check of `file` made ahead of the walk where there is one, or its
  // check here; nothing when an interrupt came first.
  std::optional<file_check> obtain_check(const candidate& file);
  // Reads the file through once, checking it chunk by chunk; nothing when an
  // interrupt came before the end.
  std::optional<file_check> check_by_reading(const candidate& file);
  // Checks what `reader` reads, as far as `extent` says; `state`, where
  // given, is the file's state from before the read.
  std::optional<file_check> check_reader(platform::file_reader& reader, const candidate& file,
                                         std::optional<platform::file_state> state,
                                         check_extent extent, state_before_read takes_state);
  // Checks the file again, through, through the rewrite's descriptor, into
  // `check`.
  agreement check_again(open_rewrite& rewrite, file_check& check, const candidate& file);
  // Whether the whole file is in this converter's input chunk, as its check
  // through the rewrite read it.
  bool is_whole_in_input(const file_check& check) const;
  // What of the run's own the file is, as its note names it: the file its
  // output or error stream goes to, or its list of paths; nothing otherwise.
  const char* run_file_it_is(const file_check& check) const;
  // In a dry run, whether the file was listed already under another name:
  // the real run converts it by its first and finds it clean by the others.
  bool is_listed_already(const file_check& check);
  // Converts the file, backed up first where asked; through `held`, where
  // the check was made through it ahead.
  outcome convert(const candidate& file, file_check check,
                  std::unique_ptr<platform::file_rewriter> held);
  // Copies the backup through the rewrite's descriptor; a file that is a
  // link to its own backup's name is left alone with a note.
  agreement back_up(open_rewrite& rewrite, const file_check& check, const candidate& file);
  // Writes the conversion of the checked content; false when the file
  // proves other than its check before anything is written. A check that
  // stopped at the first lone break is completed here, from the file read
  // back whole.
  bool write_conversion(open_rewrite& rewrite, file_check& check, const candidate& file);

  // Where a conversion from the end stands: the original's bytes before
  // `end` are still to be converted into those before `out_end`, below the
  // bytes `above`, as written. Where `start_in_input` is given, the chunk
  // from there to `end` is in the input chunk already.
  struct backward_position {
    std::uint64_t end = 0;
    std::uint64_t out_end = 0;
    std::optional<std::uint64_t> start_in_input;
    std::span<const std::uint8_t> above;
  };
  void rewrite_backward(open_rewrite& rewrite, lineend::text_encoding encoding,
                        backward_position at, const candidate& file);

  // The record a stopped run left of `file`, if any.
  std::unique_ptr<record_log> left_record_of(const candidate& file);
  // Finishes the rewrite that the stopped run of `left` left `file` in, or
  // lists it in a dry run.
  outcome repair(const candidate& file, std::unique_ptr<record_log> left);
  // Whether `rewrite`'s file is as the rewrite of `step` may have left it,
  // `conversion` being the conversion of its chunk.
  bool is_as_recorded(open_rewrite& rewrite, const rewrite_step& step,
                      std::span<const std::uint8_t> conversion, const candidate& file);
  // What a backup copy may go through: all of the buffer but the checked
  // content, where that is still needed.
  std::span<std::uint8_t> backup_scratch(const file_check& check);
  // Whether the file is left alone as binary: it looks so, and --text was
  // not given.
  bool is_binary(const content_check& content) const;
  // Notes on the error stream that the binary file is left alone.
  void note_binary(const candidate& file);
  // Notes on the error stream that the file is left alone, and why.
  void note_passed_over(const candidate& file, const std::string& why);
  void report(const char* label, const candidate& file);

  const conversion_mode m_mode;
  platform::console& m_con;
  const std::function<int()>& m_interrupt_signal;
  const std::vector<platform::file_identity>& m_run_outputs;
  const std::optional<platform::file_identity>& m_run_list;
  const state_before_read m_takes_state;
  const std::size_t m_chunk_size;
  byte_buffer m_buffer;
  identity_set m_listed;
  rewrite_journal& m_journal;
  rewrite_guard m_guard;
  bool m_added_to_tree = false;
};

}  // namespace rewrite
