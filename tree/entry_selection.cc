// SPDX-License-Identifier: MIT
#include "tree/entry_selection.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/file_errors.h"
#include "text/unicode.h"
#include "tree/entry_path.h"

namespace tree {
namespace {

bool contains(const name_set& set, std::string_view name) { return set.find(name) != set.end(); }

// Whether `suffix`, lower-cased, is in `exts`. A short ASCII suffix, as
// nearly every one is, is lower-cased on the stack: this is asked of every
// file in the tree.
bool is_selected_suffix(std::string_view suffix, const name_set& exts) {
  std::array<char, 16> lowered;
  if (suffix.size() > lowered.size() || !text::is_ascii(suffix))
    return contains(exts, text::to_lower(suffix));
  std::transform(suffix.begin(), suffix.end(), lowered.begin(), text::ascii_lower);
  return contains(exts, std::string_view(lowered.data(), suffix.size()));
}

// Whether the attributes leave file `name` of `dir` alone: not where it
// was left part way by a stopped run.
bool is_left_alone(platform::directory& dir, const std::string& name,
                   const directory_attributes* attributes,
                   const rewrite::rewrite_journal* records) {
  if (attributes == nullptr || !attributes->leaves_alone(name)) return false;
  return records == nullptr || !records->left_identity(dir, name, std::nullopt);
}

// Named file `name` of `dir`: a candidate whatever its name; a directory
// itself is to be walked; a link out of the tree, a link to a directory
// and anything else are passed over. A named path must be there: one that
// cannot be examined, missing included, is a failure.
void examine_named(platform::directory& dir, const std::string& name,
                   const directory_attributes* attributes, const rewrite::rewrite_journal* records,
                   entry_verdict& out, std::optional<platform::file_state>* state) {
  platform::file_kind kind;
  if (std::error_code ec = dir.status(name, kind, state)) {
    if (!platform::is_outside_tree(ec)) out.fail(ec);
    return;
  }
  if (kind == platform::file_kind::regular) {
    if (!is_left_alone(dir, name, attributes, records))
      out.verdict = entry_verdict::kind::candidate;
    return;
  }
  if (kind != platform::file_kind::directory) return;
  bool is_directory_itself = false;
  if (std::error_code ec = dir.is_subdirectory(name, is_directory_itself)) return out.fail(ec);
  if (is_directory_itself) out.verdict = entry_verdict::kind::directory;
}

}  // namespace

void examine_entry(platform::directory& dir, const platform::dir_entry& entry,
                   entry_selection selection, const directory_attributes* attributes,
                   const rewrite::rewrite_journal* records, const name_set& exts,
                   const name_set& excl, entry_verdict& out,
                   std::optional<platform::file_state>* state) {
  if (selection == entry_selection::as_named)
    return examine_named(dir, entry.name, attributes, records, out, state);
  platform::file_kind file_kind;
  if (std::error_code ec = dir.listed_status(entry, file_kind, state)) {
    if (!platform::is_missing_entry(ec) && !platform::is_outside_tree(ec)) out.fail(ec);
    return;
  }
  if (file_kind != platform::file_kind::regular) return;
  const std::string_view suffix = suffix_of(entry.name);
  if (suffix.empty() || !is_selected_suffix(suffix, exts)) return;
  if (selection == entry_selection::none || contains(excl, entry.name)) return;
  if (is_left_alone(dir, entry.name, attributes, records)) return;
  out.verdict = entry_verdict::kind::candidate;
}

}  // namespace tree
