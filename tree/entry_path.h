// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The paths of the entries the walk finds, in the platform's text form.
namespace tree {

struct root_path {
  // The anchor of an absolute root (as one component), then each name.
  std::vector<std::string> components;
  // The normalised text: the anchor, then the names joined by the
  // separator. Empty for a root of ".", which contributes no component.
  std::string text;
};

// Normalises the root as typed: runs of separators count as one, "."
// components and a trailing separator are dropped, ".." stays. Nothing is
// resolved against the file system.
root_path normalise_root(std::string_view root);

// Appends the component `name` to the entry path `path` (empty for ".").
void append_component(std::string& path, std::string_view name);

// The path to hand to the system for `path`: "." for the empty one.
inline const std::string& system_path(const std::string& path) {
  static const std::string k_dot = ".";
  return path.empty() ? k_dot : path;
}

// The suffix of a name, from its last dot to its end; empty when there is
// no dot or the last dot is the first or the last character.
std::string_view suffix_of(std::string_view name);

}  // namespace tree
