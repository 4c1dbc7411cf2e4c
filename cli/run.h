#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/settings.h"
#include "cli/walk_ahead.h"
#include "platform/file_system.h"
#include "platform/interrupts.h"

namespace platform {
class console;
}

namespace cli {

class progress_line;

// A candidate file, as the walk offers it.
struct candidate {
  platform::directory& dir;  // the open directory that holds it
  const std::string& name;   // its name in `dir`
  const std::string& path;   // its entry path, for the output and reports
  // What examining it found; with what reading it ahead of the walk found,
  // if it was read and nothing the run changed since may have changed it.
  const entry_verdict& ahead;
};

// How candidates are read ahead of the walk.
struct read_ahead_settings {
  // Whether the file is stamped before it is read, so that a rewrite can
  // take what the read found as long as the file has not changed since.
  bool for_rewrite = false;
  // Whether a long read is to stop: an interrupt came.
  std::function<bool()> interrupted;
};

// The walk of the tree below a root, offering its candidate files one at a
// time: the regular files (links followed, where they stay inside the tree)
// whose lower-cased suffix is in `exts` and whose path has no component in
// `excl`.
//
// Each directory is listed whole before any of its entries is offered, in
// listing order; its subdirectories (not links to them) are then visited
// depth first. With workers, directories are listed and entries examined
// ahead, on their threads, and offered in that same order. Entries that vanish, or whose links are
// broken, loop or lead out of the tree, and directories that cannot be listed for lack of
// permission are passed over;
// any other failure throws fatal_error.
class candidate_scanner {
 public:
  // `progress`, when given, is told of each directory listed and each
  // entry examined, as they are offered.
  candidate_scanner(platform::file_system& fs, std::string_view root, const name_set& exts,
                    const name_set& excl, progress_line* progress = nullptr, unsigned workers = 0,
                    read_ahead_settings reading = {});

  // The file system was changed at the walk's request: what was examined
  // ahead before is examined again.
  void note_change() { m_ahead.note_change(); }

  // The next candidate, valid until the next call, or nothing when the walk
  // is over.
  std::optional<candidate> next();

 private:
  struct directory_visit {
    std::shared_ptr<walk_directory> dir;
    std::size_t path_length;      // the directory's entry path is m_path's prefix of this length
    std::size_t next_entry = 0;   // the next entry to offer
    std::size_t next_subdir = 0;  // where to look for the next directory to enter
  };

  void start();
  // Waits for the listing of `dir`, whose path is m_path; false when it
  // was refused for lack of permission.
  bool await_listing(walk_directory& dir);
  void enter_next_subdirectory();
  void set_path(const directory_visit& visit, const std::string& name);
  // Examines `entry` of `dir` on this thread, reading nothing, into
  // m_verdict.
  const entry_verdict& examine_here(walk_directory& dir, const platform::dir_entry& entry);
  bool should_stop_reading() const {
    return m_ahead.is_stopping() || (m_reading.interrupted && m_reading.interrupted());
  }

  platform::file_system& m_fs;
  std::string m_root;
  const name_set& m_exts;
  const name_set& m_excl;
  progress_line* m_progress;
  bool m_started = false;
  std::vector<directory_visit> m_stack;
  // The entry path being looked at; one string, reused for every entry.
  std::string m_path;
  // The verdict on the entry examined last on this thread.
  entry_verdict m_verdict;
  const read_ahead_settings m_reading;
  // Last: its workers, which use the members above, are stopped first.
  walk_ahead m_ahead;
};

candidate_scanner scan_candidates(platform::file_system& fs, std::string_view root,
                                  const name_set& exts, const name_set& excl,
                                  progress_line* progress = nullptr, unsigned workers = 0,
                                  read_ahead_settings reading = {});

// Whether `entry` of `dir` is a candidate, where `dir_excluded` says that a
// component of the directory's path is in `excl`, into `out`, cleared; with
// the stamp its status gave in `stamp`, where given.
void examine_entry(platform::directory& dir, const platform::dir_entry& entry, bool dir_excluded,
                   const name_set& exts, const name_set& excl, entry_verdict& out,
                   std::optional<platform::file_stamp>* stamp);

// The most a run reads, converts or writes at once, whatever the size of its
// files: it holds one buffer of three times this, for a chunk of input and
// its conversion.
inline constexpr std::size_t k_chunk_size = std::size_t{1} << 20;

struct pass_options {
  std::size_t chunk_size = k_chunk_size;
  // The number of the interrupt signal received, 0 while there is none.
  std::function<int()> interrupt_signal = &platform::interrupt_signal;
};

// Converts every candidate below the settings' root, as the settings say,
// printing a line for each file that needs it and then the summary on
// `con`, with a progress line on its error stream when that is a terminal.
// A failure ends the run with its report on `con`'s error stream. An
// interrupt ends it after the file being written, or at once in a dry run,
// with a report and no summary. Returns the exit status; under `check`, 3
// when any file needs converting.
int run(const run_settings& settings, platform::file_system& fs, platform::console& con,
        const pass_options& options = {});

// The program: the command line (the name it was started under, then its
// arguments, in UTF-8), then the run on the real system.
int main(std::span<const std::string> command_line);

}  // namespace cli
