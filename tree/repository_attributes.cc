// SPDX-License-Identifier: MIT
#include "tree/repository_attributes.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "platform/file_errors.h"
#include "platform/path_syntax.h"
#include "text/unicode.h"
#include "tree/entry_path.h"

namespace tree {
namespace {

constexpr std::string_view k_git = ".git";
constexpr std::string_view k_attributes_file = ".gitattributes";
// Git leaves an attributes file larger than this unread, and so does the run.
constexpr std::uint64_t k_largest_attributes_file = 100 * 1024 * 1024;

std::string joined(std::string_view path, std::string_view name) {
  std::string out(path);
  append_component(out, name);
  return out;
}

// What an absolute path ends with, and what leads to it; nothing for the
// anchor alone.
std::optional<std::pair<std::string_view, std::string_view>> split_last(std::string_view path) {
  const std::size_t anchor = platform::anchor_length(path);
  std::size_t end = path.size();
  while (end > anchor && platform::is_separator(path[end - 1])) --end;
  std::size_t start = end;
  while (start > anchor && !platform::is_separator(path[start - 1])) --start;
  if (start == end) return std::nullopt;
  std::size_t parent_end = start;
  while (parent_end > anchor && platform::is_separator(path[parent_end - 1])) --parent_end;
  return std::pair{path.substr(0, parent_end), path.substr(start, end - start)};
}

bool names_entry(const std::vector<platform::dir_entry>& entries, std::string_view name) {
  return std::any_of(entries.begin(), entries.end(),
                     [name](const platform::dir_entry& e) { return e.name == name; });
}

// A file that is not there, that is a directory, or that leads out of the
// tree through a link holds no attributes: git takes it as absent too.
bool is_absent_file(std::error_code ec) {
  return platform::is_missing_entry(ec) || platform::is_outside_tree(ec) ||
         ec == std::errc::is_a_directory;
}

// Reads file `name` of `dir` whole into `out`; nothing there where it is
// absent or too large to be an attributes file.
std::error_code read_small_file(platform::directory& dir, const std::string& name,
                                std::optional<std::string>& out) {
  out.reset();
  std::unique_ptr<platform::file_reader> reader;
  if (std::error_code ec = dir.open_for_reading(name, reader))
    return is_absent_file(ec) ? std::error_code() : ec;
  std::string content;
  std::array<std::uint8_t, 16 * 1024> piece;
  for (;;) {
    std::size_t n = 0;
    if (std::error_code ec = reader->read(piece, n))
      return is_absent_file(ec) ? std::error_code() : ec;
    if (n == 0) break;
    if (content.size() + n > k_largest_attributes_file) return {};
    content.append(reinterpret_cast<const char*>(piece.data()), n);
  }
  out = std::move(content);
  return {};
}

std::string_view trimmed(std::string_view s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return text::ascii_lower(x) == text::ascii_lower(y);
         });
}

// Whether a git configuration value means true; an absent value does.
bool is_true_value(std::string_view value) {
  for (const std::string_view yes : {"true", "yes", "on", "1"})
    if (equals_ignoring_case(value, yes)) return true;
  return false;
}

// core.ignorecase in the text of a repository's config: the last setting
// in a [core] section wins.
bool ignores_case_in(std::string_view config) {
  bool in_core = false;
  bool ignores_case = false;
  while (!config.empty()) {
    const std::size_t end = config.find('\n');
    std::string_view line = trimmed(config.substr(0, end));
    config.remove_prefix(end == std::string_view::npos ? config.size() : end + 1);
    if (line.starts_with('[')) {
      const std::size_t close = line.find(']');
      in_core = close != std::string_view::npos &&
                equals_ignoring_case(trimmed(line.substr(1, close - 1)), "core");
      line = trimmed(line.substr(close == std::string_view::npos ? line.size() : close + 1));
    }
    if (!in_core || line.empty() || line.starts_with('#') || line.starts_with(';')) continue;
    const std::size_t equals = line.find('=');
    if (!equals_ignoring_case(trimmed(line.substr(0, equals)), "ignorecase")) continue;
    if (equals == std::string_view::npos) {
      ignores_case = true;
      continue;
    }
    std::string_view value = trimmed(line.substr(equals + 1));
    value = trimmed(value.substr(0, value.find_first_of("#;")));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    ignores_case = is_true_value(value);
  }
  return ignores_case;
}

