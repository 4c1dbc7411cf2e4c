#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <system_error>

namespace platform {

// The system's side of a backup of one open file: the calls on a copy made
// in the original's directory, which copy_to_backup makes in their order.
class backup_system {
 public:
  virtual ~backup_system() = default;

  // Asked for each temporary name.
  virtual std::uint64_t process_id() = 0;
  // Creates `name`, which must not exist (`taken` says that it did), as
  // the copy, open for writing.
  virtual std::error_code create_copy(const std::string& name, bool& taken) = 0;
  // Copies the original's whole content into the copy.
  virtual std::error_code copy_content(std::span<std::uint8_t> scratch) = 0;
  // Gives the copy the original's permission bits: on POSIX those alone,
  // not set-user-ID and the like, as the copy may belong to another user;
  // on Windows the read-only attribute and those that go with the content.
  virtual std::error_code copy_permissions() = 0;
  // Gives the copy the original's access and modification times.
  virtual std::error_code copy_times() = 0;
  virtual std::error_code close_copy() = 0;
  // Renames `from` over `to`, both in the original's directory.
  virtual std::error_code rename(const std::string& from, const std::string& to) = 0;
  virtual void remove(const std::string& name) = 0;
};

// Makes `backup_name` a copy of the original of `system`: its content, its
// permission bits and its access and modification times. The copy is made
// under a temporary name and renamed over the backup name: whatever is
// there (a file, or a link that must not be written through) is replaced
// whole, or not at all; the temporary is removed on any failure.
std::error_code copy_to_backup(backup_system& system, const std::string& backup_name,
                               std::span<std::uint8_t> scratch);

}  // namespace platform
