// SPDX-License-Identifier: MIT
// The built program killed at random moments of a real run over a tree of
// large files and many small ones (SIGKILL; on Windows TerminateProcess),
// then run again with the same command: every file must then be its
// conversion, in the file it was, every backup the original, nothing else
// in the tree and no record left in the records' place. The moments are
// uniform over the length of a run measured first, from a seed printed
// with the results (TOCRLF_KILL_SEED repeats one). Labelled "kills".
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace {

using test_support::child_options;
using test_support::child_result;
using test_support::temp_dir;

// Under Wine each file opened costs some milliseconds: fewer small files
// there keep the test within a minute, and most of the run on the large
// ones.
#ifdef _WIN32
constexpr int k_small_files = 60;
// Where the program keeps its records, and the line end of its output.
constexpr const char* k_records_variable = "LOCALAPPDATA";
constexpr const char* k_line_end = "\r\n";
#else
constexpr int k_small_files = 300;
constexpr const char* k_records_variable = "XDG_STATE_HOME";
constexpr const char* k_line_end = "\n";
#endif
constexpr std::size_t k_large_size = std::size_t{16} << 20;
constexpr int k_moments = 40;

// Lines of every length up to 100, most ending in LF, a few in CR LF or
// a lone CR.
std::string lines_to(std::size_t size, unsigned seed) {
  std::string text;
  text.reserve(size + 128);
  for (unsigned i = seed; text.size() < size; ++i) {
    text += std::to_string(i) + ' ' + std::string(i % 100, static_cast<char>('a' + i % 26));
    text += i % 13 == 0 ? "\r\n" : i % 17 == 0 ? "\r" : "\n";
  }
  return text;
}

std::string to_crlf(const std::string& in) {
  std::string out;
  out.reserve(in.size() + in.size() / 8);
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r' || in[i] == '\n') {
      out += "\r\n";
      if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else {
      out += in[i];
    }
  }
  return out;
}

struct planned_file {
  std::string path;  // relative, with '/'
  std::string content;
  std::string converted;
};

const std::vector<planned_file>& planned_files() {
  static const std::vector<planned_file> files = [] {
    std::vector<planned_file> out;
    for (int i = 0; i < 3; ++i) {
      std::string content = lines_to(k_large_size, static_cast<unsigned>(i) * 7919);
      out.push_back({"large-" + std::to_string(i) + ".txt", content, to_crlf(content)});
    }
    for (int i = 0; i < k_small_files; ++i) {
      std::string content =
          lines_to(static_cast<std::size_t>(40 + i * 37 % 3000), static_cast<unsigned>(i));
      out.push_back({"small/" + std::to_string(i % 7) + "/" + std::to_string(i) + ".txt", content,
                     to_crlf(content)});
    }
    return out;
  }();
  return files;
}

// What identifies a file: its inode on POSIX, its volume and file index on
// Windows.
unsigned long long identity_of(const std::string& path) {
#ifdef _WIN32
  const BY_HANDLE_FILE_INFORMATION info = test_support::file_information(path);
  return (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
#else
  return test_support::status_of(path).st_ino;
#endif
}

// The regular files and links below `root`, by relative path with '/'.
std::vector<std::string> files_below(const std::string& root) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (!entry.is_directory())
      files.push_back(entry.path().lexically_relative(root).generic_string());
  std::sort(files.begin(), files.end());
  return files;
}

enum class with_backups { no, yes };

// A tree of the planned files and a records' place beside it, each of its
// own.
class scene {
 public:
  scene() {
    for (const planned_file& f : planned_files()) {
      const std::size_t slash = f.path.rfind('/');
      if (slash != std::string::npos)
        test_support::make_directories(m_tree.path(), f.path.substr(0, slash));
      test_support::write_file(m_tree / f.path, f.content);
      m_identities[f.path] = identity_of(m_tree / f.path);
    }
#ifndef _WIN32
    test_support::give_to_child(m_tree.path());
    test_support::give_to_child(m_records.path());
#endif
  }

  // Runs the command, killed after `kill_after` unless it is negative.
  child_result run(with_backups backups, std::chrono::microseconds kill_after) const {
    child_options options;
    options.working_directory = m_tree.path();
    options.environment = {std::string(k_records_variable) + "=" + m_records.path()};
#ifndef _WIN32
    // Nor under a home of the tests' user.
    options.environment.push_back("HOME=" + m_records.path());
#endif
    options.kill_after = kill_after;
    std::vector<std::string> args;
    if (backups == with_backups::yes) args.push_back("--backup");
    return test_support::run_tocrlf(args, options);
  }

  // Whether some file is neither its original nor its conversion.
  bool has_torn_file() const {
    for (const planned_file& f : planned_files()) {
      const std::string now = test_support::read_file(m_tree / f.path);
      if (now != f.content && now != f.converted) return true;
    }
    return false;
  }

