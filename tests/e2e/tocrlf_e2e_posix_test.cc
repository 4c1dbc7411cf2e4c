// SPDX-License-Identifier: MIT
// The built program run as a child process on real trees: the cases only
// POSIX systems have (names as bytes, special files, permissions denied to
// the unprivileged child, resource limits, signals, terminals).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string_view>

#include "tests/e2e/tocrlf_e2e.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/terminal_screen.h"
#include "text/utf8.h"

namespace e2e {
namespace {

using test_support::give_to_child;
using test_support::give_to_child_at;
using test_support::make_directories;
using test_support::status_of;

// Options for a run under an address space of 64 MiB.
child_options in_a_small_address_space() {
  child_options limited;
  limited.address_space_limit = 64ll << 20;
  return limited;
}

// The file behind a link is converted once through the link; when the
// walk reaches it by its own name it is already clean.
TEST_F(Tocrlf, AFileBehindALinkIsConvertedOnceAndTheLinkStays) {
  put("sub/deep/cr.txt", "x\ry\r");
  ASSERT_EQ(::symlink("sub/deep/cr.txt", at("via_link.txt").c_str()), 0);
  const child_result r = run({});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> lines = sorted_file_lines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_TRUE(lines[0] == "fixed: sub/deep/cr.txt" || lines[0] == "fixed: via_link.txt")
      << lines[0];
  EXPECT_TRUE(r.out.ends_with("Total: 1 fichier(s) converti(s).\n")) << r.out;
  EXPECT_EQ(read_file(at("sub/deep/cr.txt")), "x\r\ny\r\n");
  EXPECT_TRUE(S_ISLNK(status_of(at("via_link.txt")).st_mode));
}

// A link to its own backup's name: the backup's rename replaces the file the
// link leads to, so the rewrite would go into a file with no name left. The
// file is passed over with a note, and the backup, a copy of it, is all
// the run changed.
TEST_F(Tocrlf, ALinkToItsOwnBackupIsPassedOverWithANote) {
  put("a.txt.bak", "orig\n");
  ASSERT_EQ(::symlink("a.txt.bak", at("a.txt").c_str()), 0);
  EXPECT_EQ(outcome_of(run({"--backup"})),
            (outcome{0, "Total: 0 fichier(s) converti(s).\n",
                     "tocrlf: conversion ignorée pour a.txt : c'est un lien vers sa propre "
                     "sauvegarde a.txt.bak\n"}));
  EXPECT_EQ(read_file(at("a.txt")), "orig\n");
  EXPECT_TRUE(S_ISLNK(status_of(at("a.txt")).st_mode));
  EXPECT_EQ(run({"--check"}).exit_status, 3);
}

TEST_F(Tocrlf, NamesAreBytesAndExtensionsAreUnicodeLowerCased) {
  put("x.été", "a\n");
  put("Y.ÉTÉ", "a\n");
  put("caf\xe9.txt", "a\n");  // Latin-1, not UTF-8
  const child_result ext = run({"--dry-run", "--ext", ".ÉTÉ"});
  EXPECT_EQ(ext.exit_status, 0);
  EXPECT_NE(ext.out.find("would fix: x.été\n"), std::string::npos) << ext.out;
  EXPECT_NE(ext.out.find("would fix: Y.ÉTÉ\n"), std::string::npos) << ext.out;
  EXPECT_TRUE(ext.out.ends_with("Total: 2 fichier(s) à convertir.\n"));
  EXPECT_EQ(run({}).out, "fixed: caf\xe9.txt\nTotal: 1 fichier(s) converti(s).\n");
  EXPECT_EQ(read_file(at("caf\xe9.txt")), "a\r\n");
}

TEST_F(Tocrlf, SpecialFilesAndLinkLoopsArePassedOver) {
  put("real.txt", "a\n");
  ASSERT_EQ(::mkfifo(at("fifo.txt").c_str(), 0666), 0);
  ASSERT_EQ(::symlink("loop.txt", at("loop.txt").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", at("broken.txt").c_str()), 0);
  ASSERT_EQ(::symlink(".", at("self").c_str()), 0);  // entered, it would never end
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = at("socket.txt");
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const child_result r = run({});
  ::close(sock);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "fixed: real.txt\nTotal: 1 fichier(s) converti(s).\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Tocrlf, WalksATreeDeeperThanAnyPathLimit) {
  // Entry paths here run far past PATH_MAX: only a walk relative to each
  // directory's descriptor can follow them.
  constexpr int k_depth = 3000;
  int fd = ::open(m_dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int depth = 0; depth < k_depth; ++depth) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    give_to_child_at(fd, "d");
    const int child = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(child, 0);
    fd = child;
  }
  const int file = ::openat(fd, "deep.txt", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "a\n", 2), 2);
  ::close(file);
  give_to_child_at(fd, "deep.txt");

  std::string path;
  for (int depth = 0; depth < k_depth; ++depth) path += "d/";
  const child_result r = run({"--backup"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "fixed: " + path + "deep.txt\nTotal: 1 fichier(s) converti(s).\n");
  char content[8] = {};
  const int converted = ::openat(fd, "deep.txt", O_RDONLY);
  EXPECT_EQ(::read(converted, content, sizeof content), 3);
  EXPECT_EQ(std::string(content), "a\r\n");
  ::close(converted);
  EXPECT_EQ(::faccessat(fd, "deep.txt.bak", F_OK, 0), 0);
  ::close(fd);

  // Take the chain apart from the top, where every path is short.
  const int top = ::open(m_dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  while (::renameat(top, "d/d", top, "next") == 0) {
    ASSERT_EQ(::unlinkat(top, "d", AT_REMOVEDIR), 0);
    ASSERT_EQ(::renameat(top, "next", top, "d"), 0);
  }
  ::unlinkat(top, "d/deep.txt", 0);
  ::unlinkat(top, "d/deep.txt.bak", 0);
  EXPECT_EQ(::unlinkat(top, "d", AT_REMOVEDIR), 0);
  ::close(top);
}

TEST_F(Tocrlf, FileSizeLimitHitByTheRewriteChangesNoByte) {
  // The converted file would be 2,000 bytes, past a limit of 1,500; the
  // 1,000-byte original and its backup fit under it. The record of its
  // rewrite, made first, is larger than the limit too.
  const std::string original(1000, '\n');
  child_options limited;
  limited.file_size_limit = 1500;
  const test_support::temp_dir records;
  test_support::give_to_child(records.path());
  limited.environment = {"XDG_STATE_HOME=" + records.path()};
  for (const bool backup : {false, true}) {
    SCOPED_TRACE(backup ? "--backup" : "no backup");
    put("big.txt", original);
    const child_result r =
        run(backup ? std::vector<std::string>{"--backup"} : std::vector<std::string>{}, limited);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tocrlf: écriture impossible de big.txt : relevé impossible dans " +
                         records.path() + "/tocrlf : File too large\n");
    EXPECT_EQ(read_file(at("big.txt")), original);
    if (backup) {
      EXPECT_EQ(read_file(at("big.txt.bak")), original);
    }
  }
}

TEST_F(Tocrlf, HostileNamesAreTakenAsTheyAre) {
  put("new\nline.txt", "a\n");
  put("-rf.txt", "a\n");
  put("--help.txt", "a\n");
  put("-dir/inner.txt", "a\n");
  const child_result r = run({"--dry-run"});
  EXPECT_EQ(r.exit_status, 0);
  for (const char* line : {"would fix: new\nline.txt\n", "would fix: -rf.txt\n",
                           "would fix: --help.txt\n", "would fix: -dir/inner.txt\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  }
  EXPECT_TRUE(r.out.ends_with("Total: 4 fichier(s) à convertir.\n"));
  EXPECT_EQ(run({"--dry-run", "--", "-dir"}).out,
            "would fix: -dir/inner.txt\nTotal: 1 fichier(s) à convertir.\n");
}

TEST_F(Tocrlf, DirectoryWithAHundredThousandEntries) {
  constexpr int k_entries = 100000;
  make_directories(at("."), "many");
  const int dir = ::open(at("many").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  for (int i = 0; i < k_entries; ++i) {
    const std::string name = std::to_string(i) + (i % 10 == 0 ? ".txt" : ".dat");
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    const bool is_text = i % 10 == 0;
    EXPECT_EQ(::write(fd, "a\n", is_text ? 2 : 0), is_text ? 2 : 0);
    ::close(fd);
  }
  ::close(dir);
  const child_result r = run({"--dry-run"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), k_entries / 10 + 1);
  EXPECT_TRUE(r.out.ends_with("Total: 10000 fichier(s) à convertir.\n"));
}

// Too much output for a terminal to hold: left unread for a while, the run
// waits on it, and so lasts long enough for the progress line.
class TocrlfOnATerminal : public Tocrlf {
 protected:
  void SetUp() override {
    make_directories(at("."), "many");
    const int dir = ::open(at("many").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    for (int i = 0; i < 20000; ++i) {
      const int fd = ::openat(dir, (std::to_string(i) + ".txt").c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(::write(fd, "a\n", 2), 2);
      ::close(fd);
    }
    ::close(dir);
    m_plain = run({"--dry-run"});
    ASSERT_EQ(m_plain.exit_status, 0);
    ASSERT_EQ(m_plain.err, "");
  }
  child_result run_on_terminal(test_support::terminal_options terminal) {
    give_to_child(m_dir.path());
    child_options options;
    options.working_directory = m_dir.path();
    terminal.unread_for = std::chrono::milliseconds(1500);
    return test_support::run_tocrlf_on_terminal({"--dry-run"}, options, terminal);
  }

  child_result m_plain;
};

TEST_F(TocrlfOnATerminal, ProgressLineShowsAndTheScreenEndsAsThePlainOutput) {
  test_support::terminal_options terminal;
  terminal.columns = 50;
  const child_result r = run_on_terminal(terminal);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.out.find(" entrées examinées, "), std::string::npos) << "no progress line drawn";
  EXPECT_EQ(test_support::final_screen(r.out), m_plain.out);
  // Every drawing of the line fits in the terminal's width, less a column.
  for (std::size_t start = 0, end; start < r.out.size(); start = end + 1) {
    end = std::min(r.out.find_first_of("\r\n", start), r.out.size());
    const std::string piece = r.out.substr(start, end - start);
    std::size_t characters = 0;
    for (std::size_t i = 0; i < piece.size(); ++characters) {
      const text::decoded d = text::decode_at(piece, i);
      ASSERT_GT(d.length, 0u) << "cut inside a character: " << piece;
      i += d.length;
    }
    EXPECT_LE(characters, 49u) << piece;
  }
}

// Standard output to a pipe, held up twice, so that the run is drawn more
// than once while its lines go out: the terminal, looked at before each
// carriage return (between two writes), shows the status line on the
// cursor's row from the first drawing to the erasing before the summary.
TEST_F(TocrlfOnATerminal, OutputElsewhereLeavesTheStatusLineShown) {
  test_support::terminal_options terminal;
  terminal.stdout_to_pipe = true;
  const child_result r = run_on_terminal(terminal);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, m_plain.out);
  test_support::terminal_screen screen;
  std::vector<bool> shown;
  for (std::size_t start = 0, end; start < r.err.size(); start = end) {
    end = std::min(r.err.find('\r', start + 1), r.err.size());
    screen.feed(std::string_view(r.err).substr(start, end - start));
    shown.push_back(screen.cursor_row().find(" entrées examinées, ") != std::string::npos);
  }
  EXPECT_GE(std::count(shown.begin(), shown.end(), true), 2) << "drawn less than twice";
  const auto first = std::find(shown.begin(), shown.end(), true);
  const auto last = std::find(shown.rbegin(), shown.rend(), true).base();
  EXPECT_EQ(std::count(first, last, false), 0) << "erased during the run";
  EXPECT_EQ(screen.text(), "");
}

TEST_F(TocrlfOnATerminal, NothingIsDrawnWhenStandardErrorIsNoTerminal) {
  test_support::terminal_options terminal;
  terminal.stderr_to_pipe = true;
  const child_result r = run_on_terminal(terminal);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  std::string plain_on_a_terminal;  // the terminal turns each LF into CR LF
  for (const char c : m_plain.out) plain_on_a_terminal += c == '\n' ? "\r\n" : std::string(1, c);
  EXPECT_EQ(r.out, plain_on_a_terminal);
}

// Listed, but no entry of it can be examined: the first one's report ends
// the run, though the listing alone tells what each entry is.
TEST_F(Tocrlf, DirectoryThatCanBeListedButNotSearchedEndsTheRun) {
  put("locked/a.txt", "a\n");
  put("locked/b.txt", "b\r\n");
  put("locked/sub/c.txt", "c\n");
  std::string first;
  {
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(at("locked").c_str()), ::closedir);
    ASSERT_NE(dir, nullptr);
    for (const dirent* e; first.empty() && (e = ::readdir(dir.get())) != nullptr;)
      if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..")
        first = e->d_name;
  }
  ASSERT_EQ(::chmod(at("locked").c_str(), 0755 & ~0111), 0);
  const std::vector<std::vector<std::string>> runs = {
      {"--jobs", "1", "--dry-run"}, {"--jobs", "2", "--dry-run"}, {"--jobs", "2"}, {"--check"}};
  for (const std::vector<std::string>& args : runs) {
    SCOPED_TRACE(testing::PrintToString(args));
    const child_result r = run(args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tocrlf: examen impossible de locked/" + first + " : Permission denied\n");
  }
  ::chmod(at("locked").c_str(), 0755);
  EXPECT_EQ(read_file(at("locked/a.txt")), "a\n");
}

TEST_F(Tocrlf, UnreadableFileEndsTheRunWithoutSummary) {
  put("a.txt", "a\n");
  ASSERT_EQ(::chmod(at("a.txt").c_str(), 0), 0);
  for (const char* mode : {"--dry-run", "--backup"}) {
    SCOPED_TRACE(mode);
    const child_result r = run({mode});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tocrlf: lecture impossible de a.txt : Permission denied\n");
  }
}

TEST_F(Tocrlf, BackupThatCannotBeMadeLeavesTheFileUnwritten) {
  put("a.txt", "a\n");
  make_directories(at("."), "a.txt.bak");
  const child_result r = run({"--backup"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tocrlf: sauvegarde impossible vers a.txt.bak : Is a directory\n");
  EXPECT_EQ(read_file(at("a.txt")), "a\n");
}

// A dry run's lines may go out in batches: a failed batch is reported all
// the same, when its lines fill a batch or at the end of the walk.
TEST_F(Tocrlf, FailingStandardOutputOfADryRunIsReported) {
  // Several batches' worth, so that some are written after the pipe closed.
  const std::string long_name(240, 'n');
  const int k_files = 1000;
  for (int i = 0; i < k_files; ++i) put(long_name + std::to_string(i) + ".txt", "a\n");
  child_options full;
  full.stdout_path = "/dev/full";
  child_options closing;
  closing.stdout_lines_before_close = 1;
  for (const auto& [options, reason] :
       {std::pair{full, "No space left on device"}, std::pair{closing, "Broken pipe"}}) {
    SCOPED_TRACE(reason);
    const child_result r = run({"--dry-run"}, options);
    EXPECT_EQ(r.signal, 0) << "killed by a signal instead of reporting";
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err,
              std::string("tocrlf: écriture impossible sur la sortie standard : ") + reason + "\n");
  }
}

// Runs on files much larger than the tool's buffer. Not under the
// valgrind run of the Tocrlf cases: too slow there.
class BigFiles : public Tocrlf {
 protected:
  // Text with LF breaks made of one block of lines repeated, and its
  // conversion made of the block's conversion repeated the same way.
  static std::string block() {
    std::string b;
    for (int line = 0; b.size() < 60000; ++line)
      b += std::string(line % 97, 'a' + line % 26) + "\n";
    return b;
  }
  void put_repeated(const std::string& name, std::size_t times) {
    const std::string b = block();
    const int fd = ::open(at(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (std::size_t i = 0; i < times; ++i)
      ASSERT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    ASSERT_EQ(::close(fd), 0);
  }
  // Whether `name` holds `unit` repeated `times` times.
  bool holds_repeated(const std::string& name, const std::string& unit, std::size_t times) {
    const int fd = ::open(at(name).c_str(), O_RDONLY);
    if (fd < 0) return false;
    std::string chunk(unit.size(), '\0');
    bool same = true;
    for (std::size_t i = 0; i < times && same; ++i)
      same = ::read(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size()) &&
             chunk == unit;
    char extra;
    same = same && ::read(fd, &extra, 1) == 0;
    ::close(fd);
    return same;
  }
  static std::string converted(const std::string& text) {
    std::string out;
    for (const char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  }
};

TEST_F(BigFiles, ConvertsAFileLargerThanTheAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit";
#endif
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer reserves more address space than the limit";
#endif
  // About 190 MiB of text under a 64 MiB address space.
  const std::size_t times = 3300;
  put_repeated("big.txt", times);
  const child_result r = run({"--backup"}, in_a_small_address_space());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "fixed: big.txt\nTotal: 1 fichier(s) converti(s).\n");
  EXPECT_TRUE(holds_repeated("big.txt", converted(block()), times));
  EXPECT_TRUE(holds_repeated("big.txt.bak", block(), times));
}

TEST_F(BigFiles, InterruptLeavesEachFileWholeAndStopsTheRun) {
  const std::size_t times = 400;  // 24 MiB a file
  const int k_files = 6;
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    for (int i = 0; i < k_files; ++i) put_repeated("f" + std::to_string(i) + ".txt", times);
    child_options interrupted;
    interrupted.signal_after_lines = 1;
    interrupted.signal_to_send = signal;
    const child_result r = run({}, interrupted);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_status, 128 + signal);
    EXPECT_EQ(r.err,
              "tocrlf: exécution interrompue par le signal " + std::to_string(signal) + "\n");
    EXPECT_EQ(r.out.find("Total"), std::string::npos);
    int untouched = 0;
    for (int i = 0; i < k_files; ++i) {
      const std::string name = "f" + std::to_string(i) + ".txt";
      const bool listed = r.out.find("fixed: " + name + "\n") != std::string::npos;
      if (listed) {
        EXPECT_TRUE(holds_repeated(name, converted(block()), times)) << name;
      } else {
        EXPECT_TRUE(holds_repeated(name, block(), times)) << name;
        ++untouched;
      }
    }
    EXPECT_GT(untouched, 0) << "the run did not stop";
  }
}

// More workers asked for than the address space holds stacks for: the run
// goes on with the threads it could start.
TEST_F(Tocrlf, RunsWithTheWorkersItCanStart) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
#endif
  if (std::getenv("TOCRLF_TEST_WRAPPER") != nullptr)
    GTEST_SKIP() << "a wrapper such as Memcheck needs more address space than the limit";
  put("a.txt", "a\n");
  put("sub/b.txt", "b\r\n");
  put("sub/c.txt", "c\r");
  const child_result r = run({"--jobs=256"}, in_a_small_address_space());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "fixed: a.txt\nfixed: sub/c.txt\nTotal: 2 fichier(s) converti(s).\n");
}

// The same tree drawn from a seed in three directories, run with one, two
// and eight jobs: the same output, status and files afterwards, on a
// clean run and on one that ends at a file it cannot read midway.
TEST_F(Tocrlf, SameRunWhateverTheJobs) {
  const auto make_tree = [this](const std::string& top, unsigned seed, bool with_unreadable) {
    std::mt19937 rng(seed);
    std::vector<std::string> dirs = {top};
    for (int i = 0; i < 400; ++i) {
      const std::string dir = dirs[rng() % dirs.size()];
      const std::string name = dir + "/e" + std::to_string(i);
      switch (rng() % 10) {
        case 0:
          make_directories(m_dir.path(), name);
          dirs.push_back(name);
          break;
        case 1:
          ASSERT_EQ(::symlink(("e" + std::to_string(rng() % (i + 1)) + ".txt").c_str(),
                              at(name + ".txt").c_str()),
                    0);
          break;
        case 2: put(name + ".csv", "a\nb\n"); break;
        default:
          put(name + ".txt", rng() % 3 == 0 ? "a\r\nb\r\n" : rng() % 2 ? "a\nb" : "a\rb\r\n");
      }
    }
    if (with_unreadable) {
      // Never readable, whatever the jobs: denied to the unprivileged user
      // the tests run the tool as.
      const std::string denied = dirs[dirs.size() / 2] + "/zz_denied.txt";
      put(denied, "a\n");
      ASSERT_EQ(::chmod(at(denied).c_str(), 0), 0);
    }
  };
  const auto files_below = [this](const std::string& top) {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(at(top))) {
      if (!e.is_regular_file() || e.is_symlink() ||
          (e.status().permissions() & std::filesystem::perms::owner_read) ==
              std::filesystem::perms::none)
        continue;
      files[std::filesystem::relative(e.path(), at(top)).string()] = read_file(e.path().string());
    }
    return files;
  };
  for (bool with_unreadable : {false, true}) {
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{"--dry-run"}, std::vector<std::string>{"--backup"}}) {
      SCOPED_TRACE(testing::PrintToString(mode) +
                   (with_unreadable ? " with an unreadable file" : ""));
      std::optional<child_result> expected;
      std::map<std::string, std::string> expected_files;
      for (const unsigned jobs : {1u, 2u, 8u}) {
        SCOPED_TRACE(jobs);
        const std::string top =
            "run" + std::to_string(with_unreadable) + mode[0] + std::to_string(jobs);
        make_tree(top, 11, with_unreadable);
        child_options options;
        options.working_directory = at(top);
        std::vector<std::string> args = mode;
        args.push_back("--jobs=" + std::to_string(jobs));
        const child_result r = run(args, options);
        EXPECT_EQ(r.exit_status, with_unreadable ? 1 : 0) << r.err;
        if (!expected) {
          expected = r;
          expected_files = files_below(top);
          EXPECT_NE(r.out.find(mode[0] == "--dry-run" ? "would fix: " : "fixed: "),
                    std::string::npos);
          continue;
        }
        EXPECT_EQ(r.exit_status, expected->exit_status);
        EXPECT_EQ(r.out, expected->out);
        EXPECT_EQ(r.err, expected->err);
        EXPECT_EQ(files_below(top), expected_files);
      }
    }
  }
}

}  // namespace
}  // namespace e2e
