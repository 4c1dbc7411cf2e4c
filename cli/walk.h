#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/entry_path.h"
#include "cli/settings.h"
#include "cli/walk_ahead.h"
#include "platform/file_system.h"

namespace cli {

class named_paths;
class progress_line;

// A candidate file, as the walk offers it.
struct candidate {
  platform::directory& dir;  // the open directory that holds it
  const std::string& name;   // its name in `dir`
  const std::string& path;   // its entry path, for the output and reports
  // What reading it ahead of the walk found, if it was read and nothing the
  // run changed since may have changed it.
  const std::optional<checked_file>& ahead;
  // The rewrite opened for it ahead, through which `ahead` was read, for
  // the pass to take: none where it was read otherwise.
  held_rewrite* rewrite;
  // The state its status gave, where the walk examined it itself, the
  // system answered with one and the reading options asked for it.
  const std::optional<platform::file_state>& state;
};

struct read_ahead_options {
  state_before_read state = state_before_read::skip;
  // Whether a long read is to stop: an interrupt came.
  std::function<bool()> interrupted;
  check_extent extent = check_extent::whole_file;
  // In a real run that makes no backups (each would make the verdicts
  // ahead stale): the length from which a file is converted from its end,
  // at offsets that a check through it gives. Such a file found to need
  // converting ahead of the walk is checked through again by a rewrite
  // opened for it ahead, where the system gives one, held for the pass.
  std::optional<std::uint64_t> rewrites_from_end_at;
  // Whether files that look binary are converted too (--text): otherwise
  // none gets a rewrite ahead.
  bool converts_binary = false;
  // Whether the attributes of the git work trees the files lie in are read:
  // a file they declare binary or LF is then passed over.
  bool reads_repository_attributes = false;
};

// The walk of the tree below a root, offering its candidate files one at a
// time: the regular files (links followed, where they stay inside the tree)
// whose lower-cased suffix is in `exts` and whose path has no component in
// `excl`, and which the attributes of their git work tree, where they are
// read, do not declare binary or LF.
//
// Each directory is listed whole before any of its entries is offered, in
// listing order; its subdirectories (not links to them) are then visited
// depth first. With workers, directories are listed and entries examined
// ahead, on their threads, and offered in that same order. Entries that
// vanish, or whose links are broken, loop or lead out of the tree, and
// directories that cannot be listed for lack of permission are passed over;
// any other failure throws fatal_error.
//
// Given named paths in place of a root, it takes them in their order: a
// directory is walked as a root would be; a regular file is a candidate
// itself, whatever its name, and a symbolic link to one too where its
// target lies inside the working directory's tree; a link to a directory,
// a link out of that tree, a device, a pipe or a socket is passed over; a
// path that cannot be examined, missing ones included, throws fatal_error
// when its turn comes. With workers, the named files are examined and read
// ahead as a directory's entries are, gathered by the directory that holds
// them.
class candidate_scanner {
 public:
  // `progress`, when given, is told of each directory listed and each
  // entry examined, as they are offered.
  candidate_scanner(platform::file_system& fs, std::string_view root, const name_set& exts,
                    const name_set& excl, progress_line* progress = nullptr, unsigned workers = 0,
                    read_ahead_options reading = {});
  // The same over the paths `named` gives, which must outlive it.
  candidate_scanner(platform::file_system& fs, named_paths& named, const name_set& exts,
                    const name_set& excl, progress_line* progress = nullptr, unsigned workers = 0,
                    read_ahead_options reading = {});

  // The run added a file to the tree (a backup): whatever was examined
  // ahead before is examined again, since it may have been that name. A
  // rewrite needs no such note: it changes no entry's kind, and the file's
  // state is compared with its check's before any rewrite goes by it.
  void note_change() { m_ahead.note_change(); }

  // Closes the rewrites held ahead: the run's own open of a file failed as
  // busy, and one of them may hold it under another name. Returns whether
  // there was any.
  bool let_go_of_rewrites_ahead() { return m_rewrites.let_go_of_all(); }
  // Closes the rewrites held ahead that other programs have asked for.
  void let_go_of_rewrites_asked_for() { m_rewrites.let_go_of_those_asked_for(); }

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

  // Named paths taken ahead of the walk, in their order: files gathered by
  // the directory that holds them, for the workers to examine and read
  // ahead as they do a listed directory's entries; or one path that is no
  // such file: a directory to walk, or one that cannot be examined.
  struct named_batch {
    std::shared_ptr<walk_directory> files;  // none for a path that is no file
    std::vector<std::string> paths;         // each one's entry path
    std::error_code failure;                // why the path cannot be examined
    std::size_t next = 0;                   // the next path to offer
  };

