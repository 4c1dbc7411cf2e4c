// SPDX-License-Identifier: MIT
// A full disk where the file system reserves no room (ext2 has no
// fallocate): the rewrite must fail before a byte of the file is lost. As
// root, on a small ext2 image mounted on a loop device, filled until a few
// hundred KB are free, a file whose conversion needs far more than that.
// Labelled "kills", with the other runs that stop part way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::child_options;
using test_support::child_result;
using test_support::read_file;
using test_support::temp_dir;

constexpr off_t k_image_size = off_t{20} << 20;
constexpr unsigned long long k_room_left = 300 << 10;

// Runs a command of the system quietly; true when it ended with status 0.
bool run_command(const std::vector<std::string>& words) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

unsigned long long room_left(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  return static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
}

// Lines of about 10 bytes, LF, to some 4.4 MB: the conversion adds some
// 440 KB.
std::string short_lf_lines() {
  std::string text;
  for (unsigned i = 0; text.size() < 4400000; ++i)
    text += "line " + std::to_string(i % 10000) + '\n';
  return text;
}

std::string to_crlf(const std::string& lf) {
  std::string out;
  out.reserve(lf.size() * 2);
  for (const char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// A fresh ext2 image mounted on a folder of its own, unmounted at the end.
// `mounted()` is false, with the reason in `why_not()`, where that cannot
// be done here.
class ext2_mount {
 public:
  ext2_mount() {
    if (!test_support::is_root()) {
      m_why_not = "mounting a file system needs root";
      return;
    }
    const std::string image = m_dir / "ext2.img";
    const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT, 0600);
    const bool sized = fd >= 0 && ::ftruncate(fd, k_image_size) == 0;
    if (fd >= 0) ::close(fd);
    std::filesystem::create_directory(point());
    // The child looks above its root for a repository.
    ::chmod(m_dir.path().c_str(), 0755);
    // No blocks reserved for root: what is free is free to the child.
    if (!sized || !run_command({"mkfs.ext2", "-q", "-F", "-m", "0", image})) {
      m_why_not = "mkfs.ext2 made no image (e2fsprogs missing?)";
      return;
    }
    if (!run_command({"mount", "-o", "loop", image, point()})) {
      m_why_not = "mounting a loop device is refused here";
      return;
    }
    m_mounted = true;
  }
  ~ext2_mount() {
    if (m_mounted && !run_command({"umount", point()})) run_command({"umount", "-l", point()});
  }
  ext2_mount(const ext2_mount&) = delete;
  ext2_mount& operator=(const ext2_mount&) = delete;

  bool mounted() const { return m_mounted; }
  const std::string& why_not() const { return m_why_not; }
  std::string point() const { return m_dir / "mnt"; }

 private:
  temp_dir m_dir;
  bool m_mounted = false;
  std::string m_why_not;
};

// Whether the file system at `folder` reserves room on request.
bool takes_fallocate(const std::string& folder) {
  const std::string probe = folder + "/probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT, 0600);
  const bool taken = fd >= 0 && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 4096) == 0;
  if (fd >= 0) ::close(fd);
  ::unlink(probe.c_str());
  return taken;
}

// Fills the file system of `folder` with the file `path` until about
// `left` bytes are free.
void fill_until(const std::string& folder, const std::string& path, unsigned long long left) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0) << path;
  const std::string block(64 << 10, 'x');
  for (unsigned long long room; (room = room_left(folder)) > left + 4096;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<unsigned long long>(block.size(), room - left));
    if (::write(fd, block.data(), n) <= 0) break;
    ::fsync(fd);
  }
  ::close(fd);
}

// Nothing in the folder but the file and the filler (and the backup of the
// file, if complete, and ext2's own lost+found).
void expect_nothing_else(const std::string& folder, const std::string& original) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name == "lf.txt" || name == "filler" || name == "lost+found") continue;
    if (name == "lf.txt.bak") {
      EXPECT_EQ(read_file(entry.path().string()), original) << "a backup that is not the original";
      continue;
    }
    ADD_FAILURE() << "left in the tree: " << name;
  }
}

TEST(FullDisk, WithoutReservationsTheFileKeepsItsBytesThenConvertsOnceThereIsRoom) {
  const std::string original = short_lf_lines();
  for (const bool backup : {false, true}) {
    SCOPED_TRACE(backup ? "with --backup" : "without backups");
    const ext2_mount disk;
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    const std::string folder = disk.point();
    if (takes_fallocate(folder)) GTEST_SKIP() << "this ext2 reserves room: nothing to show here";
    const std::string file = folder + "/lf.txt";
    test_support::write_file(file, original);
    fill_until(folder, folder + "/filler", k_room_left);
    ASSERT_LT(room_left(folder), to_crlf(original).size() - original.size());
    test_support::give_to_child(folder);
    const temp_dir records;
    test_support::give_to_child(records.path());
    child_options options;
    options.working_directory = folder;
    options.environment = {"XDG_STATE_HOME=" + records.path(), "HOME=" + records.path()};
    std::vector<std::string> args = {"--jobs=1"};
    if (backup) args.push_back("--backup");

    const child_result full = test_support::run_tocrlf(args, options);
    EXPECT_EQ(full.exit_status, 1) << full.out << full.err;
    EXPECT_NE(full.err.find(std::string("lf.txt")), std::string::npos) << full.err;
    EXPECT_NE(full.err.find(std::strerror(ENOSPC)), std::string::npos) << full.err;
    const std::string kept = read_file(file);
    EXPECT_EQ(kept.size(), original.size());
    EXPECT_TRUE(kept == original) << "the file is not its original";
    expect_nothing_else(folder, original);

    ASSERT_EQ(::unlink((folder + "/filler").c_str()), 0);
    const child_result roomy = test_support::run_tocrlf(args, options);
    EXPECT_EQ(roomy.exit_status, 0) << roomy.err;
    EXPECT_TRUE(read_file(file) == to_crlf(original)) << "the file is not its conversion";
    if (backup) {
      EXPECT_TRUE(read_file(file + ".bak") == original) << "the backup is not the original";
    }
    expect_nothing_else(folder, original);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(records.path())) {
      EXPECT_TRUE(entry.is_directory()) << "left in the records' place: " << entry.path();
    }
  }
}

}  // namespace
