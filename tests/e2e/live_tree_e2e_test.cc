// SPDX-License-Identifier: MIT
// The built program on trees that other processes write while it runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::child_options;
using test_support::child_result;
using test_support::give_to_child;
using test_support::read_file;
using test_support::run_tocrlf;
using test_support::temp_dir;
using test_support::write_file;

// Another process appending numbered lines, one a millisecond, to `paths` in
// turn, each through an open, a write and a close, as a shell's `>>` does,
// until it is told to stop. Line n goes to path n % paths.size().
class appender {
 public:
  // Two pipes join the processes: the parent ends the child by closing its end of the first, and
  // the child sends its count back over the second. Only the parent returns from here, since run()
  // leaves through _exit. The child works on the copy of the paths that fork gave it.
  explicit appender(std::vector<std::string> paths) : m_paths(std::move(paths)) {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("pipe");
    m_pid = ::fork();
    // The child has to close its own copy of the first pipe's write end. While it held one, the
    // parent's close would not be the last, and the poll in run() would never see the hang-up.
    if (m_pid == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      run(to_child[0], from_child[1]);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    m_stop = to_child[1];
    m_count = from_child[0];
  }
  // Stops it; returns how many lines it wrote.
  long stop() {
    ::close(m_stop);
    long lines = -1;
    // The read waits until the child has written its count or is gone. A child that left early
    // after a failed open or write sends nothing, so the read returns 0 and the result is -1.
    if (::read(m_count, &lines, sizeof lines) != sizeof lines) lines = -1;
    ::close(m_count);
    ::waitpid(m_pid, nullptr, 0);
    return lines;
  }

 private:
  [[noreturn]] void run(int stop, int count) {
    long n = 0;
    for (;;) {
      struct pollfd p {
        stop, POLLIN, 0
      };
      // The poll is both the clock and the stop signal. A timeout after one millisecond returns 0
      // and one more line is written; the parent's close shows as a hang-up, which is not 0 and
      // ends the loop.
      if (::poll(&p, 1, 1) != 0) break;
      const std::string& path = m_paths[static_cast<std::size_t>(n) % m_paths.size()];
      const std::string line = "appended " + std::to_string(n) + "\n";
      // With O_APPEND the line lands at the end the file has at the moment of the write, wherever
      // a conversion has moved it. Without O_CREAT a file that has vanished ends the child instead
      // of being made anew.
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
      if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        ::_exit(1);
      ::close(fd);
      // Counted only once the line is written whole, so the count sent back is also the number
      // after that of the last line.
      ++n;
    }
    (void)!::write(count, &n, sizeof n);
    ::_exit(0);
  }

  std::vector<std::string> m_paths;
  pid_t m_pid = -1;
  int m_stop = -1;
  int m_count = -1;
};

// Each line keeps its LF, so "a\nb\n" gives "a\n" and "b\n", and a CR before the LF stays visible
// to the caller. Empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start + 1));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// Whether the system gives leases on files in `dir` at all: a file system
// without them leaves another writer nothing to wait for.
bool has_leases(const std::string& dir) {
  const std::string probe = dir + "/lease-probe";
  write_file(probe, "");
  const int fd = ::open(probe.c_str(), O_RDONLY);
  // A read lease is granted only on a descriptor opened for reading alone, hence O_RDONLY above.
  // If the open failed, the call fails as well and the answer is false.
  const bool granted = ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
  ::close(fd);
  ::unlink(probe.c_str());
  return granted;
}

// GoogleTest builds a new fixture for each test, so each one works in a directory of its own.
class TocrlfLiveTree : public testing::Test {
 protected:
  std::string at(const std::string& name) const { return m_dir / name; }
  child_result run(std::vector<std::string> args, child_options options = {}) {
    give_to_child(m_dir.path());
    options.working_directory = m_dir.path();
    return run_tocrlf(args, options);
  }
  temp_dir m_dir;
};

// Each file keeps every line it had and every line appended, once and in
// order, and one reported fixed holds its first lines in CR LF: converted
// whole, whatever came after.
TEST_F(TocrlfLiveTree, LinesAppendedDuringTheRunAreNeverLost) {
  if (!has_leases(m_dir.path())) GTEST_SKIP() << "no leases on this file system";
  const std::vector<std::string> names = {"a.log", "b.log", "c.log", "big.log"};
  // With and without backups, and with one job or the default number. The files are written afresh
  // for each mode, so a mode does not start from what the one before converted.
  for (const std::vector<std::string>& mode : std::vector<std::vector<std::string>>{
           {"--jobs=1"}, {}, {"--backup"}, {"--backup", "--jobs=1"}}) {
    SCOPED_TRACE(testing::PrintToString(mode));
    std::vector<std::string> paths;
    std::vector<std::size_t> first_lines;
    for (const std::string& name : names) {
      // The large file comes to about 20 MB. Its conversion lasts far longer than those of the
      // others, which gives appends time to land in the middle of it.
      const std::size_t count = name == "big.log" ? 1'500'000 : 2'000;
      std::string content;
      for (std::size_t i = 0; i < count; ++i) content += "first " + std::to_string(i) + "\n";
      write_file(at(name), content);
      paths.push_back(at(name));
      first_lines.push_back(count);
    }
    give_to_child(m_dir.path());
    // Started before the run and stopped after it, so that lines can arrive before, during and
    // after the conversion of a file.
    appender writer(paths);
    ::usleep(20'000);
    std::vector<std::string> args = {"--ext", ".log"};
    args.insert(args.end(), mode.begin(), mode.end());
    const child_result r = run(args);
    const long appended = writer.stop();
    // This also catches an appender that failed, for which stop() returns -1.
    ASSERT_GT(appended, 0);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    for (std::size_t f = 0; f < names.size(); ++f) {
      SCOPED_TRACE(names[f]);
      const std::string content = read_file(at(names[f]));
      // Bytes written past the end of a file would leave a hole, and a hole reads as NUL.
      ASSERT_EQ(content.find('\0'), std::string::npos);
      const std::vector<std::string> lines = lines_of(content);
      std::vector<std::string> expected;
      for (std::size_t i = 0; i < first_lines[f]; ++i)
        expected.push_back("first " + std::to_string(i) + "\n");
      for (long n = static_cast<long>(f); n < appended; n += static_cast<long>(names.size()))
        expected.push_back("appended " + std::to_string(n) + "\n");
      // An appended line ends in CR LF or in LF, depending on whether it came before or after the
      // conversion passed it. Both are brought back to LF, so that only lost, doubled, torn or
      // misplaced lines make a difference.
      std::vector<std::string> as_written = lines;
      for (std::string& line : as_written)
        if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0)
          line.erase(line.size() - 2, 1);
      ASSERT_EQ(as_written, expected);
      if (r.out.find("fixed: " + names[f] + "\n") != std::string::npos) {
        for (std::size_t i = 0; i < first_lines[f]; ++i)
          ASSERT_EQ(lines[i], "first " + std::to_string(i) + "\r\n");
      }
    }
    // Each mode then begins without backups from the one before. In the modes that make none, the
    // unlink just fails.
    for (const std::string& name : names) ::unlink((at(name) + ".bak").c_str());
  }
}

TEST_F(TocrlfLiveTree, FileHeldOpenForWritingEndsTheRunUntouched) {
  if (!has_leases(m_dir.path())) GTEST_SKIP() << "no leases on this file system";
  write_file(at("held.txt"), "a\nb\n");
  give_to_child(m_dir.path());
  // The descriptor stays open until the run is over: a file open for writing elsewhere is what the
  // run has to detect.
  const int fd = ::open(at("held.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  const child_result r = run({"--backup"});
  ::close(fd);
  EXPECT_EQ(r.exit_status, 1);
  // Not even a total is printed when the run ends this way.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "tocrlf: écriture impossible de held.txt : le fichier est ouvert en écriture par un "
            "autre programme\n");
  EXPECT_EQ(read_file(at("held.txt")), "a\nb\n");
  // The run was asked for a backup, but must not leave one of a file it did not convert.
  EXPECT_NE(::access(at("held.txt.bak").c_str(), F_OK), 0);
}

// `tocrlf . > report.txt` in a tree whose candidates include report.txt.
TEST_F(TocrlfLiveTree, OutputRedirectedIntoTheTreeIsLeftWhole) {
  std::vector<std::string> expected;
  for (int i = 0; i < 50; ++i) {
    // Appended, not "f" + ...: GCC 12 warns wrongly about the latter.
    std::string name = "f";
    name += std::to_string(i) + ".txt";
    write_file(at(name), "a\nb\n");
    expected.push_back("fixed: " + name + "\n");
  }
  // A shell creates the file before it starts the program, so the run finds it among its
  // candidates from the beginning.
  write_file(at("report.txt"), "");
  child_options options;
  options.stdout_path = at("report.txt");
  const child_result r = run({}, options);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err,
            "tocrlf: conversion ignorée pour report.txt : c'est la sortie de cette "
            "exécution\n");
  // The lines keep their ends, so the comparisons below would also fail if the report had itself
  // been turned into CR LF.
  std::vector<std::string> report = lines_of(read_file(at("report.txt")));
  ASSERT_FALSE(report.empty());
  // The total comes last and counts 50, not 51: the report is not among the converted files. It is
  // taken off before the sort, which would lose its place.
  EXPECT_EQ(report.back(), "Total: 50 fichier(s) converti(s).\n");
  report.pop_back();
  // The order of the "fixed" lines is not part of this test. Both sides are sorted as text, where
  // f10.txt comes before f2.txt.
  std::sort(report.begin(), report.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(report, expected);
}

}  // namespace
