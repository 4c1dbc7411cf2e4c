// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <system_error>
#include <type_traits>

// The failures the file-system seam names itself, apart from the system's
// own codes, and what a failure on an entry means to the walk and the
// conversion: the cases passed over silently are told apart here, by name;
// every other one ends the run.
namespace platform {

enum class file_error {
  // Another program holds the file open for writing.
  busy = 1,
  // The file is in use: another program holds it in a way that keeps it
  // from being written now, be it to write it or to deny writing.
  in_use,
  // A symbolic link leads out of the tree.
  outside_tree,
  // The file is shorter than when it was read: it changed since.
  changed_since_read,
  // A folder the run keeps its own files in belongs to another user, or
  // others may write to it.
  not_private,
};

}  // namespace platform

template <>
struct std::is_error_code_enum<platform::file_error> : std::true_type {};

namespace platform {

const std::error_category& file_error_category();

inline std::error_code make_error_code(file_error e) {
  return {static_cast<int>(e), file_error_category()};
}

inline bool is_permission_error(std::error_code ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

// A failure that means the entry is simply not there to be taken: gone,
// or no longer of the kind it was listed as (a directory made a file or a
// link, a file made a socket, which no open reaches).
inline bool is_missing_entry(std::error_code ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
         ec == std::errc::too_many_symbolic_link_levels ||
         ec == std::errc::no_such_device_or_address;
}

// A symbolic link whose target lies outside the root's tree: passed over
// silently, like a link to a directory, so that no file outside the tree
// is ever read for conversion, backed up or written.
inline bool is_outside_tree(std::error_code ec) { return ec == file_error::outside_tree; }

// Another program keeps the file from being opened for its rewrite now.
inline bool is_in_use(std::error_code ec) {
  return ec == file_error::busy || ec == file_error::in_use;
}

inline bool is_changed_since_read(std::error_code ec) {
  return ec == file_error::changed_since_read;
}

}  // namespace platform
