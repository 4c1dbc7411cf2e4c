// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/console.h"
#include "tree/walk_progress.h"

// The status line on a terminal while the walk goes on, and the output
// lines around it.
namespace cli {

// The counts a status line shows.
struct progress_counts {
  std::uint64_t entries = 0;     // entries the walk examined
  std::uint64_t read = 0;        // candidates read
  std::uint64_t to_convert = 0;  // files that needed converting
};

// The status line for `counts` while the walk lists `directory` (an entry
// path; empty for the root "."), cut to at most `width` columns. Characters
// that would move the cursor or that are not valid UTF-8 show as '?'.
std::string status_text(const progress_counts& counts, std::string_view directory,
                        std::size_t width);

// The columns `text` (valid UTF-8) takes at most on a terminal: one per
// character, two from U+1100 on, where the wide scripts begin. An estimate
// that never falls short, so that a line never wraps.
std::size_t columns_of(std::string_view text);

// Whether lines for standard output may be gathered and written a batch at
// a time: where nothing the run does after a line can fail and leave the
// tree other than the lines said, as in a dry run, which writes no file.
enum class output_batching { none, allowed };

// A status line on the error stream for long runs, when that stream is a
// terminal: drawn once the run has lasted a second, with new figures at
// most ten times a second. Time is read only from `now`: every few hundred
// entries, and at each directory and candidate; no thread, no timer.
//
// It is a console in front of `con`, written whole lines at a time. A line
// for standard output on that same terminal goes above the status line:
// erased, the line, the last figures back at once. Standard output
// elsewhere (a file, a pipe, another terminal) leaves the status line be.
// A report on the error stream erases it, and so does the end of the
// walk, so the screen at the end holds exactly what a run without a
// terminal prints.
//
// Where batching is allowed and standard output is no terminal, its lines
// are gathered while the walk goes on, and written when they fill a batch,
// before anything goes to the error stream, and at the end of the walk:
// one write for many lines, in the same order among the reports. A failed
// write of gathered lines is returned by the next write_out.
class progress_line final : public platform::console, public tree::walk_progress {
 public:
  using clock = std::function<std::chrono::steady_clock::time_point()>;

  progress_line(platform::console& con, clock now,
                output_batching batching = output_batching::none);

  // The walk has listed `path` and is about to examine its entries.
  void directory_listed(std::string_view path) override;
  void entry_examined() override;
  // A candidate was read and handled.
  void candidate_done(bool needed_conversion);
  // The walk is over: the status line is erased, before the summary, and
  // not drawn again; gathered lines are written, and no more are gathered.
  void walk_finished();

  std::error_code write_out(std::string_view text) override;
  void write_err(std::string_view text) override;
  bool output_is_terminal() override;
  bool error_is_terminal() override;
  bool output_is_error_terminal() override;
  std::size_t error_terminal_width() override;

 private:
  void draw_if_due();
  void show();
  void erase();
  std::error_code gather(std::string_view text);
  // Writes the gathered lines; a failure is kept for the next write_out.
  void write_gathered();

  platform::console& m_con;
  clock m_now;
  bool m_drawing;             // the error stream is a terminal and the walk goes on
  bool m_output_on_terminal;  // standard output is that terminal too
  std::chrono::steady_clock::time_point m_start;
  std::chrono::steady_clock::time_point m_last_draw;
  bool m_has_drawn = false;
  std::string m_text;               // the figures last drawn
  std::size_t m_shown_columns = 0;  // what the line on the screen covers; 0 when erased
  progress_counts m_counts;
  std::string m_directory;
  bool m_gathering;  // lines for standard output wait in m_gathered
  std::string m_gathered;
  std::error_code m_output_failure;  // of gathered lines, not yet returned
};

}  // namespace cli
