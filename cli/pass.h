#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "cli/content_check.h"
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
};

// What became of a candidate.
enum class outcome { clean, converted, interrupted };

// Checks and, where needed, reports, backs up and rewrites candidates, one
// at a time, with one buffer for the whole run: a chunk of input, then room
// for its conversion, twice as large. A file that fits in the chunk is read,
// converted and written in one go; a longer one is checked piece by piece,
// then converted from its end, a chunk at a time. A file that leads out of
// the tree by the time it is opened is left alone and not counted.
class candidate_pass {
 public:
  // Throws fatal_error when there is no memory for the buffer.
  candidate_pass(const run_settings& settings, platform::console& con, const pass_options& options);

  // Takes `file` through: its line, if any, goes to the console. `walk` is
  // told of the backups it adds to the tree. A failure throws fatal_error.
  outcome process(const candidate& file, candidate_scanner& walk);

  bool is_interrupted() const { return m_interrupt_signal() != 0; }

 private:
  // A check the pass goes by, and where its bytes are.
  struct file_check {
    content_check content;
    // The file's state before the check read it, where that was taken: a
    // rewrite goes by the check only while the file is still in it.
    std::optional<platform::file_state> state;
    // The whole file is in this pass's input chunk, as the check read it.
    bool is_whole_in_input;
  };
  // What one attempt to rewrite a file came to.
  enum class rewrite_result { converted, changed_since_check, left_tree };

  std::span<std::uint8_t> input() { return std::span(m_buffer).first(m_chunk_size); }
  std::span<std::uint8_t> output() { return std::span(m_buffer).subspan(m_chunk_size); }

  // The check of `file` made ahead of the walk where there is one that
  // answers, or its check here; nothing when an interrupt came first.
  std::optional<file_check> obtain_check(const candidate& file);
  // Reads the file through once, checking it chunk by chunk; nothing when an
  // interrupt came before the end.
  std::optional<file_check> check_by_reading(const candidate& file);
  // Makes the file's backup; false when the file has left the tree.
  bool back_up(const candidate& file, const file_check& check, candidate_scanner& walk);
  // Rewrites the file as `check` found it, unless it changed since.
  rewrite_result rewrite(const candidate& file, const file_check& check);
  void rewrite_backward(platform::file_rewriter& rewriter, const file_check& check,
                        const candidate& file);
  void report(const char* label, const candidate& file);

  const run_settings& m_settings;
  platform::console& m_con;
  const std::function<int()>& m_interrupt_signal;
  const std::size_t m_chunk_size;
  platform::byte_buffer m_buffer;
};

}  // namespace cli
