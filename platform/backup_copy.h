// SPDX-License-Identifier: MIT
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
  // Creates `name`, which must not exist, as the copy, open for writing and
  // held as a live run's own (see directory::remove_left_copy) until it is
  // renamed. `taken` says that the name was not to be had: it existed, or a
  // run that tidies the directory took the new file first.
  virtual std::error_code create_copy(const std::string& name, bool& taken) = 0;
  // Copies the original's whole content into the copy: on Windows its
  // alternate data streams too.
  virtual std::error_code copy_content(std::span<std::uint8_t> scratch) = 0;
  // Gives the copy the original's owner and group, or its group alone,
  // where the system lets the run do so; none is no failure. Nothing on
  // Windows.
  virtual std::error_code copy_owner() = 0;
  // Gives the copy the original's extended attributes but its access
  // control list, passing over those the system refuses to this user or
  // keeps none of. Before the permission bits: a user may set attributes
  // only on a file it may write. Nothing on Windows.
  virtual std::error_code copy_extended_attributes() = 0;
  // Gives the copy the original's permission bits, set-user-ID and
  // set-group-ID only where it keeps the original's owner and group, then
  // its access control list, which the bits would change; on Windows the
  // read-only attribute and those that go with the content.
  virtual std::error_code copy_permissions() = 0;
  // Gives the copy the original's access and modification times.
  virtual std::error_code copy_times() = 0;
  // Closes the copy, checking the close, and renames it from `from` over
  // `to`, both in the original's directory, holding it as the run's own
  // until it lies at `to`.
  virtual std::error_code close_and_rename(const std::string& from, const std::string& to) = 0;
  // Removes the copy, at `name`, after a failure.
  virtual void remove(const std::string& name) = 0;
};

// Makes `backup_name` a copy of the original of `system`: its content, its
// owner where the run may give it, its extended attributes, its permissions
// and its access and modification times. The copy is made under a
// temporary name and renamed over the backup name: whatever is there (a
// file, or a link that must not be written through) is replaced whole, or
// not at all; the temporary is removed on any failure.
std::error_code copy_to_backup(backup_system& system, const std::string& backup_name,
                               std::span<std::uint8_t> scratch);

}  // namespace platform
