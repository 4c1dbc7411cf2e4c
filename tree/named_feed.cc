// SPDX-License-Identifier: MIT
#include "tree/named_feed.h"

#include "platform/path_syntax.h"
#include "tree/entry_path.h"

namespace tree {
namespace {

// How far the named paths are taken ahead of the walk: paths, and batches
// of files (each holding its directory open), and the files of a batch.
constexpr std::size_t k_named_paths_ahead = 1024;
constexpr std::size_t k_named_batches_ahead = 32;
constexpr std::size_t k_named_batch = 64;

}  // namespace

std::optional<named_feed::named_path> named_feed::next() {
  for (;;) {
    if (m_paths_ahead < k_named_paths_ahead / 2) take_paths_ahead();
    if (m_batches.empty()) return std::nullopt;
    batch& front = m_batches.front();
    if (front.next == front.paths.size()) {
      if (front.files) --m_batches_ahead;
      m_batches.pop_front();
      continue;
    }
    const std::size_t index = front.next++;
    --m_paths_ahead;
    return named_path{front.paths[index], front.files.get(), index, front.failure};
  }
}

void named_feed::take_paths_ahead() {
  // A list that comes slowly (a pipe from a search still going on) is
  // waited for only when there is nothing else to do.
  std::string typed;
  while (!m_is_over && m_paths_ahead < k_named_paths_ahead &&
         m_batches_ahead < k_named_batches_ahead &&
         (m_paths_ahead == 0 || m_named.has_next_at_hand())) {
    if (!m_named.next(typed)) {
      m_is_over = true;
      break;
    }
    take(typed);
  }
  close_batch();
}

void named_feed::take(const std::string& typed) {
  const root_path named = normalise_root(typed);
  ++m_paths_ahead;
  // The empty path names nothing, as the system has it; a path with no
  // name of its own ("/", "C:", "..") can only be a directory.
  const bool has_anchor = platform::anchor_length(typed) > 0;
  const std::size_t names = named.components.size() - (has_anchor ? 1 : 0);
  if (typed.empty() || names == 0 || named.components.back() == "..") {
    close_batch();
    const std::error_code failure = typed.empty()
                                        ? std::make_error_code(std::errc::no_such_file_or_directory)
                                        : std::error_code();
    m_batches.push_back({nullptr, {named.text}, failure});
    return;
  }
  std::string parent = has_anchor ? named.components.front() : std::string();
  for (std::size_t i = has_anchor ? 1 : 0; i + 1 < named.components.size(); ++i)
    append_component(parent, named.components[i]);
  if (!m_gathered_files.empty() &&
      (parent != m_dir_path || m_gathered_files.size() == k_named_batch))
    close_batch();
  // Its failure is told when the walk gets to it, in its place.
  if (std::error_code ec = open_directory(parent)) {
    m_batches.push_back({nullptr, {named.text}, ec});
    return;
  }
  m_gathered_files.push_back({named.components.back(), false});
  m_gathered_paths.push_back(named.text);
}

void named_feed::close_batch() {
  if (m_gathered_files.empty()) return;
  m_batches.push_back({m_ahead.add_named(m_dir, std::move(m_gathered_files), m_dir_attributes),
                       std::move(m_gathered_paths), std::error_code()});
  m_gathered_files.clear();
  m_gathered_paths.clear();
  ++m_batches_ahead;
}

std::error_code named_feed::open_directory(const std::string& parent) {
  if (m_dir && parent == m_dir_path) return {};
  if (!m_working_tree) {
    std::unique_ptr<platform::directory> working;
    if (std::error_code ec = m_fs.open_directory(".", working)) return ec;
    m_working_tree = std::move(working);
  }
  if (parent.empty()) {
    m_dir = m_working_tree;
  } else {
    std::unique_ptr<platform::directory> dir;
    if (std::error_code ec = m_fs.open_directory_in(parent, *m_working_tree, dir)) return ec;
    m_dir = std::move(dir);
  }
  m_dir_attributes = m_attributes_of(parent.empty() ? "." : parent);
  m_dir_path = parent;
  return {};
}

}  // namespace tree
