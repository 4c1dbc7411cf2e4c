// The built program run as a child process on real trees.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string_view>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/terminal_screen.h"
#include "text/utf8.h"

namespace {

using test_support::child_options;
using test_support::child_result;
using test_support::give_to_child;
using test_support::give_to_child_at;
using test_support::make_directories;
using test_support::read_file;
using test_support::run_tocrlf;
using test_support::run_tocrlf_on_terminal;
using test_support::status_of;
using test_support::temp_dir;
using test_support::terminal_options;
using test_support::write_file;

const std::string k_synopsis =
    "usage : tocrlf [-h] [--ext EXT] [--exclude EXCLUDE] [--dry-run] [--backup] [--jobs N] "
    "[--check] [--text] [--ignore-gitattributes] [--version] [root]\n"
    "   ou : tocrlf [options] --files PATH [PATH ...]\n"
    "   ou : tocrlf [options] --files-from LIST [--null] [PATH ...]\n";

class Tocrlf : public testing::Test {
 protected:
  child_result run(const std::vector<std::string>& args, child_options options = {}) {
    give_to_child(m_dir.path());
    if (options.working_directory.empty()) options.working_directory = m_dir.path();
    return run_tocrlf(args, options);
  }
  std::string at(const std::string& relative) const { return m_dir / relative; }
  void put(const std::string& relative, const std::string& content) {
    const std::size_t slash = relative.rfind('/');
    if (slash != std::string::npos) make_directories(m_dir.path(), relative.substr(0, slash));
    write_file(at(relative), content);
  }

