// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file_system.h"
#include "tree/named_paths.h"
#include "tree/repository_attributes.h"
#include "tree/walk_ahead.h"
#include "tree/walk_directory.h"

// The named paths taken ahead of the walk: files gathered by the directory
// that holds them, for the workers to examine and read ahead as they do a
// listed directory's entries.
namespace tree {

// The attributes of the directory at `path`, where they are read.
using attributes_query =
    std::function<std::shared_ptr<const directory_attributes>(const std::string& path)>;

class named_feed {
 public:
  // A named path in its turn: an entry of `files`, or, where that is none,
  // a path that is no such file (a directory to walk), or one that cannot
  // be examined, with `failure`.
  struct named_path {
    const std::string& path;
    walk_directory* files;
    std::size_t index;
    std::error_code failure;
  };

  // All must outlive it.
  named_feed(named_paths& named, platform::file_system& fs, walk_ahead& ahead,
             attributes_query attributes_of)
      : m_named(named), m_fs(fs), m_ahead(ahead), m_attributes_of(std::move(attributes_of)) {}

  // The next named path, valid until the next call; nothing once the list
  // is over.
  std::optional<named_path> next();
  // Whether paths taken ahead are waiting still.
  bool has_paths_ahead() const { return !m_batches.empty(); }

 private:
  // Named paths in their order: files gathered by the directory that holds
  // them, or one path that is no such file.
  struct batch {
    std::shared_ptr<walk_directory> files;  // none for a path that is no file
    std::vector<std::string> paths;         // each one's entry path
    std::error_code failure;                // why the path cannot be examined
    std::size_t next = 0;                   // the next path to offer
  };

  // Takes named paths from the list until the bounds on what is held ahead
  // are reached.
  void take_paths_ahead();
  // Adds the named path `typed` to what is held ahead.
  void take(const std::string& typed);
  // Hands the files gathered so far to the workers.
  void close_batch();
  // Makes m_dir the directory at `parent` (empty for the working directory
  // itself), opened in the working directory's tree, for the named files it
  // holds; kept where it is that directory already.
  std::error_code open_directory(const std::string& parent);

  named_paths& m_named;
  platform::file_system& m_fs;
  walk_ahead& m_ahead;
  const attributes_query m_attributes_of;
  // The working directory, whose tree judges the named links; the directory
  // of the last file taken, its attributes and its path; what is held
  // ahead, and how many paths and batches of files that is; the files
  // gathered for the next batch, with their paths; and whether the list is
  // over.
  std::shared_ptr<platform::directory> m_working_tree;
  std::shared_ptr<platform::directory> m_dir;
  std::shared_ptr<const directory_attributes> m_dir_attributes;
  std::string m_dir_path;
  std::deque<batch> m_batches;
  std::size_t m_paths_ahead = 0;
  std::size_t m_batches_ahead = 0;
  std::vector<platform::dir_entry> m_gathered_files;
  std::vector<std::string> m_gathered_paths;
  bool m_is_over = false;
};

}  // namespace tree
