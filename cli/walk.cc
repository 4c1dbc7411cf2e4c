#include "cli/walk.h"

#include <algorithm>
#include <array>
#include <new>

#include "cli/entry_errors.h"
#include "cli/entry_path.h"
#include "cli/fatal_error.h"
#include "cli/named_paths.h"
#include "cli/progress.h"
#include "platform/path_syntax.h"
#include "text/unicode.h"

namespace cli {
namespace {

// How far the named paths are taken ahead of the walk: paths, and batches
// of files (each holding its directory open), and the files of a batch.
constexpr std::size_t k_named_paths_ahead = 1024;
constexpr std::size_t k_named_batches_ahead = 32;
constexpr std::size_t k_named_batch = 64;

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

// Reads candidate `name` of `dir` ahead of the walk, in `slot`'s buffer,
// into `out`, as far as `extent` says. Where asked, the file's state is taken before the read (from
// its status, where that gave it: `state`), so that a change while the read
// goes on shows. `should_stop` is asked once the file proves longer than the
// buffer, and at each chunk after. Whatever goes wrong is left for the walk
// to meet itself when it gets there. Returns the bytes read.
std::uint64_t read_ahead(platform::directory& dir, const std::string& name, read_ahead_slot& slot,
                         state_before_read takes_state, check_extent extent,
                         std::optional<platform::file_state> state,
                         const std::function<bool()>& should_stop,
                         std::optional<checked_file>& out) {
  try {
    std::unique_ptr<platform::file_reader> reader;
    if (dir.open_for_reading(name, reader)) return 0;
    if (check_file(*reader, slot.buffer(), should_stop, extent, takes_state, state, out)) return 0;
    return out ? out->content.size : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// Named file `name` of `dir`: a candidate whatever its name; a directory
// itself is to be walked; a link out of the tree, a link to a directory
// and anything else are passed over. A named path must be there: one that
// cannot be examined, missing included, is a failure.
void examine_named(platform::directory& dir, const std::string& name,
                   const directory_attributes* attributes, entry_verdict& out,
                   std::optional<platform::file_state>* state) {
  platform::file_kind kind;
  if (std::error_code ec = dir.status(name, kind, state)) {
    if (!is_outside_tree(ec)) out.fail(ec);
    return;
  }
  if (kind == platform::file_kind::regular) {
    if (attributes == nullptr || !attributes->leaves_alone(name))
      out.verdict = entry_verdict::kind::candidate;
    return;
  }
  if (kind != platform::file_kind::directory) return;
  bool is_directory_itself = false;
  if (std::error_code ec = dir.is_subdirectory(name, is_directory_itself)) return out.fail(ec);
  if (is_directory_itself) out.verdict = entry_verdict::kind::directory;
}

void skip_to_directory(std::size_t& index, const std::vector<platform::dir_entry>& entries) {
  while (index < entries.size() && !entries[index].is_directory) ++index;
}

// Reads candidate `name` of `dir` ahead of the walk again, through `held`,
// a rewrite opened for it: through, as its conversion from the end needs.
// The check replaces the one in `out`, and the rewrite is kept there for
// the pass where the file needs converting; it is let go where the file
// has become clean, and with the check where it cannot be read (the walk
// meets that itself when it gets there). Returns the bytes read.
std::uint64_t read_for_rewrite(std::unique_ptr<held_rewrite> held, read_ahead_slot& slot,
                               const std::function<bool()>& should_stop, entry_verdict& out) {
  std::optional<checked_file> checked;
  try {
    platform::file_rewriter& rewriter = held->in_hand();
    const std::error_code ec =
        check_file(*rewriter.read_from_start(), slot.buffer(), should_stop,
                   check_extent::whole_file, state_before_read::take, rewriter.state(), checked);
    held->put_down();
    if (ec) checked.reset();
  } catch (const std::bad_alloc&) {
    checked.reset();
  }
  out.ahead = checked;
  if (checked && !checked->content.scan.is_clean) out.rewrite = std::move(held);
  return checked ? checked->content.size : 0;
}

}  // namespace

void examine_entry(platform::directory& dir, const platform::dir_entry& entry,
                   entry_selection selection, const directory_attributes* attributes,
                   const name_set& exts, const name_set& excl, entry_verdict& out,
                   std::optional<platform::file_state>* state) {
  if (selection == entry_selection::as_named)
    return examine_named(dir, entry.name, attributes, out, state);
  platform::file_kind file_kind;
  if (std::error_code ec = dir.listed_status(entry, file_kind, state)) {
    if (!is_missing_entry(ec) && !is_outside_tree(ec)) out.fail(ec);
    return;
  }
  if (file_kind != platform::file_kind::regular) return;
  const std::string_view suffix = suffix_of(entry.name);
  if (suffix.empty() || !is_selected_suffix(suffix, exts)) return;
  if (selection == entry_selection::none || contains(excl, entry.name)) return;
  if (attributes != nullptr && attributes->leaves_alone(entry.name)) return;
  out.verdict = entry_verdict::kind::candidate;
}

candidate_scanner::candidate_scanner(platform::file_system& fs, named_paths& named,
                                     const name_set& exts, const name_set& excl,
                                     progress_line* progress, unsigned workers,
                                     read_ahead_options reading)
    : candidate_scanner(fs, std::string_view(), exts, excl, progress, workers, std::move(reading)) {
  m_named = &named;
}

candidate_scanner::candidate_scanner(platform::file_system& fs, std::string_view root,
                                     const name_set& exts, const name_set& excl,
                                     progress_line* progress, unsigned workers,
                                     read_ahead_options reading)
    : m_fs(fs),
      m_root(root),
      m_exts(exts),
      m_excl(excl),
      m_progress(progress),
      m_reading(std::move(reading)),
      m_ahead(workers, std::bind_front(&candidate_scanner::examine_and_read_ahead, this),
              std::bind_front(&candidate_scanner::is_excluded_name, this),
              [&fs](const directory_attributes& parent, const std::string& name,
                    platform::directory& dir, const std::vector<platform::dir_entry>& entries) {
                return parent.below(name, dir, entries, fs);
              }) {
  if (m_reading.reads_repository_attributes) m_attributes.emplace(fs);
}

std::uint64_t candidate_scanner::examine_and_read_ahead(platform::directory& dir,
                                                        const platform::dir_entry& entry,
                                                        entry_selection selection,
                                                        const directory_attributes* attributes,
                                                        read_ahead_slot& slot, entry_verdict& out) {
  const bool reads = !slot.buffer().empty();
  const bool takes_state = reads && m_reading.state == state_before_read::take;
  std::optional<platform::file_state> state;
  examine_entry(dir, entry, selection, attributes, m_exts, m_excl, out,
                takes_state ? &state : nullptr);
  if (out.verdict != entry_verdict::kind::candidate || !reads) return 0;
  const auto should_stop = [this, &slot] {
    slot.hand_on_rest_of_batch();
    return should_stop_reading();
  };
  const std::uint64_t bytes_read = read_ahead(dir, entry.name, slot, m_reading.state,
                                              m_reading.extent, state, should_stop, out.ahead);
  if (!is_rewritten_from_end(out.ahead)) return bytes_read;
  std::unique_ptr<held_rewrite> held = m_rewrites.open(dir, entry.name);
  if (!held) return bytes_read;
  return bytes_read + read_for_rewrite(std::move(held), slot, should_stop, out);
}

bool candidate_scanner::is_rewritten_from_end(const std::optional<checked_file>& checked) const {
  return m_reading.rewrites_from_end_at && checked && !checked->content.scan.is_clean &&
         (m_reading.converts_binary || !checked->content.is_binary) && checked->state &&
         checked->state->stamp.size >= *m_reading.rewrites_from_end_at;
}

bool candidate_scanner::is_excluded_name(const std::string& name) const {
  return contains(m_excl, name);
}

void candidate_scanner::start_walk(const root_path& root) {
  m_path = root.text;
  platform::file_kind kind;
  if (std::error_code ec = m_fs.status(system_path(m_path), kind)) {
    if (is_missing_entry(ec)) return;
    fail("examen impossible de", system_path(m_path), ec);
  }
  if (kind != platform::file_kind::directory) return;
  std::unique_ptr<platform::directory> dir;
  if (std::error_code ec = m_fs.open_directory(system_path(m_path), dir)) {
    if (is_permission_error(ec)) return;
    fail("parcours impossible de", system_path(m_path), ec);
  }
  const bool is_excluded =
      std::any_of(root.components.begin(), root.components.end(),
                  [this](const std::string& c) { return is_excluded_name(c); });
  std::shared_ptr<const directory_attributes> attributes;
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
  if (platform::anchor_length(failure.file) > 0) fail(failure.what, failure.file, failure.reason);
  std::string file(path);
  if (!failure.file.empty()) append_component(file, failure.file);
  fail(failure.what, system_path(file), failure.reason);
}

std::optional<candidate> candidate_scanner::next_named() {
  for (;;) {
    if (m_named_paths_ahead < k_named_paths_ahead / 2) take_named_paths_ahead();
    if (m_named_ahead.empty()) return std::nullopt;
    named_batch& batch = m_named_ahead.front();
    if (batch.next == batch.paths.size()) {
      if (batch.files) --m_named_batches_ahead;
      m_named_ahead.pop_front();
      continue;
    }
    const std::size_t index = batch.next++;
    --m_named_paths_ahead;
    m_path = batch.paths[index];
    if (m_progress != nullptr) m_progress->entry_examined();
    if (batch.failure) fail("examen impossible de", m_path, batch.failure);
    if (!batch.files) {
      start_walk(normalise_root(m_path));
      return std::nullopt;
    }
    walk_directory& files = *batch.files;
    check_attributes(files, m_path);
    const platform::dir_entry& entry = files.entries()[index];
    const entry_verdict* ahead = m_ahead.await_entry(files, index);
    if (ahead != nullptr) m_state.reset();
    const entry_verdict& verdict = ahead != nullptr ? *ahead : examine_here(files, entry);
    switch (verdict.verdict) {
      case entry_verdict::kind::failed: fail("examen impossible de", m_path, verdict.failure);
      case entry_verdict::kind::candidate:
        return candidate{files.dir(),           entry.name, m_path, verdict.ahead,
                         verdict.rewrite.get(), m_state};
      case entry_verdict::kind::directory: start_walk(normalise_root(m_path)); return std::nullopt;
      case entry_verdict::kind::passed_over: break;
    }
  }
}

void candidate_scanner::take_named_paths_ahead() {
  // A list that comes slowly (a pipe from a search still going on) is
  // waited for only when there is nothing else to do.
  std::string typed;
  while (!m_named_over && m_named_paths_ahead < k_named_paths_ahead &&
         m_named_batches_ahead < k_named_batches_ahead &&
         (m_named_paths_ahead == 0 || m_named->has_next_at_hand())) {
    if (!m_named->next(typed)) {
      m_named_over = true;
      break;
    }
    take_named(typed);
  }
  close_named_batch();
}

void candidate_scanner::take_named(const std::string& typed) {
  const root_path named = normalise_root(typed);
  ++m_named_paths_ahead;
  // The empty path names nothing, as the system has it; a path with no
  // name of its own ("/", "C:", "..") can only be a directory.
  const bool has_anchor = platform::anchor_length(typed) > 0;
  const std::size_t names = named.components.size() - (has_anchor ? 1 : 0);
  if (typed.empty() || names == 0 || named.components.back() == "..") {
    close_named_batch();
    const std::error_code failure = typed.empty()
                                        ? std::make_error_code(std::errc::no_such_file_or_directory)
                                        : std::error_code();
    m_named_ahead.push_back({nullptr, {named.text}, failure});
    return;
  }
  std::string parent = has_anchor ? named.components.front() : std::string();
  for (std::size_t i = has_anchor ? 1 : 0; i + 1 < named.components.size(); ++i)
    append_component(parent, named.components[i]);
  if (!m_gathered_files.empty() &&
      (parent != m_named_dir_path || m_gathered_files.size() == k_named_batch))
    close_named_batch();
  // Its failure is told when the walk gets to it, in its place.
  if (std::error_code ec = open_named_directory(parent)) {
    m_named_ahead.push_back({nullptr, {named.text}, ec});
    return;
  }
  m_gathered_files.push_back({named.components.back(), false});
  m_gathered_paths.push_back(named.text);
}

void candidate_scanner::close_named_batch() {
  if (m_gathered_files.empty()) return;
  m_named_ahead.push_back(
      {m_ahead.add_named(m_named_dir, std::move(m_gathered_files), m_named_dir_attributes),
       std::move(m_gathered_paths), std::error_code()});
  m_gathered_files.clear();
  m_gathered_paths.clear();
  ++m_named_batches_ahead;
}

std::error_code candidate_scanner::open_named_directory(const std::string& parent) {
  if (m_named_dir && parent == m_named_dir_path) return {};
  if (!m_working_tree) {
    std::unique_ptr<platform::directory> working;
    if (std::error_code ec = m_fs.open_directory(".", working)) return ec;
    m_working_tree = std::move(working);
  }
  if (parent.empty()) {
    m_named_dir = m_working_tree;
  } else {
    std::unique_ptr<platform::directory> dir;
    if (std::error_code ec = m_fs.open_directory_in(parent, *m_working_tree, dir)) return ec;
    m_named_dir = std::move(dir);
  }
  m_named_dir_attributes = attributes_of(parent.empty() ? "." : parent);
  m_named_dir_path = parent;
  return {};
}

bool candidate_scanner::await_listing(walk_directory& dir) {
  m_ahead.await_listing(dir);
  if (std::error_code ec = dir.open_failure()) {
    if (is_permission_error(ec)) return false;
    fail("parcours impossible de", m_path, ec);
  }
  if (std::error_code ec = dir.list_failure()) {
    if (is_permission_error(ec)) return false;
    fail("parcours impossible de", system_path(m_path), ec);
  }
  check_attributes(dir, m_path);
  if (m_progress != nullptr) m_progress->directory_listed(m_path);
  return true;
}

void candidate_scanner::enter_next_subdirectory() {
  directory_visit& parent = m_stack.back();
  const std::size_t index = parent.next_subdir++;
  set_path(parent, parent.dir->entries()[index].name);
  std::shared_ptr<walk_directory> child = parent.dir->take_subdirectory(index);
  if (!await_listing(*child)) return;
  // A directory with no subdirectory left to visit needs its handle no
  // more: letting it go now keeps one descriptor open per level that still
  // has work, not per level of depth, however deep the tree.
  skip_to_directory(parent.next_subdir, parent.dir->entries());
  if (parent.next_subdir == parent.dir->entries().size()) m_stack.pop_back();
  m_stack.push_back({std::move(child), m_path.size()});
}

const entry_verdict& candidate_scanner::examine_here(walk_directory& dir,
                                                     const platform::dir_entry& entry) {
  m_verdict = entry_verdict{};
  m_state.reset();
  try {
    examine_entry(dir.dir(), entry, dir.selection(), dir.attributes(), m_exts, m_excl, m_verdict,
                  m_reading.state == state_before_read::take ? &m_state : nullptr);
  } catch (const std::bad_alloc&) {
    m_verdict.fail(std::make_error_code(std::errc::not_enough_memory));
  }
  return m_verdict;
}

void candidate_scanner::set_path(const directory_visit& visit, const std::string& name) {
  m_path.resize(visit.path_length);
  append_component(m_path, name);
}

std::optional<candidate> candidate_scanner::next() {
  for (;;) {
    if (std::optional<candidate> found = next_in_walk()) return found;
    if (m_named == nullptr) {
      if (m_started) return std::nullopt;
      m_started = true;
      start_walk(normalise_root(m_root));
      continue;
    }
    if (std::optional<candidate> found = next_named()) return found;
    if (m_stack.empty() && m_named_ahead.empty()) return std::nullopt;
  }
}

std::optional<candidate> candidate_scanner::next_in_walk() {
  while (!m_stack.empty()) {
    directory_visit& visit = m_stack.back();
    const std::vector<platform::dir_entry>& entries = visit.dir->entries();
    if (visit.next_entry < entries.size()) {
      const std::size_t index = visit.next_entry++;
      const platform::dir_entry& entry = entries[index];
      set_path(visit, entry.name);
      if (m_progress != nullptr) m_progress->entry_examined();
      const entry_verdict* ahead = m_ahead.await_entry(*visit.dir, index);
      if (ahead != nullptr) m_state.reset();
      const entry_verdict& verdict = ahead != nullptr ? *ahead : examine_here(*visit.dir, entry);
      if (verdict.verdict == entry_verdict::kind::failed)
        fail("examen impossible de", m_path, verdict.failure);
      if (verdict.verdict == entry_verdict::kind::candidate)
        return candidate{visit.dir->dir(),      entry.name, m_path, verdict.ahead,
                         verdict.rewrite.get(), m_state};
      continue;
    }
    skip_to_directory(visit.next_subdir, entries);
    if (visit.next_subdir == entries.size()) {
      m_stack.pop_back();
      continue;
    }
    enter_next_subdirectory();
  }
  return std::nullopt;
}

}  // namespace cli
