// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file_errors.h"
#include "platform/record_place.h"

// The file-system operations the walk and the pass need, behind interfaces
// so that tests can run them against an in-memory fake and inject failures.
//
// Paths and names are the program's own text form: the bytes of the name on
// POSIX. Every call returns the system's error code, which compares with
// std::errc on every platform, or one of the seam's own (file_error) where
// it means more than the system says; the caller decides what is fatal.
//
// A directory opened by file_system::open_directory is the root of a tree,
// and so is it for every directory opened below it. A symbolic link to a
// file in the tree is followed only where its final target lies inside
// the root's resolved directory; where it leads out, the calls on it fail
// with file_error::outside_tree. Each call decides on what it opened
// itself, so a file swapped for such a link after an earlier call is still
// refused.
namespace platform {

// What a name stands for, with symbolic links followed.
enum class file_kind { regular, directory, other };

struct dir_entry {
  std::string name;
  // A directory itself, not a symbolic link to one: the walk enters these.
  bool is_directory;
  // Its place in the listing that gave it, for directory::listed_status;
  // k_unlisted for a name that no listing gave.
  std::size_t listed_at = k_unlisted;

  static constexpr std::size_t k_unlisted = static_cast<std::size_t>(-1);
};

// Which file a name leads to: its device and its number there (on Windows,
// the volume's serial number and the file's index).
struct file_identity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;

  bool operator==(const file_identity&) const = default;
};

// What changes when a file's content does: its length, its last write time
// and, where the system keeps one apart, the time its entry last changed,
// each in the system's own unit (0 where it keeps none).
struct file_stamp {
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  std::int64_t changed = 0;

  bool operator==(const file_stamp&) const = default;
};

// A file as the system describes it at one moment.
struct file_state {
  file_identity identity;
  file_stamp stamp;

  bool operator==(const file_state&) const = default;
};

// A file open for reading, front to back.
class file_reader {
 public:
  virtual ~file_reader() = default;

  // The file's state as it is now.
  virtual std::error_code state(file_state& out) = 0;

  // Reads the next bytes into `out`: as many as one call of the system
  // gives, at most out.size(). `read` is 0 at the end of the file.
  virtual std::error_code read(std::span<std::uint8_t> out, std::size_t& read) = 0;
};

// Whether other programs can write a file while it is open for a rewrite.
enum class writer_exclusion {
  // They cannot: the system keeps them out (a lease on Linux, the sharing
  // mode on Windows) until the rewrite is closed.
  excluded,
  // Nothing keeps them out; the file had no other writer when opened, as
  // far as the system could tell.
  not_excluded,
};

// A file open for a rewrite in place.
class file_rewriter {
 public:
  virtual ~file_rewriter() = default;

  virtual writer_exclusion exclusion() const = 0;

  // Whether other writers are kept out still. A lease lapses once another
  // program asks for the file (that program waits a while, no longer): a
  // rewrite opened ahead of its turn asks before it reads what it writes.
  virtual bool still_keeps_writers_out() { return exclusion() == writer_exclusion::excluded; }

  // The file's state as last taken: when it was opened, or by the last
  // take_state.
  virtual const file_state& state() const = 0;
  virtual std::error_code take_state() = 0;

  // A reader of the file from its start, through this rewrite's own
  // descriptor: under exclusion, what it reads is what the rewrite then
  // writes over. Valid while the rewriter is.
  virtual std::unique_ptr<file_reader> read_from_start() = 0;

  // Makes `backup_name`, beside the file, a regular file holding its content
  // as it is now, read through this rewrite's descriptor, with the rest of
  // what directory::copy_to_backup keeps.
  virtual std::error_code copy_to_backup(const std::string& backup_name,
                                         std::span<std::uint8_t> scratch) = 0;

  // Makes the rewrite one of `new_size` bytes, at least the file's length
  // when its state was last taken, and reserves room for them before any
  // is written, so that a full disk or a file-size limit fails here and
  // leaves the file as it was. A reservation may change the file's times:
  // state() is then taken anew. Called before the first write.
  virtual std::error_code reserve(std::uint64_t new_size) = 0;

  // Whether the reservation made room for the whole new length. Where the
  // file system cannot reserve, it did not: a write past the old end can
  // still meet a full disk there.
  virtual bool has_room() const = 0;

  // Cuts the file back to `size` bytes, its length before the rewrite,
  // after writes past that length alone.
  virtual std::error_code cut_back(std::uint64_t size) = 0;

  // Gives the file back the last write time `modified` (in the unit of
  // file_stamp), after a rewrite that changed none of its bytes: the
  // reservation may have changed it.
  virtual std::error_code restore_modified(std::int64_t modified) = 0;

  // Fills `out` with the bytes at `offset`. A file that ends before fails
  // with file_error::changed_since_read.
  virtual std::error_code read_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;

  // Writes all of `data` at `offset`.
  virtual std::error_code write_at(std::uint64_t offset, std::span<const std::uint8_t> data) = 0;

  // Ends the rewrite: closes the file and reports the close, where some
  // file systems report write errors.
  virtual std::error_code finish() = 0;
};

// An open directory. Its entries are named relative to it, so the cost of
// an operation does not grow with the depth of the tree and no path is
// resolved from the root again.
class directory {
 public:
  virtual ~directory() = default;

  // Replaces `out` with the entries in the order the system returns them,
  // never sorted, without "." and "..".
  virtual std::error_code list(std::vector<dir_entry>& out) = 0;

  // The kind of entry `name`, with symbolic links followed within the tree.
  std::error_code status(const std::string& name, file_kind& kind) {
    return status(name, kind, nullptr);
  }
  // The same; and where the system answers it in the same query, the state
  // of the file it leads to in `state`, which is left empty otherwise.
  virtual std::error_code status(const std::string& name, file_kind& kind,
                                 std::optional<file_state>* state) = 0;

