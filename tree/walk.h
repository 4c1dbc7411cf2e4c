// SPDX-License-Identifier: MIT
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

#include "platform/file_system.h"
#include "rewrite/candidate.h"
#include "tree/entry_path.h"
#include "tree/entry_selection.h"
#include "tree/named_feed.h"
#include "tree/read_ahead.h"
#include "tree/repository_attributes.h"
#include "tree/walk_ahead.h"
#include "tree/walk_progress.h"

// The walk: the order in which the candidates of a tree, or of the named
// paths, are offered, one at a time.
namespace tree {

class named_paths;

using rewrite::candidate;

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
// vanish or change kind, or whose links are broken, loop or lead out of the
// tree, and directories that cannot be listed for lack of permission are
// passed over; any other failure throws fatal_error.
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
                    const name_set& excl, walk_progress* progress = nullptr, unsigned workers = 0,
                    read_ahead_options reading = {});
  // The same over the paths `named` gives, which must outlive it.
  candidate_scanner(platform::file_system& fs, named_paths& named, const name_set& exts,
                    const name_set& excl, walk_progress* progress = nullptr, unsigned workers = 0,
                    read_ahead_options reading = {});

  // The run added a file to the tree (a backup): whatever was examined
  // ahead before is examined again, since it may have been that name. A
  // rewrite needs no such note: it changes no entry's kind, and the file's
  // state is compared with its check's before any rewrite goes by it.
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

  // Starts the walk below `root`, where it is a directory.
  void start_walk(const root_path& root);
  // The next named file that is a candidate, or nothing once a walk was
  // started for a named directory or the named paths are over.
  std::optional<candidate> next_named();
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
  bool should_stop_reading() const {
    return m_ahead.is_stopping() || (m_reading.interrupted && m_reading.interrupted());
  }

  platform::file_system& m_fs;
  std::string m_root;
  const name_set& m_exts;
  const name_set& m_excl;
  walk_progress* m_progress;
  bool m_started = false;
  std::vector<directory_visit> m_stack;
  // The entry path being looked at; one string, reused for every entry.
  std::string m_path;
  // The verdict on the entry examined last on this thread, and the state
  // its status gave.
  entry_verdict m_verdict;
  std::optional<platform::file_state> m_state;
  const read_ahead_options m_reading;
  // Where the attributes of work trees are read: those of the directories
  // the walks start from.
  std::optional<repository_attributes> m_attributes;
  candidate_reader m_reader;
  // For named paths: those taken ahead.
  std::optional<named_feed> m_named;
  // Last: its workers, which use the members above, are stopped first.
  walk_ahead m_ahead;
};

}  // namespace tree
