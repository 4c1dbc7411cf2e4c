// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>

// What the walk tells a progress display.
namespace tree {

// What the walk tells as it goes, for a progress display: each directory
// listed and each entry examined, in the order they are offered.
class walk_progress {
 public:
  // `path` is listed; its entries are examined next.
  virtual void directory_listed(std::string_view path) = 0;
  virtual void entry_examined() = 0;

 protected:
  ~walk_progress() = default;
};

}  // namespace tree
