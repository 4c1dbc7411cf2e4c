// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>

namespace platform {

// Whether `path` names something inside the directory `root`: `root` starts
// it, as `same_names` compares names, and a separator follows (or ends
// `root`). The root itself does not lie below itself.
template <class Char, class SameNames>
bool path_lies_below(std::basic_string_view<Char> path, std::basic_string_view<Char> root,
                     Char separator, SameNames same_names) {
  if (root.empty() || path.size() <= root.size() || !same_names(path.substr(0, root.size()), root))
    return false;
  return root.back() == separator || path[root.size()] == separator;
}

}  // namespace platform