// The repository `.git` names: the directory itself, or the one a `.git`
// file names ("gitdir: <path>", relative to the directory that holds it),
// and for a linked work tree the common directory that holds its config
// and info/. Null where there is none to open: the work tree then has
// git's defaults.
std::unique_ptr<platform::directory> open_repository(platform::directory& dir,
                                                     const std::string& absolute_path,
                                                     platform::file_system& fs,
                                                     std::optional<attributes_failure>& failure) {
  std::unique_ptr<platform::directory> git_dir;
  if (!dir.open_subdirectory(std::string(k_git), git_dir)) return git_dir;
  std::optional<std::string> link;
  if (std::error_code ec = read_small_file(dir, std::string(k_git), link)) {
    failure = attributes_failure{std::string(k_git), ec};
    return nullptr;
  }
  if (!link || !link->starts_with("gitdir:")) return nullptr;
  const std::string_view target = trimmed(std::string_view(*link).substr(7));
  const bool is_relative = platform::anchor_length(target) == 0;
  if (is_relative && absolute_path.empty()) return nullptr;
  const std::string path = is_relative ? joined(absolute_path, target) : std::string(target);
  if (fs.open_directory(path, git_dir)) return nullptr;
  std::optional<std::string> common;
  if (read_small_file(*git_dir, "commondir", common) || !common) return git_dir;
  const std::string_view common_target = trimmed(*common);
  std::unique_ptr<platform::directory> common_dir;
  const std::string common_path = platform::anchor_length(common_target) == 0
                                      ? joined(path, common_target)
                                      : std::string(common_target);
  if (fs.open_directory(common_path, common_dir)) return git_dir;
  return common_dir;
}

// The work tree whose top is `dir`: the settings of its repository.
std::shared_ptr<const work_tree> read_work_tree(platform::directory& dir,
                                                const std::string& absolute_path,
                                                platform::file_system& fs,
                                                std::optional<attributes_failure>& failure) {
  auto tree = std::make_shared<work_tree>();
  std::unique_ptr<platform::directory> git_dir = open_repository(dir, absolute_path, fs, failure);
  if (!git_dir) return tree;
  std::optional<std::string> config;
  if (std::error_code ec = read_small_file(*git_dir, "config", config)) {
    failure = attributes_failure{joined(k_git, "config"), ec};
    return tree;
  }
  if (config) tree->ignores_case = ignores_case_in(*config);
  std::unique_ptr<platform::directory> info;
  if (git_dir->open_subdirectory("info", info)) return tree;
  std::optional<std::string> attributes;
  if (std::error_code ec = read_small_file(*info, "attributes", attributes)) {
    failure = attributes_failure{joined(joined(k_git, "info"), "attributes"), ec};
    return tree;
  }
  if (attributes)
    tree->info = std::make_shared<const gitattr::rule_file>(
        gitattr::rule_file::parse(*attributes, "", gitattr::macro_definitions::honoured));
  return tree;
}

}  // namespace

bool directory_attributes::leaves_alone(std::string_view name) const {
  if (!m_tree || m_lookup.empty()) return false;
  std::string path = m_relative_path;
  if (!path.empty()) path += '/';
  path += name;
  return gitattr::is_left_alone(gitattr::attributes_of(path, m_lookup, m_tree->ignores_case));
}

std::shared_ptr<const directory_attributes> directory_attributes::below(
    const std::string& name, platform::directory& dir,
    const std::vector<platform::dir_entry>& entries, platform::file_system& fs) const {
  return make(this, m_absolute_path.empty() ? std::string() : joined(m_absolute_path, name), name,
              dir, names_entry(entries, k_git), names_entry(entries, k_attributes_file), fs);
}

