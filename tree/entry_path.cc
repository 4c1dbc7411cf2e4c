// SPDX-License-Identifier: MIT
#include "tree/entry_path.h"

#include "platform/path_syntax.h"

namespace tree {

// Turns a root as typed into its components and its text by string work alone, adding each kept
// name to both in the same step so that they agree. With '/' as the separator, "./docs//sub/"
// gives docs and sub, and the text "docs/sub".
root_path normalise_root(std::string_view root) {
  root_path result;
  const std::size_t anchor = platform::anchor_length(root);
  if (anchor > 0) {
    std::string anchor_text(root.substr(0, anchor));
    for (char& c : anchor_text)
      if (platform::is_separator(c)) c = platform::k_separator;
    result.components.push_back(anchor_text);
    result.text = anchor_text;
  }
  std::size_t pos = anchor;
  while (pos < root.size()) {
    std::size_t end = pos;
    while (end < root.size() && !platform::is_separator(root[end])) ++end;
    const std::string_view name = root.substr(pos, end - pos);
    if (!name.empty() && name != ".") {
      result.components.emplace_back(name);
      append_component(result.text, name);
    }
    // After the last name this may be one past the end, which still stops the loop.
    pos = end + 1;
  }
  return result;
}

void append_component(std::string& path, std::string_view name) {
  if (platform::needs_separator(path)) path += platform::k_separator;
  path += name;
}

std::string_view suffix_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // So ".txt" and "trailing." have no suffix, while "a.tar.txt" has ".txt".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

}  // namespace tree
