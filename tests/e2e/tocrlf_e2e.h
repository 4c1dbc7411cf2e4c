// SPDX-License-Identifier: MIT
#pragma once

// What the end-to-end cases of both systems share: a fixture that runs the
// built program on a fresh tree, the program's output in the form this
// system gives it (line ends, path separators, the system's own error
// texts), and the few file operations each system does its own way.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

#ifdef _WIN32
#include "platform/win32_handle.h"
#endif

namespace e2e {

using test_support::child_options;
using test_support::child_result;
using test_support::read_file;
using test_support::write_file;

// Runs the built program on a tree of its own, removed afterwards.
class Tocrlf : public testing::Test {
 protected:
  // The run starts in the tree's top directory unless `options` says
  // otherwise.
  child_result run(const std::vector<std::string>& args, child_options options = {});
  // Where `relative` (either slash on Windows) lies in the tree.
  std::string at(const std::string& relative) const;
  // Writes `content` to `relative`, making the directories on its way.
  void put(const std::string& relative, const std::string& content);

  test_support::temp_dir m_dir;
};

// A run's exit status and what it wrote, to compare in one go.
struct outcome {
  int status = 0;
  std::string out;
  std::string err;
  friend bool operator==(const outcome&, const outcome&) = default;
};
outcome outcome_of(const child_result& r);
void PrintTo(const outcome& o, std::ostream* os);

// Output written once here with LF line ends and '/' between the parts of
// a path, as this system gives it: on Windows with CR LF and '\'.
std::string native(std::string_view text);
// Only the line ends made native, for text whose '/' parts no path.
std::string native_lines(std::string_view text);
// The lines of `out` without their ends, each of which must be this
// system's line end.
std::vector<std::string> lines_of(const std::string& out);
// The lines of `out` but its last, the summary, sorted: the order of a
// listing is the file system's.
std::vector<std::string> sorted_file_lines(const std::string& out);

// The failures the shared cases meet, which the program tells with the
// system's own text.
enum class failure { file_not_found, path_not_found, access_denied };
std::string text_of(failure f);
// What a closed pipe on standard output gives as its reason: on Windows
// one of two, depending on when the reader went.
std::vector<std::string> closed_pipe_texts();
// A report as the program writes it on standard error: "tocrlf: ", `what`
// (written with '/') in native form, " : " and the system's `reason`.
std::string report(std::string_view what, const std::string& reason);

bool exists(const std::string& path);

// A last-write time, as precise as the system keeps it.
struct file_time {
#ifdef _WIN32
  unsigned long long ticks = 0;  // of 100 ns, since 1601
#else
  long long seconds = 0;
  long nanoseconds = 0;
#endif
  friend bool operator==(const file_time&, const file_time&) = default;
};
void PrintTo(const file_time& t, std::ostream* os);
// A time long past, with a part below the microsecond that a copy must
// keep.
extern const file_time k_old_time;
// Sets the last-write time of `path`, and on POSIX its last-access time.
void set_write_time(const std::string& path, file_time t);
file_time write_time(const std::string& path);

// What a rewrite in place keeps: the file's identity, and on POSIX its
// mode too.
struct file_identity {
  unsigned long long volume = 0;
  unsigned long long index = 0;
#ifndef _WIN32
  unsigned mode = 0;
#endif
  friend bool operator==(const file_identity&, const file_identity&) = default;
};
void PrintTo(const file_identity& id, std::ostream* os);
file_identity identity_of(const std::string& path);

// Makes `link` a second name of the file `target`.
bool make_hard_link(const std::string& link, const std::string& target);
// Makes `link` a symbolic link to the file `target`, given as an absolute
// path. False where the system made none, which fails the test on POSIX.
bool make_file_link(const std::string& link, const std::string& target);

// Makes `path` read-only: mode 0444 on POSIX, the read-only attribute on
// Windows. is_read_only tells whether a file is so.
bool make_read_only(const std::string& path);
bool is_read_only(const std::string& path);

// Takes away (or gives back) the right to list the directory `path`.
// False where that cannot be done here: on Windows only Wine run
// unprivileged can; on POSIX it fails the test.
bool allow_listing(const std::string& path, bool allowed);

// Keeps the program from reading `path` while it lives: on POSIX its
// permissions are taken away, which stops the unprivileged child; on
// Windows it is held open with no sharing.
class unreadable_file {
 public:
  explicit unreadable_file(const std::string& path);
  bool is_made() const;
  // The system's reason when the program fails to read it.
  static std::string reason();

 private:
#ifdef _WIN32
  platform::unique_handle m_held;
#else
  bool m_made;
#endif
};

// `text` decoded from UTF-16 (its mark telling the byte order) to UTF-8 by
// the system, or nothing when it is no valid UTF-16.
std::optional<std::string> utf8_from_utf16(const std::string& text);

}  // namespace e2e
