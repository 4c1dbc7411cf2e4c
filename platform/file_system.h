#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <vector>

// The file-system operations the walk and the pass need, behind an interface
// so that tests can run them against an in-memory fake and inject failures.
//
// Paths are the program's own text form: the bytes of the name on POSIX.
// Every call returns the system's error code; the caller decides what is
// fatal. Codes compare with std::errc on every platform.
namespace platform {

// What a path names, with symbolic links followed.
enum class file_kind { regular, directory, other };

struct dir_entry {
  std::string name;
  // A directory itself, not a symbolic link to one: the walk enters these.
  bool is_directory;
};

class file_system {
 public:
  virtual ~file_system() = default;

  // Replaces `out` with the entries of `dir` in the order the system returns
  // them, never sorted, without "." and "..".
  virtual std::error_code list_directory(const std::string& dir,
                                         std::vector<dir_entry>& out) = 0;

  // The kind of `path` with symbolic links followed.
  virtual std::error_code status(const std::string& path, file_kind& kind) = 0;

  // Replaces `out` with the whole content of `path`. The buffer's storage is
  // reused, so one buffer can serve every file of a run.
  virtual std::error_code read_file(const std::string& path,
                                    std::vector<std::uint8_t>& out) = 0;

  // Replaces the content of `path` with `data`, keeping the file itself:
  // same inode, hard links and owner; through a symbolic link the target is
  // written. `data` must be at least as long as the current content. Room
  // for it is reserved before the first byte changes, so a full disk or a
  // file-size limit leaves the file as it was.
  virtual std::error_code write_in_place(const std::string& path,
                                         std::span<const std::uint8_t> data) = 0;

  // Makes `backup` a regular file holding `content` (what was read from
  // `original`) with the permission bits and the access and modification
  // times of `original`. Whatever was at `backup` is replaced whole; a
  // failure leaves it as it was.
  virtual std::error_code write_backup(const std::string& original,
                                       const std::string& backup,
                                       std::span<const std::uint8_t> content) = 0;
};

// The operating system's file system.
file_system& real_file_system();

}  // namespace platform
