// SPDX-License-Identifier: MIT
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "gitattr/attributes.h"
#include "platform/file_system.h"

// What a git work tree declares of its files' line endings, read from its
// .gitattributes files and its repository's info/attributes, as git reads
// them: the nearest directory at or above a file that holds `.git` (a
// directory, or a file naming one elsewhere) is the top of its work tree.
// The user's own attributes file and GIT_DIR are not read: a run judges a
// tree by what the tree and its repository hold.
namespace tree {

// The repository's settings that the attributes depend on.
struct work_tree {
  // core.ignorecase: patterns match without regard to case.
  bool ignores_case = false;
  // The repository's info/attributes, which wins over every .gitattributes.
  std::shared_ptr<const gitattr::rule_file> info;
};

// A file of the attributes that could not be read, and the system's
// reason: named by its absolute path where it lies above the directories
// the run was given, relative to the directory whose attributes it holds
// otherwise, or empty for that directory itself.
struct attributes_failure {
  std::string file;
  std::error_code reason;
  // What could not be done with it, as the report says it.
  const char* what = "lecture impossible de";
};

// The attributes that apply to the files of one directory. Fixed once
// made: shared by the threads that examine the directory's entries.
class directory_attributes {
 public:
  // Whether the work tree declares file `name` of this directory binary
  // (`-text`, `binary`) or LF in the working tree (`eol=lf`): the run then
  // leaves it alone. False outside a work tree.
  bool leaves_alone(std::string_view name) const;

  // Why the attributes could not be read, where they could not: the run
  // ends there when the walk reaches the directory.
  const std::optional<attributes_failure>& failure() const { return m_failure; }

  // The attributes of subdirectory `name` of the directory these are for,
  // opened as `dir` and listed as `entries`. `fs` opens a repository that a
  // `.git` file names.
  std::shared_ptr<const directory_attributes> below(const std::string& name,
                                                    platform::directory& dir,
                                                    const std::vector<platform::dir_entry>& entries,
                                                    platform::file_system& fs) const;

 private:
  friend class repository_attributes;

  // The attributes of `dir`, at `absolute_path` (empty where unknown), as
  // the work tree `parent` is in has them, unless the directory holds
  // `.git` itself: then it is the top of a work tree of its own.
  static std::shared_ptr<directory_attributes> make(const directory_attributes* parent,
                                                    std::string absolute_path,
                                                    std::string_view name, platform::directory& dir,
                                                    bool has_git, bool has_attributes,
                                                    platform::file_system& fs);
  void read_own_attributes(platform::directory& dir);

  // Resolved, with the platform's separators; empty where unknown.
  std::string m_absolute_path;
  // Null outside a work tree.
  std::shared_ptr<const work_tree> m_tree;
  // The directory's path from the work tree's top, with slashes: "" at the
  // top.
  std::string m_relative_path;
  // The .gitattributes from the top down to this directory.
  std::vector<std::shared_ptr<const gitattr::rule_file>> m_files;
  // Those, then info/attributes: lowest precedence first.
  std::vector<const gitattr::rule_file*> m_lookup;
  std::optional<attributes_failure> m_failure;
};

// The attributes of the directories a run starts from (its root, and those
// that hold named files), found from the top of their work tree down: the
// directories above are opened for that. Each is kept by its resolved path
// for the rest of the run, so that every .gitattributes above is read once.
// Used by the walk's own thread only.
class repository_attributes {
 public:
  explicit repository_attributes(platform::file_system& fs) : m_fs(fs) {}

  platform::file_system& file_system() const { return m_fs; }

  // The attributes of the directory at `path`. Where the system cannot
  // tell its resolved path, nothing above it is known: it is judged as the
  // top of the tree, and only work trees found below it count.
  std::shared_ptr<const directory_attributes> of_directory(const std::string& path);

 private:
  std::shared_ptr<const directory_attributes> of_resolved(const std::string& absolute_path);

  platform::file_system& m_fs;
  std::map<std::string, std::shared_ptr<const directory_attributes>, std::less<>> m_known;
};

}  // namespace tree
