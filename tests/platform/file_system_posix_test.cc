#include <fcntl.h>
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
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.h"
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

// Runs `body` in a forked child where the system calls `refused` fail with
// `error` (a seccomp filter), and returns what it reports; "no seccomp
// filter" where the system installs none.
std::string report_where_refused(std::initializer_list<long> refused, int error,
                                 const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "no child";
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::vector<struct sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr))};
    for (const long call : refused) {
      filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1));
      filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(error)));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    struct sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
    const std::string report = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                                       ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0
                                   ? "no seccomp filter"
                                   : body();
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

}  // namespace
}  // namespace platform
