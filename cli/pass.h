#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "cli/content_check.h"
#include "cli/identity_set.h"
#include "cli/settings.h"
#include "cli/walk.h"
#include "platform/byte_buffer.h"
#include "platform/console.h"
#include "platform/file_system.h"
#include "platform/interrupts.h"

namespace cli {

// The most a run reads, converts or writes at once, whatever the size of its
// files: it holds one buffer of three times this, for a chunk of input and
// its conversion.
inline constexpr std::size_t k_chunk_size = std::size_t{1} << 20;

struct pass_options {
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
// stream, unless the settings convert binary files too.
//
// Other programs may write a file while the run goes on. A check before
// the rewrite needs no more than the file's first lone break; what is
// written comes from what the rewrite reads through its own descriptor,
// where other writers are kept out. A rewrite goes by a check only while
// the file is in the state that check saw before it read (a file converted
// from its end is checked again through that descriptor first, since it is
// written at offsets that its check gives, and a change within one tick of
// the file's clock leaves its state as it was), unless that check was made
// through the rewrite itself, opened for it ahead by a worker, which keeps
// other writers out still when the pass takes it; the file is checked
// again as long as it is not, a bounded number of times. Its backup is copied
// through that descriptor once it agrees with its check, and the file is
// compared with what was written after the last write. A file that keeps
// changing, or that another program holds open for writing, ends the run
// with its report; none is reported converted unless it was converted whole.
class candidate_pass {
 public:
  // Throws fatal_error when there is no memory for the buffer.
  candidate_pass(const run_settings& settings, platform::console& con, const pass_options& options);

  // Takes `file` through: its line, if any, goes to the console. `walk` is
  // told of the backups it adds to the tree. A failure throws fatal_error.
  outcome process(const candidate& file, candidate_scanner& walk);

  bool is_interrupted() const { return m_interrupt_signal() != 0; }

  // Whether checks need the file's state before they read.
  state_before_read takes_state() const { return m_takes_state; }

  // How far checks read before any rewrite: no further than the first line
  // break that is not CR LF, in a real run too, since the rewrite reads the
  // file again.
  check_extent extent_of_checks() const { return check_extent::until_first_lone_break; }

  // The length from which a file is converted from its end, a chunk at a
  // time, at offsets that a check through it gives.
  std::uint64_t length_converted_from_end() const { return m_chunk_size; }

 private:
  // A check the pass goes by, and where its bytes are.
  struct file_check {
    // What the check read the file through: a descriptor of its own, or
    // the rewrite's, where it reads what the rewrite writes over: here,
    // its bytes in this pass's input, or ahead, on a worker.
    enum class reader : std::uint8_t { own, rewrite, rewrite_ahead };

    content_check content;
    // The file's state before the check read it, where that was taken: a
    // rewrite goes by the check only while the file is still in it.
    std::optional<platform::file_state> state;
    reader read_through;
    // Known wherever the state is, and for a file that needs converting.
    std::optional<platform::file_identity> identity;

    bool is_by_rewrite() const { return read_through != reader::own; }
  };
  std::span<std::uint8_t> input() { return std::span(m_buffer).first(m_chunk_size); }
  std::span<std::uint8_t> output() { return std::span(m_buffer).subspan(m_chunk_size); }