  // Starts the walk below `root`, where it is a directory.
  void start_walk(const root_path& root);
  // The next named file that is a candidate, or nothing once a walk was
  // started for a named directory or the named paths are over.
  std::optional<candidate> next_named();
  // Takes named paths from the list until the bounds on what is held ahead
  // are reached.
  void take_named_paths_ahead();
  // Adds the named path `typed` to what is held ahead.
  void take_named(const std::string& typed);
  // Hands the files gathered so far to the workers.
  void close_named_batch();
  // Makes m_named_dir the directory at `parent` (empty for the working
  // directory itself), opened in the working directory's tree, for the
  // named files it holds; kept where it is that directory already.
  std::error_code open_named_directory(const std::string& parent);
  // The next candidate of the walks started, or nothing once they are over.
  std::optional<candidate> next_in_walk();
  // Waits for the listing of `dir`, whose path is m_path; false when it
  // was refused for lack of permission.
  bool await_listing(walk_directory& dir);
  // Ends the run where the attributes of `dir`, at `path`, could not be read.
  static void check_attributes(const walk_directory& dir, std::string_view path);
  // The attributes of the directory at `path`, where they are read.
  std::shared_ptr<const directory_attributes> attributes_of(const std::string& path);
  void enter_next_subdirectory();
  void set_path(const directory_visit& visit, const std::string& name);
  // Examines `entry` of `dir` on this thread, reading nothing, into
  // m_verdict.
  const entry_verdict& examine_here(walk_directory& dir, const platform::dir_entry& entry);
  // The workers' examiner: examines `entry` of `dir` into `out` and, for a
  // candidate, reads it ahead in `slot`'s buffer where it has one. Returns
  // the bytes read.
  std::uint64_t examine_and_read_ahead(platform::directory& dir, const platform::dir_entry& entry,
                                       entry_selection selection,
                                       const directory_attributes* attributes,
                                       read_ahead_slot& slot, entry_verdict& out);
  bool is_excluded_name(const std::string& name) const;
  // Whether a file whose check ahead is `checked` gets a rewrite ahead.
  bool is_rewritten_from_end(const std::optional<checked_file>& checked) const;
  bool should_stop_reading() const {
    return m_ahead.is_stopping() || (m_reading.interrupted && m_reading.interrupted());
  }

  // First: what it holds may outlive every other member.
  rewrites_ahead m_rewrites;
  platform::file_system& m_fs;
  std::string m_root;
  named_paths* m_named = nullptr;
  const name_set& m_exts;
  const name_set& m_excl;
  progress_line* m_progress;
  bool m_started = false;
  std::vector<directory_visit> m_stack;
  // The entry path being looked at; one string, reused for every entry.
  std::string m_path;
  // The verdict on the entry examined last on this thread, and the state
  // its status gave.
  entry_verdict m_verdict;
  std::optional<platform::file_state> m_state;
  // For named paths: the working directory, whose tree judges their links;
  // the directory of the last file taken and its path; what is held ahead,
  // and how many paths and batches of files that is; the files gathered for
  // the next batch, with their paths; and whether the list is over.
  std::shared_ptr<platform::directory> m_working_tree;
  std::shared_ptr<platform::directory> m_named_dir;
  std::shared_ptr<const directory_attributes> m_named_dir_attributes;
  std::string m_named_dir_path;
  std::deque<named_batch> m_named_ahead;
  std::size_t m_named_paths_ahead = 0;
  std::size_t m_named_batches_ahead = 0;
  std::vector<platform::dir_entry> m_gathered_files;
  std::vector<std::string> m_gathered_paths;
  bool m_named_over = false;
  const read_ahead_options m_reading;
  // Where the attributes of work trees are read: those of the directories
  // the walks start from.
  std::optional<repository_attributes> m_attributes;
  // Last: its workers, which use the members above, are stopped first.
  walk_ahead m_ahead;
};

// Whether `entry` of `dir`, whose entries are chosen as `selection` says
// and declared as `attributes` say where given, is a candidate (or, named,
// a directory to walk), into `out`; with the state its status gave in
// `state`, where given.
void examine_entry(platform::directory& dir, const platform::dir_entry& entry,
                   entry_selection selection, const directory_attributes* attributes,
                   const name_set& exts, const name_set& excl, entry_verdict& out,
                   std::optional<platform::file_state>* state);

}  // namespace cli