  // The same for `entry` of this directory's last listing. Where the
  // listing's own answer is enough, it is given without asking the system
  // again, once for each entry, whatever the order and the thread; an entry
  // asked again is asked of the system.
  virtual std::error_code listed_status(const dir_entry& entry, file_kind& kind,
                                        std::optional<file_state>* state) {
    return status(entry.name, kind, state);
  }

  // Whether entry `name` is a directory itself, as a listing tells: not a
  // symbolic link to one.
  virtual std::error_code is_subdirectory(const std::string& name, bool& out) = 0;

  // Opens the subdirectory `name`. A symbolic link is not followed: the
  // walk never enters one, even if it replaced a directory since listing.
  virtual std::error_code open_subdirectory(const std::string& name,
                                            std::unique_ptr<directory>& out) = 0;

  // Opens file `name` for reading from its start. A file that another
  // program is rewriting under exclusion may fail with file_error::busy.
  virtual std::error_code open_for_reading(const std::string& name,
                                           std::unique_ptr<file_reader>& out) = 0;

  // Opens file `name` to rewrite it in place, keeping the file itself:
  // same inode, hard links and owner; through a symbolic link the target is
  // written. Nothing is changed until the rewriter reserves its length.
  // Where the system keeps other writers out, it does so from here on; a
  // file that another program holds open for writing fails with
  // file_error::busy where the system can tell, and one that the system
  // keeps from being written now, for a reason it does not tell, with
  // file_error::in_use.
  virtual std::error_code open_for_rewrite(const std::string& name,
                                           std::unique_ptr<file_rewriter>& out) = 0;

  // Opens file `name` for a rewrite to come, ahead of its turn, only where
  // the system keeps other writers out and makes them wait meanwhile rather
  // than fail: under a lease, which a program that asks for the file breaks
  // (see file_rewriter::still_keeps_writers_out). Nothing wherever that
  // cannot be had, whatever the reason: the caller then goes the way of
  // open_for_rewrite. Nothing on Windows, where a rewrite's sharing mode
  // makes other programs fail. While it is held, the run's own opens of the
  // file, by any name, fail as busy.
  virtual std::unique_ptr<file_rewriter> open_for_rewrite_ahead(const std::string&) {
    return nullptr;
  }

  // Makes `backup_name` a regular file holding the content of file `name`
  // (on Windows with its alternate data streams), with its owner and group
  // where the run may give them, its extended attributes and access
  // control list but those the system refuses to this user, its permission
  // bits (set-user-ID and set-group-ID only with the owner and the group),
  // and its access and modification times. The content is copied by the
  // system, sharing blocks where the file system can; `scratch` carries it
  // where the system refuses. The copy is made under a temporary name (see
  // is_temporary_name) that this run holds until it is renamed. Whatever
  // was at `backup_name` is replaced whole; a failure leaves it as it was.
  virtual std::error_code copy_to_backup(const std::string& name, const std::string& backup_name,
                                         std::span<std::uint8_t> scratch) = 0;

  // Removes `name`, a regular file under a temporary name of a backup's
  // copy, which a run killed while it made the copy left behind. A copy
  // that a live run still makes, which that run holds until it is renamed
  // (a lock on Linux, its handle's sharing on Windows), is left, and the
  // call fails with file_error::in_use. Left too, with the system's error:
  // a name that is gone, a file this user may not open, and anything but
  // a regular file (a link is not followed).
  virtual std::error_code remove_left_copy(const std::string& name) = 0;
};

class file_system {
 public:
  virtual ~file_system() = default;

  // The kind of `path`, with symbolic links followed.
  virtual std::error_code status(const std::string& path, file_kind& kind) = 0;

  // Opens the directory at `path`, following symbolic links, as the root
  // of a tree.
  virtual std::error_code open_directory(const std::string& path,
                                         std::unique_ptr<directory>& out) = 0;

  // Opens the directory at `path`, following symbolic links, as one of the
  // tree whose root is `tree` (a directory opened by open_directory): a
  // symbolic link in it is followed only where its final target lies inside
  // that tree, while a file that is no link is taken wherever it lies. Its
  // entries can be looked up and opened, but it need not be listable.
  virtual std::error_code open_directory_in(const std::string& path, directory& tree,
                                            std::unique_ptr<directory>& out) = 0;

  // Opens the file at `path` for reading, links followed, wherever it lies:
  // a file the user named, such as a list of paths. A pipe is read until
  // its writer closes it.
  virtual std::error_code open_file(const std::string& path, std::unique_ptr<file_reader>& out) = 0;

  // Opens the process's standard input for reading, as bytes.
  virtual std::error_code open_standard_input(std::unique_ptr<file_reader>& out) = 0;

  // The absolute path of the directory at `path`, every symbolic link and
  // dot component resolved, in the program's text form: what the
  // directories above it are found from. A file system that cannot tell
  // fails with std::errc::function_not_supported.
  virtual std::error_code resolved_directory_path(const std::string& path, std::string& out) {
    (void)path;
    (void)out;
    return std::make_error_code(std::errc::function_not_supported);
  }

  // The place where the user's records of rewrites in progress are kept
  // (see record_place.h).
  virtual std::error_code open_record_place(std::unique_ptr<record_place>& out) = 0;
};

// The operating system's file system, whose readers of a list wait for
// input only until `interrupt_signal` tells of an interrupt (other than 0).
std::unique_ptr<file_system> make_real_file_system(std::function<int()> interrupt_signal);

// The operating system's file system, told of interrupts by
// platform::interrupt_signal.
file_system& real_file_system();

}  // namespace platform
