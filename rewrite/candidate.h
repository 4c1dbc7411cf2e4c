// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>

#include "platform/file_system.h"
#include "rewrite/content_check.h"
#include "rewrite/rewrites_ahead.h"

// What the walk offers the conversion: a file and what is known of it.
namespace rewrite {

// A file offered for conversion: where it is, how it is named in reports,
// and what was learnt of it before its turn.
struct candidate {
  platform::directory& dir;  // the open directory that holds it
  const std::string& name;   // its name in `dir`
  const std::string& path;   // its entry path, for the output and reports
  // What reading it ahead of its turn found, if it was read and nothing the
  // run changed since may have changed it.
  const std::optional<checked_file>& ahead;
  // The rewrite opened for it ahead, through which `ahead` was read, for
  // the conversion to take: none where it was read otherwise.
  held_rewrite* held;
  // The state its status gave, where the walk examined it itself, the
  // system answered with one and the reading options asked for it.
  const std::optional<platform::file_state>& state;
};

}  // namespace rewrite