std::shared_ptr<directory_attributes> directory_attributes::make(
    const directory_attributes* parent, std::string absolute_path, std::string_view name,
    platform::directory& dir, bool has_git, bool has_attributes, platform::file_system& fs) {
  auto made = std::make_shared<directory_attributes>();
  made->m_absolute_path = std::move(absolute_path);
  if (has_git) {
    made->m_tree = read_work_tree(dir, made->m_absolute_path, fs, made->m_failure);
  } else if (parent != nullptr && parent->m_failure) {
    // What could not be read above holds for every directory below.
    made->m_failure = parent->m_failure;
    return made;
  } else if (parent != nullptr && parent->m_tree) {
    made->m_tree = parent->m_tree;
    made->m_relative_path = parent->m_relative_path;
    if (!made->m_relative_path.empty()) made->m_relative_path += '/';
    made->m_relative_path += name;
    made->m_files = parent->m_files;
  }
  if (!made->m_tree) return made;
  if (has_attributes && !made->m_failure) made->read_own_attributes(dir);
  for (const auto& file : made->m_files) made->m_lookup.push_back(file.get());
  if (made->m_tree->info) made->m_lookup.push_back(made->m_tree->info.get());
  return made;
}

void directory_attributes::read_own_attributes(platform::directory& dir) {
  std::optional<std::string> text;
  if (std::error_code ec = read_small_file(dir, std::string(k_attributes_file), text)) {
    m_failure = attributes_failure{std::string(k_attributes_file), ec};
    return;
  }
  if (!text) return;
  // Macros count only in the top-level file, as git has it.
  const auto macros = m_relative_path.empty() ? gitattr::macro_definitions::honoured
                                              : gitattr::macro_definitions::ignored;
  m_files.push_back(std::make_shared<const gitattr::rule_file>(
      gitattr::rule_file::parse(*text, m_relative_path, macros)));
}

std::shared_ptr<const directory_attributes> repository_attributes::of_directory(
    const std::string& path) {
  std::string absolute_path;
  if (std::error_code ec = m_fs.resolved_directory_path(path, absolute_path)) {
    auto unknown = std::make_shared<directory_attributes>();
    if (ec != std::errc::function_not_supported)
      unknown->m_failure = attributes_failure{"", ec, "examen impossible de"};
    return unknown;
  }
  return of_resolved(absolute_path);
}

std::shared_ptr<const directory_attributes> repository_attributes::of_resolved(
    const std::string& absolute_path) {
  if (auto known = m_known.find(absolute_path); known != m_known.end()) return known->second;
  platform::file_kind kind;
  const std::string git = joined(absolute_path, k_git);
  const std::error_code git_status = m_fs.status(git, kind);
  if (git_status && !platform::is_missing_entry(git_status)) {
    // Whether a work tree begins here cannot be told.
    auto unknown = std::make_shared<directory_attributes>();
    unknown->m_failure = attributes_failure{git, git_status, "examen impossible de"};
    m_known.emplace(absolute_path, unknown);
    return unknown;
  }
  const bool has_git = !git_status;
  const auto last = split_last(absolute_path);
  std::shared_ptr<const directory_attributes> parent;
  if (!has_git && last) parent = of_resolved(std::string(last->first));
  std::shared_ptr<const directory_attributes> made;
  std::unique_ptr<platform::directory> dir;
  if (!has_git && parent && parent->m_failure) {
    // What could not be told above holds for every directory below.
    made = parent;
  } else if (!has_git && (!parent || !parent->m_tree)) {
    // Outside any work tree: nothing to read here.
    auto outside = std::make_shared<directory_attributes>();
    outside->m_absolute_path = absolute_path;
    made = std::move(outside);
  } else if (std::error_code ec = m_fs.open_directory(absolute_path, dir)) {
    auto failed = std::make_shared<directory_attributes>();
    failed->m_absolute_path = absolute_path;
    failed->m_tree = has_git ? std::make_shared<const work_tree>() : parent->m_tree;
    failed->m_failure = attributes_failure{joined(absolute_path, k_attributes_file), ec};
    made = std::move(failed);
  } else {
    auto read = directory_attributes::make(parent.get(), absolute_path, last ? last->second : "",
                                           *dir, has_git, true, m_fs);
    // Named from the top of the system: the directory may lie above the
    // path the run was given.
    if (read->m_failure && platform::anchor_length(read->m_failure->file) == 0)
      read->m_failure->file = joined(absolute_path, read->m_failure->file);
    made = std::move(read);
  }
  m_known.emplace(absolute_path, made);
  return made;
}

}  // namespace tree
