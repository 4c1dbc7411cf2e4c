// SPDX-License-Identifier: MIT
#pragma once

#include <sys/stat.h>
#include <string>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace test_support {

// A fresh directory for one test, removed with everything in it afterwards.
class temp_dir {
 public:
  temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  ~temp_dir();

  const std::string& path() const { return m_path; }
  std::string operator/(const std::string& relative) const { return m_path + "/" + relative; }

 private:
  std::string m_path;
};

void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
// Creates each directory of a relative path below `root`, like mkdir -p.
void make_directories(const std::string& root, const std::string& relative);
// The status of `path`, links not followed; fails the test when there is none.
struct stat status_of(const std::string& path);

#ifdef _WIN32
// What `path` leads to, links followed: identity, attributes, times.
BY_HANDLE_FILE_INFORMATION file_information(const std::string& path);
// A file time as one count of 100 ns since 1601, and back.
unsigned long long as_ticks(FILETIME t);
FILETIME as_filetime(unsigned long long ticks);
// Sets the last-write time of `path` and, unless it is 0, its last-access
// time.
void set_file_times(const std::string& path, unsigned long long write,
                    unsigned long long access = 0);

// The absolute "\\?\" form of `path` (UTF-8, either slash), which the
// system takes with no length limit.
std::wstring long_path(const std::string& path);

// Makes `link` a directory symbolic link to `target`; false when the
// system makes none. Under Wine, whose CreateSymbolicLinkW reports success
// and makes nothing, the link is the host's own symbolic link, which Wine
// shows as a reparse point.
bool make_directory_symlink(const std::string& link, const std::string& target);
// The same for a file symbolic link.
bool make_file_symlink(const std::string& link, const std::string& target);
// Makes `link` a directory junction to `target`; false when the system
// makes none.
bool make_junction(const std::string& link, const std::string& target);
// True under Wine.
bool is_wine();
// Whether the read-only attribute stops a write here: Wine keeps it as the
// host's write bits, which do not stop root.
bool read_only_is_enforced();
// Takes away (or gives back) the right to list the directory `path`, and
// tells whether this process now can (or cannot) list it. Done through the
// host's permission bits under Wine, which do not stop root; elsewhere
// nothing is done and the answer is false.
bool set_listing_allowed(const std::string& path, bool allowed);
// Under Wine: makes `path` a FIFO of the host, a pipe that no Windows
// program made, held open by a program of the host that writes `content`
// into it, then closes it. The content must be longer than a pipe holds
// (64 KiB), so that the writer ends only once a reader has come; the
// files `path` + ".in" and ".sh" carry it. False elsewhere, or when the
// host made no FIFO.
bool make_host_fifo(const std::string& path, const std::string& content);
#endif

}  // namespace test_support
