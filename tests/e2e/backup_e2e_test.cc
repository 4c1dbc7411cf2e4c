// SPDX-License-Identifier: MIT
// The built program and what runs leave beside the files they check: the
// copies that killed runs left under their temporary names, which the next
// run that writes removes, and the access times, which reads leave as they
// were. Cases of both systems.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/tocrlf_e2e.h"
#include "tests/support/temp_dir.h"

#ifdef _WIN32
#include "platform/win32_handle.h"
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace e2e {
namespace {

// Holds the file at `path` as a live run holds the copy it makes for a
// backup: under a lock on POSIX, through a handle that shares no deleting
// on Windows (reading, which the run's does not share, is shared here for
// the test to read it).
class live_copy {
 public:
  explicit live_copy(const std::string& path) {
#ifdef _WIN32
    m_held = platform::unique_handle(::CreateFileW(test_support::long_path(path).c_str(),
                                                   GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                                                   OPEN_EXISTING, 0, nullptr));
    EXPECT_TRUE(m_held.is_open()) << path;
#else
    m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(m_fd, 0) << path;
    EXPECT_EQ(::flock(m_fd, LOCK_EX | LOCK_NB), 0) << path;
#endif
  }
  live_copy(const live_copy&) = delete;
  live_copy& operator=(const live_copy&) = delete;
#ifndef _WIN32
  ~live_copy() { ::close(m_fd); }
#endif

 private:
#ifdef _WIN32
  platform::unique_handle m_held;
#else
  int m_fd = -1;
#endif
};

// Only names of the tool's own form are removed, and only by a run that
// writes; a copy that another run is still making is left to it.
TEST_F(Tocrlf, CopiesThatKilledRunsLeftAreRemovedByTheNextRunThatWrites) {
  put("a.txt", "a\n");
  put(".tocrlf-4242-0.tmp", "left by a killed run");
  put("sub/.tocrlf-4242-1.tmp", "left by a killed run");
  put("sub/.tocrlf-4243-0.tmp", "in the making");
  // Not of that form: a candidate as any other.
  put(".tocrlf-4242-0.tmp.txt", "b\n");
  const live_copy live(at("sub/.tocrlf-4243-0.tmp"));
  const std::vector<std::string> all = {".tocrlf-4242-0.tmp", "sub/.tocrlf-4242-1.tmp",
                                        "sub/.tocrlf-4243-0.tmp", ".tocrlf-4242-0.tmp.txt"};

  struct row {
    std::string option;
    int status;
  };
  for (const row& r : {row{"--dry-run", 0}, row{"--check", 3}}) {
    SCOPED_TRACE(r.option);
    const child_result dry = run({r.option});
    EXPECT_EQ(dry.exit_status, r.status);
    EXPECT_EQ(sorted_file_lines(dry.out),
              (std::vector<std::string>{"would fix: .tocrlf-4242-0.tmp.txt", "would fix: a.txt"}));
    for (const std::string& name : all) EXPECT_TRUE(exists(at(name))) << name;
  }

  const child_result real = run({"--backup"});
  EXPECT_EQ(real.exit_status, 0);
  EXPECT_EQ(real.err, "");
  EXPECT_EQ(sorted_file_lines(real.out),
            (std::vector<std::string>{"fixed: .tocrlf-4242-0.tmp.txt", "fixed: a.txt"}));
  EXPECT_FALSE(exists(at(".tocrlf-4242-0.tmp")));
  EXPECT_FALSE(exists(at("sub/.tocrlf-4242-1.tmp")));
  EXPECT_EQ(read_file(at("sub/.tocrlf-4243-0.tmp")), "in the making");
  EXPECT_EQ(read_file(at(".tocrlf-4242-0.tmp.txt.bak")), "b\n");
}

// A last-access time before the last write, which a read under Linux's
// `relatime` updates.
#ifdef _WIN32
using access_time = unsigned long long;
constexpr access_time k_old_access = 128000000001234567ULL;

void set_old_times(const std::string& path) {
  test_support::set_file_times(path, k_old_time.ticks, k_old_access);
}

access_time access_time_of(const std::string& path) {
  return test_support::as_ticks(test_support::file_information(path).ftLastAccessTime);
}
#else
using access_time = std::pair<long long, long>;
constexpr access_time k_old_access = {900000000, 3};

void set_old_times(const std::string& path) {
  const timespec times[2] = {{k_old_access.first, k_old_access.second},
                             {static_cast<time_t>(k_old_time.seconds), k_old_time.nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

access_time access_time_of(const std::string& path) {
  const struct stat st = test_support::status_of(path);
  return {st.st_atim.tv_sec, st.st_atim.tv_nsec};
}
#endif

// A check reads every file and changes no access time; a backup keeps the
// original's from before the run, which read it first.
TEST_F(Tocrlf, RunsLeaveAccessTimesAndABackupKeepsTheOriginals) {
#ifdef _WIN32
  if (test_support::is_wine())
    GTEST_SKIP() << "Wine reads through its host's calls, which update the access time "
                    "whatever the handle was told";
#endif
  put("clean.txt", "a\r\n");
  put("dirty.txt", "a\n");
  set_old_times(at("clean.txt"));
  set_old_times(at("dirty.txt"));

  EXPECT_EQ(run({"--check"}).exit_status, 3);
  EXPECT_EQ(access_time_of(at("clean.txt")), k_old_access);
  EXPECT_EQ(access_time_of(at("dirty.txt")), k_old_access);

  const child_result r = run({"--backup"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, native("fixed: dirty.txt\nTotal: 1 fichier(s) converti(s).\n"));
  EXPECT_EQ(access_time_of(at("clean.txt")), k_old_access);
  EXPECT_EQ(access_time_of(at("dirty.txt")), k_old_access);
  EXPECT_EQ(access_time_of(at("dirty.txt.bak")), k_old_access);
}

}  // namespace
}  // namespace e2e
