#pragma once

#include <system_error>

// What a system error on an entry means to the walk and the pass: the cases
// passed over silently are told apart here, by name; every other one ends
// the run.
namespace cli {

inline bool is_permission_error(std::error_code ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

// A status failure that means the entry is simply not there to be taken.
inline bool is_missing_entry(std::error_code ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
         ec == std::errc::too_many_symbolic_link_levels;
}

// A symbolic link whose target lies outside the root's tree: passed over
// silently, like a link to a directory, so that no file outside the tree
// is ever read for conversion, backed up or written.
inline bool is_outside_tree(std::error_code ec) { return ec == std::errc::cross_device_link; }

}  // namespace cli
