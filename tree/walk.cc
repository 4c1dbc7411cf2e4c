// SPDX-License-Identifier: MIT
#include "tree/walk.h"

#include <algorithm>
#include <new>

#include "platform/file_errors.h"
#include "platform/path_syntax.h"
#include "rewrite/fatal_error.h"
#include "tree/entry_path.h"
#include "tree/named_paths.h"

namespace tree {
namespace {

// Offers the candidate files of a tree, or of a list of named paths, one at a time, resuming on
// each call where the last one stopped. next() first drains the stack of directories being
// visited; once that is empty it starts the root's walk, or takes the next named path, which may
// itself start a walk. A directory's entries are offered before its subdirectories are entered. A
// verdict comes from the read-ahead workers where they have a usable one, and is made on this
// thread otherwise. The steps share m_path, which must already name the directory or entry they
// work on.
void skip_to_directory(std::size_t& index, const std::vector<platform::dir_entry>& entries) {
  while (index < entries.size() && !entries[index].is_directory) ++index;
}

}  // namespace

candidate_scanner::candidate_scanner(platform::file_system& fs, named_paths& named,
                                     const name_set& exts, const name_set& excl,
                                     walk_progress* progress, unsigned workers,
                                     read_ahead_options reading)
    : candidate_scanner(fs, std::string_view(), exts, excl, progress, workers, std::move(reading)) {
  // The feed is handed m_ahead, which is declared after m_named, so it is made here, once the
  // delegated constructor has built the members.
  m_named.emplace(named, fs, m_ahead,
                  [this](const std::string& path) { return attributes_of(path); });
}

candidate_scanner::candidate_scanner(platform::file_system& fs, std::string_view root,
                                     const name_set& exts, const name_set& excl,
                                     walk_progress* progress, unsigned workers,
                                     read_ahead_options reading)
    : m_fs(fs),
      m_root(root),
      m_exts(exts),
      m_excl(excl),
      m_progress(progress),
      m_reading(std::move(reading)),
      m_reader(exts, excl, m_reading, [this] { return should_stop_reading(); }),
      m_ahead(
          workers, std::bind_front(&candidate_reader::examine, &m_reader),
          [&excl](const std::string& name) { return is_excluded_name(excl, name); },
          [&fs](const directory_attributes& parent, const std::string& name,
                platform::directory& dir, const std::vector<platform::dir_entry>& entries) {
            // Called from open_and_list, on whichever thread lists the directory. It derives from
            // the parent's fixed attributes and leaves alone m_attributes, which belongs to the
            // walk's own thread.
            return parent.below(name, dir, entries, fs);
          },
          m_reading.copies) {
  // Left empty, it makes attributes_of give null for the starting directories, and open_and_list
  // then derives nothing for those below.
  if (m_reading.reads_repository_attributes) m_attributes.emplace(fs);
}

// Leaves the stack as it was where the root is missing, is no directory or may not be opened: the
// callers go by the stack to know whether a walk began.
void candidate_scanner::start_walk(const root_path& root) {
  m_path = root.text;
  platform::file_kind kind;
  if (std::error_code ec = m_fs.status(system_path(m_path), kind)) {
    if (platform::is_missing_entry(ec)) return;
    rewrite::fail("examen impossible de", system_path(m_path), ec);
  }
  if (kind != platform::file_kind::directory) return;
  std::unique_ptr<platform::directory> dir;
  if (std::error_code ec = m_fs.open_directory(system_path(m_path), dir)) {
    if (platform::is_permission_error(ec)) return;
    rewrite::fail("parcours impossible de", system_path(m_path), ec);
  }
  // A root under an excluded name is still listed and walked, but with a selection of none that
  // its subdirectories inherit: with "build" excluded, the root "build/src" yields no candidate.
  const bool is_excluded =
      std::any_of(root.components.begin(), root.components.end(),
                  [this](const std::string& c) { return is_excluded_name(m_excl, c); });
  std::shared_ptr<const directory_attributes> attributes;
  // Kept null for an excluded root, so that an unreadable attributes file cannot end the run over
  // a tree that offers nothing.
  if (!is_excluded) attributes = attributes_of(system_path(m_path));
  std::shared_ptr<walk_directory> listed = m_ahead.add_root(
      std::move(dir), is_excluded ? entry_selection::none : entry_selection::by_name,
      std::move(attributes));
  if (await_listing(*listed)) m_stack.push_back({std::move(listed), m_path.size()});
}

std::shared_ptr<const directory_attributes> candidate_scanner::attributes_of(
    const std::string& path) {
  if (!m_attributes) return nullptr;
  return m_attributes->of_directory(path);
}

void candidate_scanner::check_attributes(const walk_directory& dir, std::string_view path) {
  const directory_attributes* attributes = dir.attributes();
  if (attributes == nullptr || !attributes->failure()) return;
  const attributes_failure& failure = *attributes->failure();
  if (platform::anchor_length(failure.file) > 0)
    rewrite::fail(failure.what, failure.file, failure.reason);
  // A relative name is joined to the directory's path: ".gitattributes" with the path "src" is
  // reported inside "src". An empty name leaves the directory itself to be reported.
  std::string file(path);
  if (!failure.file.empty()) append_component(file, failure.file);
  rewrite::fail(failure.what, system_path(file), failure.reason);
}

std::optional<candidate> candidate_scanner::next_named() {
  for (;;) {
    const std::optional<named_feed::named_path> named = m_named->next();
    if (!named) return std::nullopt;
    m_path = named->path;
    if (m_progress != nullptr) m_progress->entry_examined();
    if (named->failure) rewrite::fail("examen impossible de", m_path, named->failure);
    if (named->files == nullptr) {
      start_walk(normalise_root(m_path));
      return std::nullopt;
    }
    walk_directory& files = *named->files;
    // Named files are published by add_named and do not pass through await_listing, where walked
    // directories get this check, so it is made here before any verdict is used.
    check_attributes(files, m_path);
    const platform::dir_entry& entry = files.entries()[named->index];
    const entry_verdict* ahead = m_ahead.await_entry(files, named->index);
    // The state kept is that of the entry last examined on this thread; left in place, it would go
    // out with a candidate that a worker examined.
    if (ahead != nullptr) m_state.reset();
    const entry_verdict& verdict = ahead != nullptr ? *ahead : examine_here(files, entry);
    switch (verdict.verdict) {
      case entry_verdict::kind::failed:
        rewrite::fail("examen impossible de", m_path, verdict.failure);
      case entry_verdict::kind::candidate:
        return candidate{files.dir(),   entry.name,         m_path,
                         verdict.ahead, verdict.held.get(), m_state};
      case entry_verdict::kind::directory: start_walk(normalise_root(m_path)); return std::nullopt;
      case entry_verdict::kind::passed_over: break;
    }
  }
}

bool candidate_scanner::await_listing(walk_directory& dir) {
  m_ahead.await_listing(dir);
  if (std::error_code ec = dir.open_failure()) {
    // Gone, or no longer a directory, since its parent was listed: passed
    // over as a vanished file is.
    if (platform::is_permission_error(ec) || platform::is_missing_entry(ec)) return false;
    rewrite::fail("parcours impossible de", m_path, ec);
  }
  // Once the directory is open, only a lack of permission is passed over; a missing-entry error,
  // tolerated when opening, ends the run here.
  if (std::error_code ec = dir.list_failure()) {
    if (platform::is_permission_error(ec)) return false;
    rewrite::fail("parcours impossible de", system_path(m_path), ec);
  }
  check_attributes(dir, m_path);
  if (m_progress != nullptr) m_progress->directory_listed(m_path);
  return true;
}

void candidate_scanner::enter_next_subdirectory() {
  directory_visit& parent = m_stack.back();
  // Advanced before the child is awaited, so that a refused child is not tried again when the walk
  // comes back to this parent.
  const std::size_t index = parent.next_subdir++;
  set_path(parent, parent.dir->entries()[index].name);
  std::shared_ptr<walk_directory> child = parent.dir->take_subdirectory(index);
  if (!await_listing(*child)) return;
  // A directory with no subdirectory left to visit needs its handle no
  // more: letting it go now keeps one descriptor open per level that still
  // has work, not per level of depth, however deep the tree.
  skip_to_directory(parent.next_subdir, parent.dir->entries());
  // With subdirectories "a" and "b" alone, entering "b" leaves next_subdir at 2, the entry count,
  // and the parent goes before "b" is pushed. The reference `parent` is dead from then on.
  if (parent.next_subdir == parent.dir->entries().size()) m_stack.pop_back();
  m_stack.push_back({std::move(child), m_path.size()});
}

const entry_verdict& candidate_scanner::examine_here(walk_directory& dir,
                                                     const platform::dir_entry& entry) {
  m_verdict = entry_verdict{};
  m_state.reset();
  try {
    examine_entry(dir.dir(), entry, dir.selection(), dir.attributes(), m_reading.records, m_exts,
                  m_excl, m_verdict,
                  m_reading.state == rewrite::state_before_read::take ? &m_state : nullptr);
  } catch (const std::bad_alloc&) {
    // Running out of memory becomes a failed verdict, as it does on the workers, so the caller
    // reports it under the entry's path.
    m_verdict.fail(std::make_error_code(std::errc::not_enough_memory));
  }
  return m_verdict;
}

void candidate_scanner::set_path(const directory_visit& visit, const std::string& name) {
  // Works because paths met deeper in the walk extend this directory's own: with a path_length of
  // 3, "src/lib/x.c" is cut back to "src" before the name is added.
  m_path.resize(visit.path_length);
  append_component(m_path, name);
}

std::optional<candidate> candidate_scanner::next() {
  for (;;) {
    if (std::optional<candidate> found = next_in_walk()) return found;
    if (!m_named) {
      if (m_started) return std::nullopt;
      m_started = true;
      start_walk(normalise_root(m_root));
      continue;
    }
    if (std::optional<candidate> found = next_named()) return found;
    // An empty result from next_named may mean that a walk began, that a named directory was
    // passed over, or that the paths are over. Only an empty stack with no path ahead ends the
    // run.
    if (m_stack.empty() && !m_named->has_paths_ahead()) return std::nullopt;
  }
}

std::optional<candidate> candidate_scanner::next_in_walk() {
  while (!m_stack.empty()) {
    // Fetched anew on each turn, since entering a subdirectory pushes and pops on the stack and
    // may move its elements.
    directory_visit& visit = m_stack.back();
    const std::vector<platform::dir_entry>& entries = visit.dir->entries();
    if (visit.next_entry < entries.size()) {
      const std::size_t index = visit.next_entry++;
      const platform::dir_entry& entry = entries[index];
      set_path(visit, entry.name);
      if (m_progress != nullptr) m_progress->entry_examined();
      // Asked for every entry in listing order, directories included: await_examined relies on
      // that order, and taking a verdict gives back its place in the workers' quota.
      const entry_verdict* ahead = m_ahead.await_entry(*visit.dir, index);
      if (ahead != nullptr) m_state.reset();
      const entry_verdict& verdict = ahead != nullptr ? *ahead : examine_here(*visit.dir, entry);
      if (verdict.verdict == entry_verdict::kind::failed)
        rewrite::fail("examen impossible de", m_path, verdict.failure);
      if (verdict.verdict == entry_verdict::kind::candidate)
        return candidate{visit.dir->dir(), entry.name,         m_path,
                         verdict.ahead,    verdict.held.get(), m_state};
      continue;
    }
    skip_to_directory(visit.next_subdir, entries);
    // For the entries "a.c", "lib", "b.c", "src", where the second and last are directories,
    // next_subdir stops at 1, then 3, and reaches 4 when nothing is left.
    if (visit.next_subdir == entries.size()) {
      m_stack.pop_back();
      continue;
    }
    enter_next_subdirectory();
  }
  return std::nullopt;
}

}  // namespace tree
