#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "platform/file_system.h"
#include "tests/support/temp_dir.h"

namespace platform {
namespace {

using test_support::read_file;
using test_support::status_of;
using test_support::temp_dir;
using test_support::write_file;

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::unique_ptr<directory> open(const temp_dir& dir) {
  std::unique_ptr<directory> d;
  EXPECT_FALSE(real_file_system().open_directory(dir.path(), d));
  return d;
}

void set_times(const std::string& path, timespec atime, timespec mtime) {
  const timespec times[2] = {atime, mtime};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(PosixFileSystem, ListsEntriesWithoutDotsAndTellsDirectoriesFromLinks) {
  temp_dir dir;
  write_file(dir / "f.txt", "");
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("d", (dir / "link").c_str()), 0);
  std::vector<dir_entry> entries = {{"stale", true}};
  ASSERT_FALSE(open(dir)->list(entries));
  std::sort(entries.begin(), entries.end(),
            [](const dir_entry& a, const dir_entry& b) { return a.name < b.name; });
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "d");
  EXPECT_TRUE(entries[0].is_directory);
  EXPECT_EQ(entries[1].name, "f.txt");
  EXPECT_FALSE(entries[1].is_directory);
  EXPECT_EQ(entries[2].name, "link");
  EXPECT_FALSE(entries[2].is_directory);
}

TEST(PosixFileSystem, StatusFollowsLinksAndReportsTheirFailures) {
  temp_dir dir;
  write_file(dir / "f.txt", "");
  ASSERT_EQ(::symlink("f.txt", (dir / "to_file").c_str()), 0);
  ASSERT_EQ(::symlink(".", (dir / "to_dir").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (dir / "broken").c_str()), 0);
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  const std::unique_ptr<directory> d = open(dir);
  file_kind kind;
  ASSERT_FALSE(d->status("to_file", kind));
  EXPECT_EQ(kind, file_kind::regular);
  ASSERT_FALSE(d->status("to_dir", kind));
  EXPECT_EQ(kind, file_kind::directory);
  ASSERT_FALSE(d->status("fifo", kind));
  EXPECT_EQ(kind, file_kind::other);
  EXPECT_EQ(d->status("broken", kind), std::errc::no_such_file_or_directory);
  EXPECT_EQ(d->status("loop", kind), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(d->status("f.txt/x", kind), std::errc::not_a_directory);
  ASSERT_FALSE(real_file_system().status(dir / "to_dir", kind));
  EXPECT_EQ(kind, file_kind::directory);
  // The walk enters no link, even one that took a directory's place.
  std::unique_ptr<directory> sub;
  EXPECT_TRUE(d->open_subdirectory("to_dir", sub));
  EXPECT_EQ(sub, nullptr);
}

TEST(PosixFileSystem, ReadReusesTheBufferForShorterAndLongerFiles) {
  temp_dir dir;
  const std::string big(300000, 'x');
  write_file(dir / "big", big);
  write_file(dir / "small", "ab");
  const std::unique_ptr<directory> d = open(dir);
  byte_buffer buffer;
  ASSERT_FALSE(d->read_file("big", buffer));
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), big);
  ASSERT_FALSE(d->read_file("small", buffer));
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "ab");
  EXPECT_EQ(d->read_file("none", buffer), std::errc::no_such_file_or_directory);
}

TEST(PosixFileSystem, ReadsFilesWhoseSizeSaysNothing) {
  // Files under /proc claim a size of 0 and still have content.
  std::unique_ptr<directory> proc;
  ASSERT_FALSE(real_file_system().open_directory("/proc/self", proc));
  byte_buffer buffer;
  ASSERT_FALSE(proc->read_file("status", buffer));
  EXPECT_GT(buffer.size(), 100u);
}

TEST(PosixFileSystem, WriteInPlaceKeepsTheFileItselfAndWritesThroughLinks) {
  temp_dir dir;
  write_file(dir / "f.txt", "a\nb");
  ASSERT_EQ(::link((dir / "f.txt").c_str(), (dir / "hard.txt").c_str()), 0);
  ASSERT_EQ(::symlink("f.txt", (dir / "soft.txt").c_str()), 0);
  ASSERT_EQ(::chmod((dir / "f.txt").c_str(), 0640), 0);
  const ino_t inode = status_of(dir / "f.txt").st_ino;

  const std::unique_ptr<directory> d = open(dir);
  ASSERT_FALSE(d->write_in_place("soft.txt", as_bytes("a\r\nb")));
  EXPECT_EQ(read_file(dir / "f.txt"), "a\r\nb");
  EXPECT_EQ(read_file(dir / "hard.txt"), "a\r\nb");
  EXPECT_EQ(status_of(dir / "f.txt").st_ino, inode);
  EXPECT_EQ(status_of(dir / "f.txt").st_mode & 07777, 0640u);
  EXPECT_TRUE(S_ISLNK(status_of(dir / "soft.txt").st_mode));
  EXPECT_EQ(d->write_in_place("gone.txt", as_bytes("x")), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(::access((dir / "gone.txt").c_str(), F_OK) == 0) << "a vanished file was recreated";
}

TEST(PosixFileSystem, WriteInPlaceBeyondTheFileSizeLimitChangesNoByte) {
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
    const std::error_code ec = open(dir)->write_in_place("f.txt", as_bytes(converted));
    ::_exit(ec == std::errc::file_too_large ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "write did not fail with EFBIG";
  EXPECT_EQ(read_file(dir / "f.txt"), original);
}

TEST(PosixFileSystem, BackupCopiesContentModeAndTimesAndReplacesWhatIsThere) {
  temp_dir dir;
  write_file(dir / "f.txt", "old\n");
  ASSERT_EQ(::chmod((dir / "f.txt").c_str(), 0604), 0);
  set_times(dir / "f.txt", {1000000000, 123456789}, {1100000000, 987654321});
  write_file(dir / "victim", "must stay");
  ASSERT_EQ(::symlink("victim", (dir / "f.txt.bak").c_str()), 0);

  ASSERT_FALSE(open(dir)->write_backup("f.txt", "f.txt.bak", as_bytes("old\n")));
  const struct stat backup = status_of(dir / "f.txt.bak");
  EXPECT_TRUE(S_ISREG(backup.st_mode)) << "the link at the backup path was written through";
  EXPECT_EQ(read_file(dir / "f.txt.bak"), "old\n");
  EXPECT_EQ(read_file(dir / "victim"), "must stay");
  EXPECT_EQ(backup.st_mode & 07777, 0604u);
  EXPECT_EQ(backup.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(backup.st_atim.tv_nsec, 123456789);
  EXPECT_EQ(backup.st_mtim.tv_sec, 1100000000);
  EXPECT_EQ(backup.st_mtim.tv_nsec, 987654321);
}

TEST(PosixFileSystem, BackupOntoADirectoryFailsAndLeavesNoTemporaryFile) {
  temp_dir dir;
  write_file(dir / "f.txt", "a\n");
  ASSERT_EQ(::mkdir((dir / "f.txt.bak").c_str(), 0755), 0);
  const std::unique_ptr<directory> d = open(dir);
  EXPECT_EQ(d->write_backup("f.txt", "f.txt.bak", as_bytes("a\n")), std::errc::is_a_directory);
  std::vector<dir_entry> entries;
  ASSERT_FALSE(d->list(entries));
  EXPECT_EQ(entries.size(), 2u);
}

}  // namespace
}  // namespace platform