  // Now and then, lets go of the rewrites held ahead that other programs
  // have asked for, rather than keep those waiting until the walk gets
  // there.
  void look_for_rewrites_asked_for(candidate_scanner& walk);
  // The check of `file` made ahead of the walk where there is one, or its
  // check here; nothing when an interrupt came first.
  std::optional<file_check> obtain_check(const candidate& file, candidate_scanner& walk);
  // Reads the file through once, checking it chunk by chunk; nothing when an
  // interrupt came before the end.
  std::optional<file_check> check_by_reading(const candidate& file, candidate_scanner& walk);
  // Checks what `reader` reads, as far as `extent` says; `state`, where
  // given, is the file's state from before the read.
  std::optional<file_check> check_reader(platform::file_reader& reader, const candidate& file,
                                         std::optional<platform::file_state> state,
                                         check_extent extent, state_before_read takes_state);
  // Checks the file through, through the rewrite's descriptor.
  std::optional<file_check> check_by_rewrite(platform::file_rewriter& rewriter,
                                             const candidate& file);
  // The file's length as `check` knows it: the bytes read, or, for a check
  // that stopped at the first lone break, the length its state gave.
  static std::uint64_t length_of(const file_check& check);
  // Whether the file is longer than a chunk, and so converted from its end.
  bool is_converted_from_end(const file_check& check) const;
  // Whether the whole file is in this pass's input chunk, as its check
  // through the rewrite read it.
  bool is_whole_in_input(const file_check& check) const;
  // What of the run's own the file is, as its note names it: the file its
  // output or error stream goes to, or its list of paths; nothing otherwise.
  const char* run_file_it_is(const file_check& check) const;
  // In a dry run, whether the file was listed already under another name:
  // the real run converts it by its first and finds it clean by the others.
  bool is_listed_already(const file_check& check);
  // Converts the file, backed up first where asked, as the class comment
  // says; through `held`, where the check was made through it ahead and it
  // keeps other writers out still.
  outcome convert(const candidate& file, file_check check,
                  std::unique_ptr<platform::file_rewriter> held, candidate_scanner& walk);
  // Opens the file for its rewrite: nothing when it has left the tree.
  std::unique_ptr<platform::file_rewriter> open_for_rewrite(const candidate& file,
                                                            const file_check& check,
                                                            candidate_scanner& walk);
  // Brings `check` up to the file as `rewriter` has it, backed up where
  // asked, checking it again while they differ; `rechecks` counts the
  // checks again of the file.
  enum class agreement { agreed, clean, binary, interrupted };
  agreement agree_with_file(platform::file_rewriter& rewriter, file_check& check, int& rechecks,
                            const candidate& file, candidate_scanner& walk);
  // Writes the conversion of the checked content; false when the file
  // proves other than its check before anything is written. A check that
  // stopped at the first lone break is completed here, from the file read
  // back whole.
  bool write_conversion(platform::file_rewriter& rewriter, file_check& check,
                        const candidate& file);
  // Where nothing keeps other writers out, whether the file is as the
  // rewrite last saw it (reserved, or after its last write) and `size`
  // bytes long, asked just before each write.
  bool is_as_last_seen(platform::file_rewriter& rewriter, std::uint64_t size,
                       const candidate& file);
  void write(platform::file_rewriter& rewriter, std::uint64_t offset,
             std::span<const std::uint8_t> data, const candidate& file);
  void rewrite_backward(platform::file_rewriter& rewriter, const file_check& check,
                        const candidate& file);
  // What a backup copy may go through: all of the buffer but the checked
  // content, where that is still needed.
  std::span<std::uint8_t> backup_scratch(const file_check& check);
  void take_state(platform::file_rewriter& rewriter, const candidate& file);
  // Whether the file is left alone as binary: it looks so, and --text was
  // not given.
  bool is_binary(const content_check& content) const;
  // Notes on the error stream that the binary file is left alone.
  outcome pass_over_binary(const candidate& file);
  void report(const char* label, const candidate& file);

  const run_settings& m_settings;
  platform::console& m_con;
  const std::function<int()>& m_interrupt_signal;
  const std::vector<platform::file_identity>& m_run_outputs;
  const std::optional<platform::file_identity>& m_run_list;
  const state_before_read m_takes_state;
  const std::size_t m_chunk_size;
  platform::byte_buffer m_buffer;
  identity_set m_listed;
  std::chrono::steady_clock::time_point m_last_look_for_rewrites_asked_for;
};

}  // namespace cli
