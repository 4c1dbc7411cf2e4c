// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "platform/file_system.h"
#include "rewrite/rewrite_journal.h"
#include "tree/entry_verdict.h"
#include "tree/repository_attributes.h"

// Which entries of the tree are candidates: by their suffix, their excluded
// names and what their repository declares, or, named one by one, by their
// kind alone.
namespace tree {

// A set of names that can be searched with a string_view.
using name_set = std::set<std::string, std::less<>>;

// How the entries of a directory are chosen: by their names (the suffix and
// the excluded names); none at all, below an excluded name, its own
// included; or each as it is, for files named one by one and gathered by
// the directory that holds them.
enum class entry_selection : std::uint8_t { by_name, none, as_named };

// Whether `entry` of `dir`, whose entries are chosen as `selection` says
// and declared as `attributes` say where given, is a candidate (or, named,
// a directory to walk), into `out`; with the state its status gave in
// `state`, where given. Entries that vanish, or whose links are broken,
// loop or lead out of the tree, are passed over; so are those the
// attributes leave alone, but for files `records`, where given, holds
// as left part way.
void examine_entry(platform::directory& dir, const platform::dir_entry& entry,
                   entry_selection selection, const directory_attributes* attributes,
                   const rewrite::rewrite_journal* records, const name_set& exts,
                   const name_set& excl, entry_verdict& out,
                   std::optional<platform::file_state>* state);

// Whether a directory named `name` makes everything below it excluded.
inline bool is_excluded_name(const name_set& excl, std::string_view name) {
  return excl.find(name) != excl.end();
}

}  // namespace tree
