// SPDX-License-Identifier: MIT
#include "platform/backup_copy.h"

#include "platform/temporary_name.h"

namespace platform {

std::error_code copy_to_backup(backup_system& system, const std::string& backup_name,
                               std::span<std::uint8_t> scratch) {
  std::string temp;
  if (std::error_code ec = create_under_temporary_name(
          [&] { return system.process_id(); },
          [&](const std::string& name, bool& taken) { return system.create_copy(name, taken); },
          temp))
    return ec;
  // The owner first, as a change of owner drops set-user-ID bits and file
  // capabilities; the times last, after every write to the copy.
  std::error_code ec = system.copy_content(scratch);
  if (!ec) ec = system.copy_owner();
  if (!ec) ec = system.copy_extended_attributes();
  if (!ec) ec = system.copy_permissions();
  if (!ec) ec = system.copy_times();
  if (!ec) ec = system.close_and_rename(temp, backup_name);
  if (ec) system.remove(temp);
  return ec;
}

}  // namespace platform
