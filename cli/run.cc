#include "cli/run.h"

#include <cstdint>
#include <new>

#include "cli/entry_path.h"
#include "cli/exit_status.h"
#include "cli/fatal_error.h"
#include "cli/progress.h"
#include "lineend/crlf.h"
#include "platform/console.h"
#include "text/unicode.h"

namespace cli {
namespace {

bool is_permission_error(std::error_code ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

// A status failure that means the entry is simply not there to be taken.
bool is_missing_entry(std::error_code ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
         ec == std::errc::too_many_symbolic_link_levels;
}

// A symbolic link whose target lies outside the root's tree: passed over
// silently, like a link to a directory, so that no file outside the tree
// is ever read for conversion, backed up or written.
bool is_outside_tree(std::error_code ec) { return ec == std::errc::cross_device_link; }

bool contains(const name_set& set, std::string_view name) { return set.find(name) != set.end(); }

void print(platform::console& con, const std::string& line) {
  if (std::error_code ec = con.write_out(line)) fail_output(ec);
}

std::string summary_line(std::uint64_t changed, bool dry_run) {
  return "Total: " + std::to_string(changed) + " fichier(s) " +
         (dry_run ? "à convertir" : "converti(s)") + ".\n";
}

// Reads, checks and, where needed, reports, backs up and rewrites one
// candidate. `buffer` is reused from one candidate to the next. Returns
// whether the file needed conversion. A file that leads out of the tree by
// the time it is opened is left alone and not counted.
bool convert_candidate(const candidate& file, const run_settings& settings,
                       platform::console& con, platform::byte_buffer& buffer) {
  if (std::error_code ec = file.dir.read_file(file.name, buffer)) {
    if (is_outside_tree(ec)) return false;
    fail("lecture impossible de", file.path, ec);
  }
  const lineend::text_encoding encoding = lineend::detect_encoding(buffer);
  const lineend::crlf_scan scan = lineend::scan_crlf(buffer, encoding);
  if (scan.is_clean) return false;
  if (settings.dry_run) {
    print(con, "would fix: " + file.path + "\n");
    return true;
  }
  if (settings.backup) {
    if (std::error_code ec = file.dir.write_backup(file.name, file.name + ".bak", buffer)) {
      if (is_outside_tree(ec)) return false;
      fail("sauvegarde impossible vers", file.path + ".bak", ec);
    }
  }
  const std::size_t content_size = buffer.size();
  try {
    buffer.resize(scan.converted_size);
  } catch (const std::bad_alloc&) {
    fail("conversion impossible de", file.path, std::make_error_code(std::errc::not_enough_memory));
  }
  lineend::expand_to_crlf(buffer, content_size, encoding);
  if (std::error_code ec = file.dir.write_in_place(file.name, buffer)) {
    if (is_outside_tree(ec)) return false;
    fail("écriture impossible de", file.path, ec);
  }
  print(con, "fixed: " + file.path + "\n");
  return true;
}

void skip_to_directory(std::size_t& index, const std::vector<platform::dir_entry>& entries) {
  while (index < entries.size() && !entries[index].is_directory) ++index;
}

}  // namespace

candidate_scanner::candidate_scanner(platform::file_system& fs, std::string_view root,
                                     const name_set& exts, const name_set& excl,
                                     progress_line* progress)
    : m_fs(fs), m_root(root), m_exts(exts), m_excl(excl), m_progress(progress) {}

void candidate_scanner::start() {
  root_path root = normalise_root(m_root);
  m_path = std::move(root.text);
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
  bool is_excluded = false;
  for (const std::string& component : root.components)
    is_excluded = is_excluded || contains(m_excl, component);
  directory_visit visit{std::move(dir), m_path.size(), is_excluded, {}};
  if (list(visit)) m_stack.push_back(std::move(visit));
}

bool candidate_scanner::list(directory_visit& visit) {
  if (std::error_code ec = visit.dir->list(visit.entries)) {
    if (is_permission_error(ec)) return false;
    fail("parcours impossible de", system_path(m_path), ec);
  }
  if (m_progress != nullptr) m_progress->directory_listed(m_path);
  return true;
}

void candidate_scanner::enter_next_subdirectory() {
  directory_visit& parent = m_stack.back();
  const std::string& name = parent.entries[parent.next_subdir++].name;
  set_path(parent, name);
  std::unique_ptr<platform::directory> dir;
  if (std::error_code ec = parent.dir->open_subdirectory(name, dir)) {
    if (is_permission_error(ec)) return;
    fail("parcours impossible de", m_path, ec);
  }
  directory_visit child{std::move(dir), m_path.size(),
                        parent.is_excluded || contains(m_excl, name), {}};
  if (!list(child)) return;
  // A directory with no subdirectory left to visit needs its handle no
  // more: letting it go now keeps one descriptor open per level that still
  // has work, not per level of depth, however deep the tree.
  skip_to_directory(parent.next_subdir, parent.entries);
  if (parent.next_subdir == parent.entries.size()) m_stack.pop_back();
  m_stack.push_back(std::move(child));
}

bool candidate_scanner::is_candidate(const directory_visit& visit,
                                     const platform::dir_entry& entry) {
  platform::file_kind kind;
  if (std::error_code ec = visit.dir->status(entry.name, kind)) {
    if (is_missing_entry(ec) || is_outside_tree(ec)) return false;
    fail("examen impossible de", m_path, ec);
  }
  if (kind != platform::file_kind::regular) return false;
  const std::string_view suffix = suffix_of(entry.name);
  if (suffix.empty() || !contains(m_exts, text::to_lower(suffix))) return false;
  return !visit.is_excluded && !contains(m_excl, entry.name);
}

void candidate_scanner::set_path(const directory_visit& visit, const std::string& name) {
  m_path.resize(visit.path_length);
  append_component(m_path, name);
}

std::optional<candidate> candidate_scanner::next() {
  if (!m_started) {
    m_started = true;
    start();
  }
  while (!m_stack.empty()) {
    directory_visit& visit = m_stack.back();
    if (visit.next_entry < visit.entries.size()) {
      const platform::dir_entry& entry = visit.entries[visit.next_entry++];
      set_path(visit, entry.name);
      if (m_progress != nullptr) m_progress->entry_examined();
      if (is_candidate(visit, entry)) return candidate{*visit.dir, entry.name, m_path};
      continue;
    }
    skip_to_directory(visit.next_subdir, visit.entries);
    if (visit.next_subdir == visit.entries.size()) {
      m_stack.pop_back();
      continue;
    }
    enter_next_subdirectory();
  }
  return std::nullopt;
}

candidate_scanner scan_candidates(platform::file_system& fs, std::string_view root,
                                  const name_set& exts, const name_set& excl,
                                  progress_line* progress) {
  return candidate_scanner(fs, root, exts, excl, progress);
}

int run(const run_settings& settings, platform::file_system& fs, platform::console& con) {
  // Every line and report goes out through the progress line, which erases
  // itself first.
  progress_line progress(con, std::chrono::steady_clock::now);
  try {
    std::uint64_t changed = 0;
    platform::byte_buffer buffer;
    candidate_scanner candidates =
        scan_candidates(fs, settings.root, settings.exts, settings.excl, &progress);
    while (const std::optional<candidate> file = candidates.next()) {
      const bool needed_conversion = convert_candidate(*file, settings, progress, buffer);
      if (needed_conversion) ++changed;
      progress.candidate_done(needed_conversion);
    }
    print(progress, summary_line(changed, settings.dry_run));
    return settings.check && changed > 0 ? k_exit_files_to_convert : k_exit_success;
  } catch (const fatal_error& failure) {
    report_failure(progress, failure);
  } catch (const std::bad_alloc&) {
    // Only the walk's own bookkeeping gets here; file contents are handled
    // where the path can be named.
    report_failure(progress, fatal_error("mémoire insuffisante pendant le parcours"));
  }
  return k_exit_failure;
}

int main(std::span<const std::string> command_line) {
  platform::prepare_process_streams();
  platform::console& con = platform::real_console();
  try {
    const run_settings settings = parse_settings(command_line, con);
    return run(settings, platform::real_file_system(), con);
  } catch (const fatal_error& failure) {
    report_failure(con, failure);
    return k_exit_failure;
  }
}

}  // namespace cli