  // What is wrong with the tree after a run that should have ended as a
  // fault-free one.
  std::vector<std::string> problems(with_backups backups) const {
    std::vector<std::string> found;
    std::vector<std::string> expected;
    for (const planned_file& f : planned_files()) {
      const std::string path = m_tree / f.path;
      if (test_support::read_file(path) != f.converted)
        found.push_back(f.path + " is not its conversion");
      if (identity_of(path) != m_identities.at(f.path))
        found.push_back(f.path + " is another file");
      expected.push_back(f.path);
      if (backups == with_backups::no) continue;
      if (test_support::read_file(path + ".bak") != f.content)
        found.push_back(f.path + ".bak is not the original");
      expected.push_back(f.path + ".bak");
    }
    std::sort(expected.begin(), expected.end());
    const std::vector<std::string> present = files_below(m_tree.path());
    for (const std::string& file : present)
      if (!std::binary_search(expected.begin(), expected.end(), file))
        found.push_back("left in the tree: " + file);
    for (const std::string& file : files_below(m_records.path()))
      found.push_back("left in the records' place: " + file);
    return found;
  }

 private:
  temp_dir m_tree;
  temp_dir m_records;
  std::map<std::string, unsigned long long> m_identities;
};

// What kind of fault a problem shows, to count them.
std::string kind_of(const std::string& problem) {
  if (problem.ends_with(".bak is not the original")) return "a backup not the original";
  if (problem.starts_with("left in the tree")) return "a file left in the tree";
  if (problem.starts_with("left in the records")) return "a record left";
  if (problem.starts_with("the run again")) return "another end of the run";
  return "a file not its conversion";
}

unsigned long long seed() {
  const char* given = std::getenv("TOCRLF_KILL_SEED");
  return given && *given ? std::strtoull(given, nullptr, 10) : std::random_device{}();
}

void kill_at_random_moments(with_backups backups) {
  // How long a whole run takes here, from its start to its end.
  const scene measured;
  const auto start = std::chrono::steady_clock::now();
  const child_result full = measured.run(backups, std::chrono::microseconds(-1));
  const auto length = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  ASSERT_EQ(full.exit_status, 0) << full.err;
  ASSERT_EQ(measured.problems(backups), std::vector<std::string>{});

  const unsigned long long s = seed();
  std::mt19937_64 random(s);
  std::uniform_int_distribution<long long> moment(0, length.count());
  std::printf("seed %llu (TOCRLF_KILL_SEED repeats it), a run takes %lld us\n", s,
              static_cast<long long>(length.count()));
  int killed = 0;
  int torn = 0;
  int wrong = 0;
  std::map<std::string, int> wrong_kinds;
  for (int i = 0; i < k_moments; ++i) {
    const std::chrono::microseconds at(moment(random));
    SCOPED_TRACE("seed " + std::to_string(s) + ", killed after " + std::to_string(at.count()) +
                 " us");
    const scene tree;
    const child_result first = tree.run(backups, at);
    if (!first.killed) {
      // Ended before the kill came: a whole run, and nothing to repair.
      EXPECT_EQ(first.exit_status, 0) << first.err;
      continue;
    }
    ++killed;
    if (tree.has_torn_file()) ++torn;
    const child_result again = tree.run(backups, std::chrono::microseconds(-1));
    std::vector<std::string> problems = tree.problems(backups);
    if (again.exit_status != 0 || again.out.find(std::string("Total: ")) == std::string::npos ||
        !again.out.ends_with(k_line_end))
      problems.push_back("the run again ended with status " + std::to_string(again.exit_status) +
                         ": " + again.err);
    if (problems.empty()) continue;
    std::set<std::string> kinds;
    for (const std::string& problem : problems) kinds.insert(kind_of(problem));
    for (const std::string& kind : kinds) ++wrong_kinds[kind];
    if (++wrong > 5) continue;
    std::string text;
    for (const std::string& problem : problems) text += "\n  " + problem;
    ADD_FAILURE() << "the run after the kill:" << text;
  }
  std::string kinds;
  for (const auto& [kind, count] : wrong_kinds)
    kinds += (kinds.empty() ? "" : ", ") + std::to_string(count) + " with " + kind;
  std::printf(
      "%d moments, %d runs killed, %d left a file neither its original nor its "
      "conversion, %d runs after them ended wrong (%s)\n",
      k_moments, killed, torn, wrong, kinds.c_str());
  EXPECT_EQ(wrong, 0) << wrong << " of " << killed << " runs after a kill ended wrong";
  // A moment draws a kill inside the run most times; one that rarely does
  // would test nothing.
  EXPECT_GE(killed, k_moments / 2) << "most runs ended before their kill";
}

TEST(RandomKills, RunAgainConvertsEveryFileWhole) { kill_at_random_moments(with_backups::no); }

TEST(RandomKills, RunAgainWithBackupsKeepsEveryOriginal) {
  kill_at_random_moments(with_backups::yes);
}

}  // namespace
