#include "cli/run.h"

#include <cstdint>
#include <new>

#include "cli/entry_path.h"
#include "cli/exit_status.h"
#include "cli/fatal_error.h"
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
// whether the file needed conversion.
bool convert_candidate(const std::string& path, const run_settings& settings,
                       platform::file_system& fs, platform::console& con,
                       lineend::byte_buffer& buffer) {
  if (std::error_code ec = fs.read_file(path, buffer)) fail("lecture impossible de", path, ec);
  const lineend::crlf_scan scan = lineend::scan_crlf(buffer);
  if (scan.is_clean) return false;
  if (settings.dry_run) {
    print(con, "would fix: " + path + "\n");
    return true;
  }
  if (settings.backup) {
    const std::string backup = path + ".bak";
    if (std::error_code ec = fs.write_backup(path, backup, buffer))
      fail("sauvegarde impossible vers", backup, ec);
  }
  try {
    lineend::convert_to_crlf_in_place(buffer, scan.converted_size);
  } catch (const std::bad_alloc&) {
    fail("conversion impossible de", path, std::make_error_code(std::errc::not_enough_memory));
  }
  if (std::error_code ec = fs.write_in_place(path, buffer)) fail("écriture impossible de", path, ec);
  print(con, "fixed: " + path + "\n");
  return true;
}

}  // namespace

candidate_scanner::candidate_scanner(platform::file_system& fs, std::string_view root,
                                     const name_set& exts, const name_set& excl)
    : m_fs(fs), m_root(root), m_exts(exts), m_excl(excl) {}

void candidate_scanner::start() {
  root_path root = normalise_root(m_root);
  platform::file_kind kind;
  if (std::error_code ec = m_fs.status(system_path(root.text), kind)) {
    if (is_missing_entry(ec)) return;
    fail("examen impossible de", system_path(root.text), ec);
  }
  if (kind != platform::file_kind::directory) return;
  bool is_excluded = false;
  for (const std::string& component : root.components)
    is_excluded = is_excluded || contains(m_excl, component);
  visit(std::move(root.text), is_excluded);
}

void candidate_scanner::visit(std::string path, bool is_excluded) {
  directory_visit dir{std::move(path), is_excluded, {}};
  if (std::error_code ec = m_fs.list_directory(system_path(dir.path), dir.entries)) {
    if (is_permission_error(ec)) return;
    fail("parcours impossible de", system_path(dir.path), ec);
  }
  m_stack.push_back(std::move(dir));
}

bool candidate_scanner::is_candidate(const directory_visit& dir,
                                     const platform::dir_entry& entry) {
  platform::file_kind kind;
  if (std::error_code ec = m_fs.status(m_path, kind)) {
    if (is_missing_entry(ec)) return false;
    fail("examen impossible de", m_path, ec);
  }
  if (kind != platform::file_kind::regular) return false;
  const std::string_view suffix = suffix_of(entry.name);
  if (suffix.empty() || !contains(m_exts, text::to_lower(suffix))) return false;
  return !dir.is_excluded && !contains(m_excl, entry.name);
}

const std::string* candidate_scanner::next() {
  if (!m_started) {
    m_started = true;
    start();
  }
  while (!m_stack.empty()) {
    directory_visit& dir = m_stack.back();
    if (dir.next_entry < dir.entries.size()) {
      const platform::dir_entry& entry = dir.entries[dir.next_entry++];
      m_path = dir.path;
      append_component(m_path, entry.name);
      if (is_candidate(dir, entry)) return &m_path;
      continue;
    }
    while (dir.next_subdir < dir.entries.size() && !dir.entries[dir.next_subdir].is_directory)
      ++dir.next_subdir;
    if (dir.next_subdir == dir.entries.size()) {
      m_stack.pop_back();
      continue;
    }
    const std::string& name = dir.entries[dir.next_subdir++].name;
    std::string path = dir.path;
    append_component(path, name);
    // `dir` is not used past this point: the visit may move the stack.
    visit(std::move(path), dir.is_excluded || contains(m_excl, name));
  }
  return nullptr;
}

candidate_scanner scan_candidates(platform::file_system& fs, std::string_view root,
                                  const name_set& exts, const name_set& excl) {
  return candidate_scanner(fs, root, exts, excl);
}

int run(const run_settings& settings, platform::file_system& fs, platform::console& con) {
  try {
    std::uint64_t changed = 0;
    lineend::byte_buffer buffer;
    candidate_scanner candidates = scan_candidates(fs, settings.root, settings.exts, settings.excl);
    while (const std::string* path = candidates.next())
      if (convert_candidate(*path, settings, fs, con, buffer)) ++changed;
    print(con, summary_line(changed, settings.dry_run));
    return k_exit_success;
  } catch (const fatal_error& failure) {
    report_failure(con, failure);
  } catch (const std::bad_alloc&) {
    // Only the walk's own bookkeeping gets here; file contents are handled
    // where the path can be named.
    report_failure(con, fatal_error("mémoire insuffisante pendant le parcours"));
  }
  return k_exit_failure;
}

int main(int argc, char** argv) {
  platform::prepare_process_streams();
  platform::console& con = platform::real_console();
  const std::vector<std::string> command_line(argv, argv + argc);
  try {
    const run_settings settings = parse_settings(command_line, con);
    return run(settings, platform::real_file_system(), con);
  } catch (const fatal_error& failure) {
    report_failure(con, failure);
    return k_exit_failure;
  }
}

}  // namespace cli