  temp_dir m_dir;
};

TEST_F(Tocrlf, HelpGoesToStandardOutput) {
  const child_result r = run({"--help"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(r.out.starts_with(k_synopsis + "\nConvertir LF/CR en CRLF\n")) << r.out;
  EXPECT_NE(r.out.find("  --backup           Sauvegarde .bak avant écriture\n"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

TEST_F(Tocrlf, UsageErrorTouchesNoFile) {
  put("a.txt", "a\n");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"one", "two"},
                                               {"--ex", "x"},
                                               {"--dry-run=1"},
                                               {"--nope"},
                                               {"--check=x"},
                                               {"--version=1"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const child_result r = run(args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(k_synopsis + "tocrlf: erreur : ")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 4);  // the synopsis, then the problem
  }
  EXPECT_EQ(read_file(at("a.txt")), "a\n");
}

TEST_F(Tocrlf, VersionGoesToStandardOutputWhateverFollows) {
  put("a.txt", "a\n");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"},
                                               {"--v", "--bogus"},
                                               {"--dry-run", "--version", "a", "b"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const child_result r = run(args);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "tocrlf " TOCRLF_VERSION "\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(read_file(at("a.txt")), "a\n");
}

TEST_F(Tocrlf, CheckFailsTheJobOnlyWhenFilesNeedConverting) {
  put("clean.txt", "a\r\n");
  put("sub/a.cmd", "@echo off\n:label\ngoto label\n");
  struct row {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const std::string dirty = "would fix: sub/a.cmd\nTotal: 1 fichier(s) à convertir.\n";
  const row rows[] = {
      {{"--check", "--ext=.cmd"}, 3, dirty},
      {{"--c", "--backup", "--ext=.cmd"}, 3, dirty},
      {{"--dry-run", "--check", "--ext=.cmd"}, 3, dirty},
      {{"--dry-run", "--ext=.cmd"}, 0, dirty},
      {{"--check"}, 0, "Total: 0 fichier(s) à convertir.\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.args));
    const child_result result = run(r.args);
    EXPECT_EQ(result.exit_status, r.status);
    EXPECT_EQ(result.out, r.out);
    EXPECT_EQ(result.err, "");
  }
  EXPECT_EQ(read_file(at("sub/a.cmd")), "@echo off\n:label\ngoto label\n");
  EXPECT_NE(::access(at("sub/a.cmd.bak").c_str(), F_OK), 0);

  // Could not read is not "not clean".
  ASSERT_EQ(::chmod(at("sub/a.cmd").c_str(), 0), 0);
  const child_result failed = run({"--check", "--ext=.cmd"});
  EXPECT_EQ(failed.exit_status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "tocrlf: lecture impossible de sub/a.cmd : Permission denied\n");
}

TEST_F(Tocrlf, ConvertsATreeInPlace) {
  put("lf.txt", "one\ntwo\n");
  put("mixed.TXT", "a\r\nb\rc\nd");
  put("clean.txt", "a\r\nb\r\n");
  put("empty.txt", "");
  put("other.csv", "x\n");
  put("sub/deep/cr.txt", "x\ry\r");
  put(".git/objects/pack.txt", "no\n");
  ASSERT_EQ(::link(at("lf.txt").c_str(), at("hard.link").c_str()), 0);
  ASSERT_EQ(::symlink("sub/deep/cr.txt", at("via_link.txt").c_str()), 0);
  const struct stat lf_before = status_of(at("lf.txt"));
  const timespec old_time = {1000000000, 5};
  const timespec times[2] = {old_time, old_time};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("clean.txt").c_str(), times, 0), 0);

  const child_result r = run({});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  // Listing order is the file system's: compare the lines as a set, the
  // summary last.
  std::vector<std::string> lines;
  for (std::size_t pos = 0, nl; (nl = r.out.find('\n', pos)) != std::string::npos; pos = nl + 1)
    lines.push_back(r.out.substr(pos, nl - pos));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Total: 3 fichier(s) converti(s).");
  lines.pop_back();
  std::sort(lines.begin(), lines.end());
  // The file behind the link is converted once through the link; when the
  // walk reaches it by its own name it is already clean.
  const std::vector<std::string> one_of_the_cr_names = {"fixed: sub/deep/cr.txt",
                                                        "fixed: via_link.txt"};
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0], "fixed: lf.txt");
  EXPECT_EQ(lines[1], "fixed: mixed.TXT");
  EXPECT_TRUE(lines[2] == one_of_the_cr_names[0] || lines[2] == one_of_the_cr_names[1]) << lines[2];

  EXPECT_EQ(read_file(at("lf.txt")), "one\r\ntwo\r\n");
  EXPECT_EQ(read_file(at("hard.link")), "one\r\ntwo\r\n");
  EXPECT_EQ(read_file(at("mixed.TXT")), "a\r\nb\r\nc\r\nd");
  EXPECT_EQ(read_file(at("sub/deep/cr.txt")), "x\r\ny\r\n");
  EXPECT_TRUE(S_ISLNK(status_of(at("via_link.txt")).st_mode));
  EXPECT_EQ(read_file(at("other.csv")), "x\n");
  EXPECT_EQ(read_file(at(".git/objects/pack.txt")), "no\n");
  const struct stat lf_after = status_of(at("lf.txt"));
  EXPECT_EQ(lf_after.st_ino, lf_before.st_ino);
  EXPECT_EQ(lf_after.st_mode, lf_before.st_mode);
  const struct stat clean_after = status_of(at("clean.txt"));
  EXPECT_EQ(clean_after.st_mtim.tv_sec, old_time.tv_sec);
  EXPECT_EQ(clean_after.st_mtim.tv_nsec, old_time.tv_nsec);
}

TEST_F(Tocrlf, DryRunCountsWhatARealRunConverts) {
  put("a.txt", "a\n");
  put("b/c.txt", "c\r");
  put("b/clean.txt", "\r\n");
  const child_result dry = run({"--dry-run", "--backup"});
  EXPECT_EQ(dry.exit_status, 0);
  EXPECT_EQ(dry.out, "would fix: a.txt\nwould fix: b/c.txt\nTotal: 2 fichier(s) à convertir.\n");
  EXPECT_EQ(read_file(at("a.txt")), "a\n");
  EXPECT_NE(::access(at("a.txt.bak").c_str(), F_OK), 0);
  const child_result real = run({});
  EXPECT_EQ(real.out, "fixed: a.txt\nfixed: b/c.txt\nTotal: 2 fichier(s) converti(s).\n");
  EXPECT_EQ(run({}).out, "Total: 0 fichier(s) converti(s).\n");
}

TEST_F(Tocrlf, BackupKeepsTheOriginalWithItsModeAndTimes) {
  put("notes.txt", "one\ntwo");
  put("notes.txt.bak", "an older backup");
  ASSERT_EQ(::chmod(at("notes.txt").c_str(), 0640), 0);
  const timespec times[2] = {{1200000000, 111}, {1300000000, 222}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("notes.txt").c_str(), times, 0), 0);

  const child_result r = run({"--backup"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "fixed: notes.txt\nTotal: 1 fichier(s) converti(s).\n");
  EXPECT_EQ(read_file(at("notes.txt")), "one\r\ntwo");
  EXPECT_EQ(read_file(at("notes.txt.bak")), "one\ntwo");
  const struct stat backup = status_of(at("notes.txt.bak"));
  EXPECT_EQ(backup.st_mode & 07777, 0640u);
  EXPECT_EQ(backup.st_mtim.tv_sec, 1300000000);
  EXPECT_EQ(backup.st_mtim.tv_nsec, 222);
  EXPECT_EQ(backup.st_atim.tv_sec, status_of(at("notes.txt")).st_atim.tv_sec);

  // Nothing left to convert, so no new backup either.
  write_file(at("notes.txt.bak"), "kept");
  EXPECT_EQ(run({"--backup"}).out, "Total: 0 fichier(s) converti(s).\n");
  EXPECT_EQ(read_file(at("notes.txt.bak")), "kept");
}

// `text` decoded from UTF-16 (its mark telling the byte order) to UTF-8 by
// the C library, or an empty optional when it is no valid UTF-16.
std::optional<std::string> utf8_from_utf16(std::string text) {
  const iconv_t cd = ::iconv_open("UTF-8", "UTF-16");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(text.size() * 2, '\0');
  char* in = text.data();
  std::size_t in_left = text.size();
  char* next = out.data();
  std::size_t out_left = out.size();
  const bool decoded = ::iconv(cd, &in, &in_left, &next, &out_left) != static_cast<std::size_t>(-1);
  ::iconv_close(cd);
  if (!decoded) return std::nullopt;
  out.resize(out.size() - out_left);
  return out;
}

TEST_F(Tocrlf, Utf16FilesAreConvertedInTheirOwnCodeUnits) {
  using std::literals::operator""s;
  // As Notepad saves "Unicode", and as Windows PowerShell 5 writes with `>`.
  const std::string notepad =
      "\xFF\xFE"
      "a\0\r\0\n\0b\0\r\0\n\0"s;
  const std::string powershell =
      "\xFF\xFE"
      "o\0n\0e\0\n\0t\0w\0o\0\n\0"s;
  put("notepad.txt", notepad);
  put("powershell.txt", powershell);
  const timespec old_time = {1000000000, 5};
  const timespec times[2] = {old_time, old_time};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("notepad.txt").c_str(), times, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, at("powershell.txt").c_str(), times, 0), 0);

  EXPECT_EQ(run({"--dry-run"}).out,
            "would fix: powershell.txt\nTotal: 1 fichier(s) à convertir.\n");
  const child_result r = run({"--backup"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "fixed: powershell.txt\nTotal: 1 fichier(s) converti(s).\n");

  EXPECT_EQ(read_file(at("notepad.txt")), notepad);
  EXPECT_EQ(status_of(at("notepad.txt")).st_mtim.tv_sec, old_time.tv_sec);
  EXPECT_FALSE(std::filesystem::exists(at("notepad.txt.bak")));
  const std::string converted = read_file(at("powershell.txt"));
  EXPECT_EQ(converted,
            "\xFF\xFE"
            "o\0n\0e\0\r\0\n\0t\0w\0o\0\r\0\n\0"s);
  EXPECT_EQ(utf8_from_utf16(converted), "one\r\ntwo\r\n");
  EXPECT_EQ(read_file(at("powershell.txt.bak")), powershell);
  EXPECT_EQ(status_of(at("powershell.txt.bak")).st_mtim.tv_sec, old_time.tv_sec);
}

TEST_F(Tocrlf, EntryPathsFollowTheRootAsTyped) {
  put("docs/sub/notes.txt", "a\n");
  struct row {
    std::string root;
    std::string line;
  };
  const row rows[] = {
      {"docs/", "would fix: docs/sub/notes.txt\n"},
      {"./docs//sub/", "would fix: docs/sub/notes.txt\n"},
      {".", "would fix: docs/sub/notes.txt\n"},
      {at("docs"), "would fix: " + at("docs") + "/sub/notes.txt\n"},
      {"docs/sub/../sub", "would fix: docs/sub/../sub/notes.txt\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.root);
    EXPECT_EQ(run({"--dry-run", r.root}).out, r.line + "Total: 1 fichier(s) à convertir.\n");
  }
  child_options in_sub;
  in_sub.working_directory = at("docs/sub");
  EXPECT_EQ(run({"--dry-run"}, in_sub).out,
            "would fix: notes.txt\nTotal: 1 fichier(s) à convertir.\n");
}

TEST_F(Tocrlf, RootThatIsNoDirectoryGivesAnEmptyRunExceptUnderCheck) {
  put("file.txt", "a\n");
  for (const char* root : {"missing", "file.txt", "/missing/deeper"}) {
    SCOPED_TRACE(root);
    const child_result real = run({root});
    EXPECT_EQ(real.exit_status, 0);
    EXPECT_EQ(real.out, "Total: 0 fichier(s) converti(s).\n");
    EXPECT_EQ(real.err, "");
    const child_result dry = run({"--dry-run", root});
    EXPECT_EQ(dry.exit_status, 0);
    EXPECT_EQ(dry.out, "Total: 0 fichier(s) à convertir.\n");
    EXPECT_EQ(dry.err, "");
  }
  // A misspelt root must not pass a CI job.
  struct row {
    std::vector<std::string> args;
    std::string err;
  };
  const row rows[] = {
      {{"--check", "missing"}, "examen impossible de missing : No such file or directory"},
      {{"--check", "--dry-run", ".//missing/"},
       "examen impossible de missing : No such file or directory"},
      {{"--check", "/missing/deeper"},
       "examen impossible de /missing/deeper : No such file or directory"},
      {{"--check", "file.txt"}, "examen impossible de file.txt : ce n'est pas un répertoire"},
      {{"--check", "/dev/null"}, "examen impossible de /dev/null : ce n'est pas un répertoire"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.args));
    const child_result check = run(r.args);
    EXPECT_EQ(check.exit_status, 1);
    EXPECT_EQ(check.out, "");
    EXPECT_EQ(check.err, "tocrlf: " + r.err + "\n");
  }
  EXPECT_EQ(read_file(at("file.txt")), "a\n");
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

// The lines of an output in sorted order, the summary left out: listing
// order is the file system's.
std::vector<std::string> sorted_file_lines(const std::string& out) {
  std::vector<std::string> lines;
  for (std::size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1)
    if (out.compare(pos, 5, "Total") != 0) lines.push_back(out.substr(pos, nl - pos));
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A file with several names is converted once, by the first the walk
// meets, and the dry run lists and counts it so.
TEST_F(Tocrlf, DryRunListsAFileWithSeveralNamesOnce) {
  for (const char* jobs : {"--jobs=1", "--jobs=4"}) {
    SCOPED_TRACE(jobs);
    put("a.txt", "a\n");
    put("sub/b.txt", "b\n");
    put("clean.txt", "c\r\n");
    ASSERT_EQ(::link(at("a.txt").c_str(), at("sub/hard.txt").c_str()), 0);
    ASSERT_EQ(::link(at("clean.txt").c_str(), at("sub/clean_too.txt").c_str()), 0);
    ASSERT_EQ(::symlink("b.txt", at("sub/soft.txt").c_str()), 0);
    ASSERT_EQ(::symlink("../a.txt", at("sub/up.txt").c_str()), 0);
    const child_result dry = run({"--dry-run", jobs});
    const child_result check = run({"--check", jobs});
    const child_result real = run({jobs});
    EXPECT_EQ(real.exit_status, 0) << real.err;
    std::vector<std::string> dry_lines = sorted_file_lines(dry.out);
    std::vector<std::string> real_lines = sorted_file_lines(real.out);
    ASSERT_EQ(dry_lines.size(), 2u) << dry.out;
    for (std::string& line : real_lines) line.replace(0, 7, "would fix: ");
    EXPECT_EQ(dry_lines, real_lines);
    EXPECT_TRUE(dry.out.ends_with("Total: 2 fichier(s) à convertir.\n")) << dry.out;
    EXPECT_EQ(check.out, dry.out);
    EXPECT_EQ(check.exit_status, 3);
    EXPECT_EQ(read_file(at("sub/hard.txt")), "a\r\n");
    EXPECT_EQ(read_file(at("sub/b.txt")), "b\r\n");
    std::filesystem::remove_all(m_dir.path() + "/sub");
  }
}

TEST_F(Tocrlf, LinksThatLeadOutOfTheRootArePassedOver) {
  put("outside.txt", "out\n");
  put("sibling/s.txt", "sibling\n");
  put("tree/in.txt", "in\n");
  put("tree/sub/inner.txt", "inner\n");
  ASSERT_EQ(::symlink("../outside.txt", at("tree/rel_out.txt").c_str()), 0);
  ASSERT_EQ(::symlink(at("outside.txt").c_str(), at("tree/abs_out.txt").c_str()), 0);
  ASSERT_EQ(::symlink("../sibling/s.txt", at("tree/sub/sibling.txt").c_str()), 0);
  ASSERT_EQ(::symlink(at("tree/sub/inner.txt").c_str(), at("tree/abs_in.txt").c_str()), 0);
  ASSERT_EQ(::symlink("tree", at("tree_link").c_str()), 0);

  // The link inside is taken before the file it leads to, which is then
  // clean: listed once, by the name the real run converts it by.
  for (const std::string root : {"tree", "tree_link"}) {
    SCOPED_TRACE(root);
    const child_result dry = run({"--dry-run", root});
    EXPECT_EQ(dry.exit_status, 0);
    EXPECT_EQ(dry.err, "");
    EXPECT_EQ(sorted_file_lines(dry.out),
              (std::vector<std::string>{"would fix: " + root + "/abs_in.txt",
                                        "would fix: " + root + "/in.txt"}));
    EXPECT_TRUE(dry.out.ends_with("Total: 2 fichier(s) à convertir.\n")) << dry.out;
  }

  const child_result real = run({"--backup", "tree_link"});
  EXPECT_EQ(real.exit_status, 0);
  EXPECT_EQ(real.err, "");
  EXPECT_EQ(sorted_file_lines(real.out),
            (std::vector<std::string>{"fixed: tree_link/abs_in.txt", "fixed: tree_link/in.txt"}));
  EXPECT_TRUE(real.out.ends_with("Total: 2 fichier(s) converti(s).\n")) << real.out;
  EXPECT_EQ(read_file(at("tree/sub/inner.txt")), "inner\r\n");
  EXPECT_TRUE(S_ISREG(status_of(at("tree/abs_in.txt.bak")).st_mode));
  EXPECT_EQ(read_file(at("outside.txt")), "out\n");
  EXPECT_EQ(read_file(at("sibling/s.txt")), "sibling\n");
  for (const char* link : {"tree/rel_out.txt", "tree/abs_out.txt", "tree/sub/sibling.txt"})
    EXPECT_NE(::access((at(link) + ".bak").c_str(), F_OK), 0) << link;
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
  // 1,000-byte original and its backup fit under it.
  const std::string original(1000, '\n');
  child_options limited;
  limited.file_size_limit = 1500;
  for (const bool backup : {false, true}) {
    SCOPED_TRACE(backup ? "--backup" : "no backup");
    put("big.txt", original);
    const child_result r =
        run(backup ? std::vector<std::string>{"--backup"} : std::vector<std::string>{}, limited);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tocrlf: écriture impossible de big.txt : File too large\n");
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
  child_result run_on_terminal(terminal_options terminal) {
    give_to_child(m_dir.path());
    child_options options;
    options.working_directory = m_dir.path();
    terminal.unread_for = std::chrono::milliseconds(1500);
    return run_tocrlf_on_terminal({"--dry-run"}, options, terminal);
  }

  child_result m_plain;
};

TEST_F(TocrlfOnATerminal, ProgressLineShowsAndTheScreenEndsAsThePlainOutput) {
  terminal_options terminal;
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
  terminal_options terminal;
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
  terminal_options terminal;
  terminal.stderr_to_pipe = true;
  const child_result r = run_on_terminal(terminal);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  std::string plain_on_a_terminal;  // the terminal turns each LF into CR LF
  for (const char c : m_plain.out) plain_on_a_terminal += c == '\n' ? "\r\n" : std::string(1, c);
  EXPECT_EQ(r.out, plain_on_a_terminal);
}

TEST_F(Tocrlf, UnlistableDirectoryIsSkippedSilently) {
  put("locked/hidden.txt", "a\n");
  put("open/seen.txt", "a\n");
  ASSERT_EQ(::chmod(at("locked").c_str(), 0), 0);
  const child_result r = run({});
  ::chmod(at("locked").c_str(), 0755);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "fixed: open/seen.txt\nTotal: 1 fichier(s) converti(s).\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(at("locked/hidden.txt")), "a\n");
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

TEST_F(Tocrlf, ReadOnlyFileUnderBackupGetsItsBackupThenFails) {
  put("ro.txt", "a\n");
  ASSERT_EQ(::chmod(at("ro.txt").c_str(), 0444), 0);
  const child_result r = run({"--backup"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tocrlf: écriture impossible de ro.txt : Permission denied\n");
  EXPECT_EQ(read_file(at("ro.txt")), "a\n");
  EXPECT_EQ(read_file(at("ro.txt.bak")), "a\n");
  EXPECT_EQ(status_of(at("ro.txt.bak")).st_mode & 07777, 0444u);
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

TEST_F(Tocrlf, FailingStandardOutputIsReported) {
  // Enough output to overflow a pipe's buffer, so the closed pipe is seen.
  const std::string long_name(200, 'n');
  auto name = [&](int i) { return long_name + std::to_string(i) + ".txt"; };
  const int k_files = 400;
  for (int i = 0; i < k_files; ++i) put(name(i), "a\n");
  auto count_converted = [&] {
    int converted = 0;
    for (int i = 0; i < k_files; ++i) {
      const std::string content = read_file(at(name(i)));
      EXPECT_TRUE(content == "a\n" || content == "a\r\n") << "half-written: " << content;
      converted += content == "a\r\n";
    }
    return converted;
  };

  child_options full;
  full.stdout_path = "/dev/full";
  const child_result on_full = run({}, full);
  EXPECT_EQ(on_full.signal, 0);
  EXPECT_EQ(on_full.exit_status, 1);
  EXPECT_EQ(on_full.err,
            "tocrlf: écriture impossible sur la sortie standard : No space left on device\n");
  EXPECT_EQ(count_converted(), 1) << "the run went on after its first line failed";

  child_options closing;
  closing.stdout_lines_before_close = 1;
  const child_result on_pipe = run({}, closing);
  EXPECT_EQ(on_pipe.signal, 0) << "killed by a signal instead of reporting";
  EXPECT_EQ(on_pipe.exit_status, 1);
  EXPECT_EQ(on_pipe.err, "tocrlf: écriture impossible sur la sortie standard : Broken pipe\n");
  EXPECT_LT(count_converted(), k_files);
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
  child_options limited;
  limited.address_space_limit = 64ll << 20;
  const child_result r = run({"--backup"}, limited);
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
  child_options limited;
  limited.address_space_limit = 64ll << 20;
  const child_result r = run({"--jobs=256"}, limited);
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
