/*
 * Carries the first error through a chain of steps that ends in a rename.
 */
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
  std::error_code ec = system.copy_content(scratch);
  if (!ec) ec = system.copy_permissions();
  // Times come after the content, as writing it would change them.
  if (!ec) ec = system.copy_times();
  // Closes even after a failure, but keeps the earlier error.
  if (std::error_code close_ec = system.close_copy(); !ec) ec = close_ec;
  if (!ec) ec = system.rename(temp, backup_name);
  if (ec) system.remove(temp);
  return ec;
}

}  // namespace platform
