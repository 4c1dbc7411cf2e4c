// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "tests/support/child_process.h"
#include "tests/support/file_system_calls.h"
#include "tests/support/temp_dir.h"

namespace platform {
namespace {

using test_support::back_up;
using test_support::make_directories;
using test_support::read_all;
using test_support::read_file;
using test_support::rewrite;
using test_support::status_of;
using test_support::temp_dir;
using test_support::write_file;

std::unique_ptr<directory> open(const temp_dir& dir) {
  std::unique_ptr<directory> d;
  EXPECT_FALSE(real_file_system().open_directory(dir.path(), d));
  return d;
}

void set_times(const std::string& path, timespec atime, timespec mtime) {
  const timespec times[2] = {atime, mtime};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// The status of links that lead nowhere, and of a file taken for a
// directory, is the system's own error.
TEST(PosixFileSystem, StatusReportsTheFailuresOfLinks) {
  temp_dir dir;
  write_file(dir / "f.txt", "");
  ASSERT_EQ(::symlink("missing", (dir / "broken").c_str()), 0);
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
  const std::unique_ptr<directory> d = open(dir);
  file_kind kind;
  EXPECT_EQ(d->status("broken", kind), std::errc::no_such_file_or_directory);
  EXPECT_EQ(d->status("loop", kind), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(d->status("f.txt/x", kind), std::errc::not_a_directory);
}

TEST(PosixFileSystem, ReadsFilesWhoseSizeSaysNothing) {
  // Files under /proc claim a size of 0 and still have content.
  std::unique_ptr<directory> proc;
  ASSERT_FALSE(real_file_system().open_directory("/proc/self", proc));
  std::string content;
  ASSERT_FALSE(read_all(*proc, "status", content));
  EXPECT_GT(content.size(), 100u);
}

// A rewrite opened ahead holds its file under a lease: another program's
// open waits (or, asking not to, fails at once) and tells the holder that
// it is asked for; the run's own opens fail as busy until it is let go.
TEST(PosixFileSystem, RewriteOpenedAheadHoldsItsFileUntilLetGo) {
  temp_dir dir;
  write_file(dir / "f.txt", "a\n");
  const std::unique_ptr<directory> d = open(dir);
  std::unique_ptr<file_rewriter> held = d->open_for_rewrite_ahead("f.txt");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->exclusion(), writer_exclusion::excluded);
  EXPECT_TRUE(held->still_keeps_writers_out());
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = ::open((dir / "f.txt").c_str(), O_RDONLY | O_NONBLOCK);
    ::_exit(fd < 0 && errno == EWOULDBLOCK ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(held->still_keeps_writers_out());
  std::unique_ptr<file_reader> reader;
  EXPECT_EQ(d->open_for_reading("f.txt", reader), platform::file_error::busy);
  EXPECT_EQ(d->open_for_rewrite_ahead("f.txt"), nullptr);
  held.reset();
  EXPECT_FALSE(d->open_for_reading("f.txt", reader));
  // Held open elsewhere, as by `reader` now: no lease, so no rewrite ahead.
  EXPECT_EQ(d->open_for_rewrite_ahead("f.txt"), nullptr);
}

TEST(PosixFileSystem, RewriteThroughALinkKeepsTheLinkAndThePermissionBits) {
  temp_dir dir;
  write_file(dir / "f.txt", "a\nb");
  ASSERT_EQ(::symlink("f.txt", (dir / "soft.txt").c_str()), 0);
  ASSERT_EQ(::chmod((dir / "f.txt").c_str(), 0640), 0);
  ASSERT_FALSE(rewrite(*open(dir), "soft.txt", "a\r\nb"));
  EXPECT_EQ(read_file(dir / "f.txt"), "a\r\nb");
  EXPECT_EQ(status_of(dir / "f.txt").st_mode & 07777, 0640u);
  EXPECT_TRUE(S_ISLNK(status_of(dir / "soft.txt").st_mode));
}

TEST(PosixFileSystem, RewriteBeyondTheFileSizeLimitChangesNoByte) {
  temp_dir dir;
  const std::string original(1000, '\n');
  write_file(dir / "f.txt", original);
  const std::string converted(2000, 'x');
  // The limit applies to the forked child only.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {1500, 1500};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const std::error_code ec = rewrite(*open(dir), "f.txt", converted);
    ::_exit(ec == std::errc::file_too_large ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "write did not fail with EFBIG";
  EXPECT_EQ(read_file(dir / "f.txt"), original);
}

TEST(PosixFileSystem, BackupCopiesModeAndTimes) {
  temp_dir dir;
  write_file(dir / "f.txt", "old\n");
  ASSERT_EQ(::chmod((dir / "f.txt").c_str(), 0604), 0);
  set_times(dir / "f.txt", {1000000000, 123456789}, {1100000000, 987654321});

  ASSERT_FALSE(back_up(*open(dir), "f.txt", "f.txt.bak"));
  const struct stat backup = status_of(dir / "f.txt.bak");
  EXPECT_TRUE(S_ISREG(backup.st_mode));
  EXPECT_EQ(backup.st_mode & 07777, 0604u);
  EXPECT_EQ(backup.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(backup.st_atim.tv_nsec, 123456789);
  EXPECT_EQ(backup.st_mtim.tv_sec, 1100000000);
  EXPECT_EQ(backup.st_mtim.tv_nsec, 987654321);
}

// A tree whose root is "base/root", with links of every sort beside
// files outside it. The content of each file is its own name.
class PosixLinks : public testing::Test {
 protected:
  void SetUp() override {
    make_directories(m_dir.path(), "base/root/sub/deep");
    make_directories(m_dir.path(), "base/root/side");
    make_directories(m_dir.path(), "base/sibling");
    for (const char* file :
         {"base/outside.txt", "base/sibling/s.txt", "base/root/f.txt", "base/root/sub/inner.txt"})
      write_file(at(file), file);
    const std::string root = at("base/root");
    const std::pair<const char*, std::string> links[] = {
        {"base/hop", "root/f.txt"},
        {"base/root_link", "root"},
        {"base/root/down.txt", "sub/inner.txt"},
        {"base/root/side/sideways.txt", "../sub/inner.txt"},
        {"base/root/abs_in.txt", root + "/sub/inner.txt"},
        {"base/root/up_and_back.txt", "../root/f.txt"},
        {"base/root/chain_back.txt", "../hop"},
        {"base/root/rel_out.txt", "../outside.txt"},
        {"base/root/abs_out.txt", at("base/outside.txt")},
        {"base/root/sibling.txt", "../sibling/s.txt"},
        {"base/root/sub/hop_out", "../../outside.txt"},
        {"base/root/chain_out.txt", "sub/hop_out"},
        {"base/root/sub/up.txt", "../f.txt"},
        {"base/root/sub/deep/abs_up.txt", root + "/f.txt"},
    };
    for (const auto& [link, target] : links)
      ASSERT_EQ(::symlink(target.c_str(), at(link).c_str()), 0);
  }

  std::string at(const std::string& relative) const { return m_dir / relative; }

  temp_dir m_dir;
};

struct link_case {
  std::string root;       // the root as given, below the test's directory
  std::string directory;  // the directory that holds the link, below the root
  std::string name;
  std::string content;  // what the link leads to, or empty when it leads out
};

std::vector<link_case> link_cases() {
  return {
      {"base/root", "", "down.txt", "base/root/sub/inner.txt"},
      {"base/root", "side", "sideways.txt", "base/root/sub/inner.txt"},
      {"base/root", "", "abs_in.txt", "base/root/sub/inner.txt"},
      {"base/root", "", "up_and_back.txt", "base/root/f.txt"},
      {"base/root", "", "chain_back.txt", "base/root/f.txt"},
      {"base/root", "sub/deep", "abs_up.txt", "base/root/f.txt"},
      {"base/root", "sub", "up.txt", "base/root/f.txt"},
      {"base/root", "", "rel_out.txt", ""},
      {"base/root", "", "abs_out.txt", ""},
      {"base/root", "", "sibling.txt", ""},
      {"base/root", "", "chain_out.txt", ""},
      // The links of a root given through a link or with ".." are judged
      // against the tree it leads to.
      {"base/root_link", "", "down.txt", "base/root/sub/inner.txt"},
      {"base/root_link", "", "abs_in.txt", "base/root/sub/inner.txt"},
      {"base/root_link", "", "rel_out.txt", ""},
      {"base/sibling/../root/sub/..", "", "up_and_back.txt", "base/root/f.txt"},
      {"base/sibling/../root/sub/..", "", "abs_out.txt", ""},
      // A folder of the tree as the root: the rest of the tree is outside.
      {"base/root/sub", "", "up.txt", ""},
      {"base/root/sub", "deep", "abs_up.txt", ""},
  };
}

std::unique_ptr<directory> open_below(const std::string& root, const std::string& relative) {
  std::unique_ptr<directory> d;
  if (real_file_system().open_directory(root, d)) return nullptr;
  std::size_t start = 0;
  while (d && start < relative.size()) {
    const std::size_t slash = std::min(relative.find('/', start), relative.size());
    std::unique_ptr<directory> sub;
    d->open_subdirectory(relative.substr(start, slash - start), sub);
    d = std::move(sub);
    start = slash + 1;
  }
  return d;
}

// Runs every case through status, read, backup and rewrite, and describes
// each outcome that differs from the expected one; empty when all agree.
std::string link_mismatches(const std::string& base) {
  const auto at = [&](const std::string& relative) { return base + "/" + relative; };
  std::string mismatches;
  const auto expect = [&](bool ok, const link_case& c, const std::string& what) {
    if (!ok) mismatches += c.root + " " + c.directory + "/" + c.name + ": " + what + "\n";
  };
  for (const link_case& c : link_cases()) {
    const std::unique_ptr<directory> d = open_below(at(c.root), c.directory);
    const std::string link = at(c.root + "/" + c.directory + "/" + c.name);
    if (!d) {
      expect(false, c, "directory not opened");
      continue;
    }
    const bool inside = !c.content.empty();
    file_kind kind = file_kind::other;
    const std::error_code status_ec = d->status(c.name, kind);
    std::string content;
    const std::error_code read_ec = read_all(*d, c.name, content);
    const std::string converted = c.content + "\r\n";
    if (inside) {
      expect(!status_ec && kind == file_kind::regular, c, "status " + status_ec.message());
      expect(!read_ec && content == c.content, c, "read " + read_ec.message());
      expect(!back_up(*d, c.name, c.name + ".bak"), c, "backup");
      expect(!rewrite(*d, c.name, converted), c, "rewrite");
      expect(read_file(at(c.content)) == converted, c, "target not rewritten");
      expect(read_file(link + ".bak") == c.content, c, "backup content");
      write_file(at(c.content), c.content);
      ::unlink((link + ".bak").c_str());
      continue;
    }
    const std::string before = read_file(link);
    expect(status_ec == platform::file_error::outside_tree, c, "status " + status_ec.message());
    expect(read_ec == platform::file_error::outside_tree && content.empty(), c,
           "read " + read_ec.message());
    expect(back_up(*d, c.name, c.name + ".bak") == platform::file_error::outside_tree, c, "backup");
    expect(::access((link + ".bak").c_str(), F_OK) != 0, c, "backup made");
    expect(rewrite(*d, c.name, before + "\r\n") == platform::file_error::outside_tree, c,
           "rewrite");
    expect(read_file(link) == before, c, "target written");
  }
  return mismatches;
}

TEST_F(PosixLinks, FollowsALinkOnlyWhereItsTargetLiesInTheTree) {
  EXPECT_EQ(link_mismatches(m_dir.path()), "");
}

// Runs `body` in a forked child once `prepare` has set the child up, and
// returns what it reports: the body's report, or `prepare`'s where it
// answers something; "child failed" is added where the child did not end
// well.
std::string report_from_child(const std::function<std::string()>& prepare,
                              const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "no child";
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string report = prepare();
    if (report.empty()) report = body();
    (void)!::write(pipe_fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char chunk[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;)
    report.append(chunk, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    report += "child failed";
  return report;
}

// Runs `body` in a forked child where the system calls `refused` fail with
// `error` (a seccomp filter), and returns what it reports; "no seccomp
// filter" where the system installs none.
std::string report_where_refused(std::initializer_list<long> refused, int error,
                                 const std::function<std::string()>& body) {
  const auto install_filter = [&]() -> std::string {
    std::vector<struct sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr))};
    for (const long call : refused) {
      filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1));
      filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(error)));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    struct sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
    const bool installed = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
    return installed ? "" : "no seccomp filter";
  };
  return report_from_child(install_filter, body);
}

// Who runs a backup or a read: root, or the unprivileged user, in a child
// that switched to it.
enum class runner { root, unprivileged };

std::string name_of(runner who) { return who == runner::root ? "root" : "unprivileged"; }

std::string octal(mode_t mode) {
  std::ostringstream out;
  out << std::oct << mode;
  return out.str();
}

// What `body` reports, run by `who` in a forked child.
std::string report_as(runner who, const std::function<std::string()>& body) {
  return report_from_child(
      [who]() -> std::string {
        if (who == runner::root) return "";
        const bool dropped = ::setgroups(0, nullptr) == 0 &&
                             ::setgid(test_support::k_unprivileged_gid) == 0 &&
                             ::setuid(test_support::k_unprivileged_uid) == 0;
        return dropped ? "" : "privileges not dropped";
      },
      body);
}

// What a failed step reports: the step and the system's reason.
std::string failure(const std::string& step, std::error_code ec) {
  return ec ? step + ": " + ec.message() + "\n" : "";
}

// Where the kernel has no openat2 or a sandbox refuses it, every link is
// followed plainly and the opened file checked by its path: the same
// answers.
TEST_F(PosixLinks, SameAnswersWhereOpenat2IsRefused) {
  const std::string report = report_where_refused({SYS_openat2}, ENOSYS, [this] {
    if (::syscall(SYS_openat2, AT_FDCWD, ".", nullptr, 0) != -1 || errno != ENOSYS)
      return std::string("openat2 not refused");
    return link_mismatches(m_dir.path());
  });
  if (report == "no seccomp filter") GTEST_SKIP() << "this system installs no seccomp filter";
  EXPECT_EQ(report, "");
}

// Once one entry of a listed directory has answered a status query, the
// others are answered from the listing, in any order, with no call and no
// state, except links, which are followed, an entry asked again and an
// entry asked by name alone. Status queries fail in the child that checks
// it.
TEST(PosixFileSystem, StatusAfterListingAsksOnlyForLinks) {
  temp_dir dir;
  write_file(dir / "f.txt", "");
  write_file(dir / "g.txt", "");
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("f.txt", (dir / "link.txt").c_str()), 0);
  const std::unique_ptr<directory> d = open(dir);
  std::vector<dir_entry> entries;
  ASSERT_FALSE(d->list(entries));
  ASSERT_EQ(entries.size(), 5u);
  file_kind kind;
  std::optional<file_state> state;
  ASSERT_FALSE(d->listed_status(entries[0], kind, &state));
  EXPECT_TRUE(state.has_value()) << "the first entry is asked";
  const std::string report = report_where_refused({SYS_newfstatat, SYS_statx}, EIO, [&] {
    const std::map<std::string, file_kind> expected = {{"f.txt", file_kind::regular},
                                                       {"g.txt", file_kind::regular},
                                                       {"d", file_kind::directory},
                                                       {"fifo", file_kind::other}};
    std::string mismatches;
    for (std::size_t i = entries.size() - 1; i >= 1; --i) {
      const std::string& name = entries[i].name;
      state = file_state{};
      const std::error_code ec = d->listed_status(entries[i], kind, &state);
      if (name == "link.txt") {
        if (ec != std::errc::io_error) mismatches += "link.txt answered without a call\n";
      } else if (ec || kind != expected.at(name) || state) {
        mismatches += name + ": not answered from the listing\n";
      }
    }
    if (d->listed_status(entries[1], kind, nullptr) != std::errc::io_error)
      mismatches += "an entry asked again answered without a call\n";
    if (d->status(entries[0].name, kind) != std::errc::io_error)
      mismatches += "an entry asked by name answered without a call\n";
    return mismatches;
  });
  if (report == "no seccomp filter") GTEST_SKIP() << "this system installs no seccomp filter";
  EXPECT_EQ(report, "");
}

// A file listed, then swapped for a socket before it is read: the open
// fails with the system's answer for a socket, which counts as a missing
// entry, passed over as a vanished file is.
TEST(PosixFileSystem, FileSwappedForASocketAfterTheListingIsAMissingEntry) {
  temp_dir dir;
  write_file(dir / "f.txt", "a\n");
  const std::unique_ptr<directory> d = open(dir);
  std::vector<dir_entry> entries;
  ASSERT_FALSE(d->list(entries));
  ASSERT_EQ(::unlink((dir / "f.txt").c_str()), 0);
  const int socket_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(socket_fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = dir / "f.txt";
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(::bind(socket_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  std::unique_ptr<file_reader> reader;
  const std::error_code ec = d->open_for_reading("f.txt", reader);
  ::close(socket_fd);
  EXPECT_EQ(ec, std::errc::no_such_device_or_address) << ec.message();
  EXPECT_TRUE(is_missing_entry(ec));
  EXPECT_EQ(reader, nullptr);
}

TEST(PosixFileSystem, HardLinkedFileIsRewrittenInPlaceWhereverItsOtherNames) {
  temp_dir outside;
  temp_dir root;
  write_file(outside / "other_name.txt", "a\n");
  ASSERT_EQ(::link((outside / "other_name.txt").c_str(), (root / "f.txt").c_str()), 0);
  const std::unique_ptr<directory> d = open(root);
  std::string content;
  ASSERT_FALSE(read_all(*d, "f.txt", content));
  ASSERT_FALSE(rewrite(*d, "f.txt", "a\r\n"));
  EXPECT_EQ(read_file(outside / "other_name.txt"), "a\r\n");
}

using test_support::give_to_child;
using test_support::k_unprivileged_gid;
using test_support::k_unprivileged_uid;

// The owner and group, where the run may give them, and with them alone the
// set-user-ID and set-group-ID bits: a copy with those bits that belonged
// to the run's user would give that user's power to whoever runs it.
TEST(PosixFileSystem, BackupKeepsTheOwnerAndTheSetIdBitsOnlyWhereTheRunMayGiveThem) {
  if (!test_support::is_root()) GTEST_SKIP() << "files of other owners are made as root";
  constexpr uid_t k_child = k_unprivileged_uid;
  constexpr gid_t k_child_group = k_unprivileged_gid;
  struct row {
    runner who;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    uid_t backup_uid;
    gid_t backup_gid;
    mode_t backup_mode;
  };
  const row rows[] = {
      // Root gives a copy of another user's file to that user.
      {runner::root, k_child, k_child_group, 06755, k_child, k_child_group, 06755},
      {runner::root, k_child, k_child_group, 0600, k_child, k_child_group, 0600},
      {runner::unprivileged, k_child, k_child_group, 06755, k_child, k_child_group, 06755},
      // Another user's file keeps its group alone, with no set-group-ID.
      {runner::unprivileged, 0, k_child_group, 02777, k_child, k_child_group, 0777},
      {runner::unprivileged, 0, 0, 04777, k_child, k_child_group, 0777},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(name_of(r.who) + " backs up a file of " + std::to_string(r.uid) + ":" +
                 std::to_string(r.gid) + " " + octal(r.mode));
    temp_dir dir;
    write_file(dir / "f.txt", "a\n");
    give_to_child(dir.path());
    ASSERT_EQ(::chown((dir / "f.txt").c_str(), r.uid, r.gid), 0);
    ASSERT_EQ(::chmod((dir / "f.txt").c_str(), r.mode), 0);
    EXPECT_EQ(
        report_as(r.who,
                  [&] { return failure("backup", back_up(*open(dir), "f.txt", "f.txt.bak")); }),
        "");
    const struct stat backup = status_of(dir / "f.txt.bak");
    EXPECT_EQ(backup.st_uid, r.backup_uid);
    EXPECT_EQ(backup.st_gid, r.backup_gid);
    EXPECT_EQ(backup.st_mode & 07777, r.backup_mode);
    EXPECT_EQ(report_as(runner::unprivileged,
                        [&] {
                          std::string content;
                          return failure("read", read_all(*open(dir), "f.txt.bak", content));
                        }),
              "");
  }
}

// An extended attribute, as the system takes and gives it.
std::string attribute_of(const std::string& path, const char* name) {
  char value[4096];
  const ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value);
  return n < 0 ? "<none: " + std::error_code(errno, std::system_category()).message() + ">"
               : std::string(value, static_cast<std::size_t>(n));
}

bool set_attribute(const std::string& path, const char* name, const std::string& value) {
  return ::setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

// An access control list in the form the system takes it as an extended
// attribute: a version, then a tag, permissions and id per entry, little
// endian.
struct acl_entry {
  std::uint16_t tag;
  std::uint16_t permissions;
  std::uint32_t id = 0xFFFFFFFF;
};

std::string acl_attribute(std::initializer_list<acl_entry> entries) {
  std::string out;
  const auto put = [&out](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  put(2, 4);
  for (const acl_entry& e : entries) {
    put(e.tag, 2);
    put(e.permissions, 2);
    put(e.id, 4);
  }
  return out;
}

constexpr const char* k_access_acl = "system.posix_acl_access";
constexpr const char* k_capability = "security.capability";
constexpr std::uint16_t k_user_obj = 0x01, k_user = 0x02, k_group_obj = 0x04, k_mask = 0x10,
                        k_other = 0x20;

// Every extended attribute but those the system refuses to this user; the
// access control list too, with its mask and the group's own entry as they
// were (the bits' group part is the mask, which the group's entry need
// not be), on a read-only original as well.
TEST(PosixFileSystem, BackupKeepsExtendedAttributesAndTheAccessControlList) {
  if (!test_support::is_root()) GTEST_SKIP() << "the privileged attribute is set as root";
  // The group may read; the user 1234 may read and write.
  const std::string acl = acl_attribute(
      {{k_user_obj, 6}, {k_user, 6, 1234}, {k_group_obj, 4}, {k_mask, 6}, {k_other, 4}});
  // A file capability (version 2): CAP_NET_BIND_SERVICE, effective.
  const std::string capability("\x01\x00\x00\x02\x00\x04\x00\x00\0\0\0\0\0\0\0\0\0\0\0\0", 20);
  struct row {
    runner who;
    mode_t mode;
    bool keeps_capability;
  };
  const row rows[] = {
      {runner::root, 0664, true},
      {runner::unprivileged, 0664, false},
      {runner::unprivileged, 0444, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(name_of(r.who) + ", mode " + octal(r.mode));
    temp_dir dir;
    const std::string original = dir / "f.txt";
    write_file(original, "a\n");
    give_to_child(dir.path());
    if (!set_attribute(original, "user.note", "kept") ||
        !set_attribute(original, k_access_acl, acl))
      GTEST_SKIP() << "the temporary directory's file system keeps no user attributes or lists";
    ASSERT_EQ(::chmod(original.c_str(), r.mode), 0);
    const bool has_capability = set_attribute(original, k_capability, capability);
    EXPECT_EQ(
        report_as(r.who,
                  [&] { return failure("backup", back_up(*open(dir), "f.txt", "f.txt.bak")); }),
        "");
    const std::string backup = dir / "f.txt.bak";
    EXPECT_EQ(status_of(backup).st_mode & 07777, r.mode);
    EXPECT_EQ(attribute_of(backup, "user.note"), "kept");
    EXPECT_EQ(attribute_of(backup, k_access_acl), attribute_of(original, k_access_acl));
    if (has_capability) {
      EXPECT_EQ(attribute_of(backup, k_capability) == attribute_of(original, k_capability),
                r.keeps_capability);
    }
  }
}

// Set to a time before the file's last write, which is when a read under
// `relatime` would update it.
constexpr timespec k_last_access = {1000000000, 5};
constexpr timespec k_last_write = {1100000000, 7};

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The read of a check, and the rewrite's own with its backup, leave the
// file's access time as it was, for its owner and for root; the backup
// gets that time.
TEST(PosixFileSystem, ReadsLeaveTheAccessTimeAndTheBackupGetsIt) {
  temp_dir dir;
  const std::string file = dir / "f.txt";
  write_file(file, "a\n");
  set_times(file, k_last_access, k_last_write);
  std::string content = read_file(file);
  if (same_time(status_of(file).st_atim, k_last_access))
    GTEST_SKIP() << "this file system updates no access time on a read";
  give_to_child(dir.path());
  for (const runner who : {runner::root, runner::unprivileged}) {
    SCOPED_TRACE(name_of(who));
    if (who == runner::unprivileged && !test_support::is_root()) continue;
    set_times(file, k_last_access, k_last_write);
    EXPECT_EQ(
        report_as(who,
                  [&] {
                    const std::unique_ptr<directory> d = open(dir);
                    std::string report = failure("read", read_all(*d, "f.txt", content));
                    if (!same_time(status_of(file).st_atim, k_last_access))
                      report += "the read changed the access time\n";
                    std::unique_ptr<file_rewriter> rewriter;
                    if (std::error_code ec = d->open_for_rewrite("f.txt", rewriter))
                      return report + failure("open", ec);
                    const std::unique_ptr<file_reader> from_start = rewriter->read_from_start();
                    std::uint8_t buffer[16];
                    for (std::size_t n = 1; n != 0;)
                      report += failure("read back", from_start->read(buffer, n));
                    report += failure("backup", rewriter->copy_to_backup("f.txt.bak", buffer));
                    report += failure("reserve", rewriter->reserve(3));
                    report +=
                        failure("write", rewriter->write_at(0, test_support::as_bytes("a\r\n")));
                    return report + failure("finish", rewriter->finish());
                  }),
        "");
    // Before the test's own reads, which move them.
    EXPECT_TRUE(same_time(status_of(file).st_atim, k_last_access));
    EXPECT_TRUE(same_time(status_of(dir / "f.txt.bak").st_atim, k_last_access));
    EXPECT_EQ(read_file(file), "a\r\n");
    write_file(file, "a\n");
  }
}

}  // namespace
}  // namespace platform
