// SPDX-License-Identifier: MIT
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "platform/file_system.h"
#include "platform/win32_error.h"
#include "tests/support/file_system_calls.h"
#include "tests/support/temp_dir.h"

namespace platform {
namespace {

using test_support::as_ticks;
using test_support::back_up;
using test_support::file_information;
using test_support::long_path;
using test_support::make_directories;
using test_support::read_all;
using test_support::read_file;
using test_support::rewrite;
using test_support::temp_dir;
using test_support::write_file;

std::unique_ptr<directory> open(const std::string& path) {
  std::unique_ptr<directory> d;
  EXPECT_FALSE(real_file_system().open_directory(path, d)) << path;
  return d;
}

std::vector<dir_entry> sorted_listing(directory& d) {
  std::vector<dir_entry> entries = {{"stale", true}};
  EXPECT_FALSE(d.list(entries));
  std::sort(entries.begin(), entries.end(),
            [](const dir_entry& a, const dir_entry& b) { return a.name < b.name; });
  return entries;
}

std::vector<std::string> names_of(const std::vector<dir_entry>& entries) {
  std::vector<std::string> names;
  for (const dir_entry& e : entries) names.push_back(e.name);
  return names;
}

void set_read_only(const std::string& path) {
  ASSERT_TRUE(::SetFileAttributesW(long_path(path).c_str(), FILE_ATTRIBUTE_READONLY)) << path;
}

bool is_read_only(const std::string& path) {
  return ::GetFileAttributesW(long_path(path).c_str()) & FILE_ATTRIBUTE_READONLY;
}

TEST(Win32FileSystem, ListsADrivesRootWithoutDots) {
  for (const dir_entry& e : sorted_listing(*open("C:\\"))) {
    EXPECT_NE(e.name, ".");
    EXPECT_NE(e.name, "..");
  }
}

TEST(Win32FileSystem, NamesThatPlainPathsRewriteAreTakenAsTheyAre) {
  // A plain path drops a final dot or space and takes "nul.txt" or "con"
  // for a device; the walk must reach the files themselves.
  temp_dir dir;
  const std::vector<std::string> names = {"con", "dot.", "nul.txt", "space "};
  for (const std::string& name : names) {
    const HANDLE h = ::CreateFileW(long_path(dir / name).c_str(), GENERIC_WRITE, 0, nullptr,
                                   CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    if (h != INVALID_HANDLE_VALUE) ::WriteFile(h, "a\n", 2, &written, nullptr);
    ::CloseHandle(h);
  }
  const std::unique_ptr<directory> d = open(dir.path());
  const std::vector<std::string> made = names_of(sorted_listing(*d));
  if (made != names)
    GTEST_SKIP() << "the system keeps no such names even in the \\\\?\\ form; it made "
                 << testing::PrintToString(made);
  std::string content;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    file_kind kind;
    ASSERT_FALSE(d->status(name, kind));
    EXPECT_EQ(kind, file_kind::regular);
    ASSERT_FALSE(read_all(*d, name, content));
    EXPECT_EQ(content, "a\n");
    ASSERT_FALSE(rewrite(*d, name, "a\r\n"));
    EXPECT_EQ(read_file(dir / name), "a\r\n");
  }
}

TEST(Win32FileSystem, AFileIsNoRootToOpen) {
  temp_dir dir;
  write_file(dir / "f.txt", "");
  std::unique_ptr<directory> root;
  EXPECT_EQ(real_file_system().open_directory(dir / "f.txt", root), std::errc::not_a_directory);
  EXPECT_EQ(root, nullptr);
}

enum class link_kind { symlink, junction };

void PrintTo(link_kind kind, std::ostream* os) {
  *os << (kind == link_kind::symlink ? "symlink" : "junction");
}

// A directory "target" holding "in.txt", and "link" leading to it.
class Win32Link : public testing::TestWithParam<link_kind> {
 protected:
  void SetUp() override {
    make_directories(m_dir.path(), "target");
    write_file(m_dir / "target/in.txt", "");
    const bool made = GetParam() == link_kind::symlink
                          ? test_support::make_directory_symlink(m_dir / "link", m_dir / "target")
                          : test_support::make_junction(m_dir / "link", m_dir / "target");
    if (!made) GTEST_SKIP() << "the system made no link of this kind (Wine makes no junction)";
  }

  temp_dir m_dir;
};

TEST_P(Win32Link, IsListedAsNoDirectoryAndFollowedByStatus) {
  const std::unique_ptr<directory> d = open(m_dir.path());
  const std::vector<dir_entry> entries = sorted_listing(*d);
  ASSERT_EQ(names_of(entries), (std::vector<std::string>{"link", "target"}));
  EXPECT_FALSE(entries[0].is_directory);
  EXPECT_TRUE(entries[1].is_directory);
  file_kind kind;
  ASSERT_FALSE(d->status("link", kind));
  EXPECT_EQ(kind, file_kind::directory);
  ASSERT_FALSE(real_file_system().status(m_dir / "link", kind));
  EXPECT_EQ(kind, file_kind::directory);
  // The root of a run may be a link: it is followed.
  EXPECT_EQ(names_of(sorted_listing(*open(m_dir / "link"))), std::vector<std::string>{"in.txt"});
}

TEST_P(Win32Link, IsNoSubdirectoryWhenNamed) {
  const std::unique_ptr<directory> d = open(m_dir.path());
  bool is_directory = true;
  ASSERT_FALSE(d->is_subdirectory("link", is_directory));
  EXPECT_FALSE(is_directory);
  ASSERT_FALSE(d->is_subdirectory("TARGET", is_directory));
  EXPECT_TRUE(is_directory);
  ASSERT_FALSE(open(m_dir / "target")->is_subdirectory("in.txt", is_directory));
  EXPECT_FALSE(is_directory);
  // A wildcard names no entry, whatever it would match.
  EXPECT_EQ(d->is_subdirectory("tar*", is_directory), win32_error(ERROR_INVALID_NAME));
  EXPECT_EQ(d->is_subdirectory("gone", is_directory), std::errc::no_such_file_or_directory);
}

TEST_P(Win32Link, IsNeverOpenedAsASubdirectory) {
  // Wine opens a host link as its target even when asked for the link
  // itself, so no open there can refuse it.
  const HANDLE h =
      ::CreateFileW(long_path(m_dir / "link").c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FILE_ATTRIBUTE_TAG_INFO tag{};
  const bool opens_the_link =
      ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
      (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
  ::CloseHandle(h);
  if (!opens_the_link)
    GTEST_SKIP() << "FILE_FLAG_OPEN_REPARSE_POINT opens the link's target here, as under Wine";
  std::unique_ptr<directory> sub;
  EXPECT_EQ(open(m_dir.path())->open_subdirectory("link", sub),
            std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(sub, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Win32Link, testing::Values(link_kind::symlink, link_kind::junction),
                         [](const testing::TestParamInfo<link_kind>& info) {
                           return info.param == link_kind::symlink ? "Symlink" : "Junction";
                         });

// Wine's handle for a FIFO of its host is a pipe that PeekNamedPipe
// refuses: a list there is read with reads that wait.
TEST(Win32FileSystem, AListFromAPipeThatCannotBeLookedIntoIsReadToItsEnd) {
  temp_dir dir;
  std::string content;
  for (int i = 0; content.size() <= 200000; ++i) content += "name" + std::to_string(i) + "\r\n";
  if (!test_support::make_host_fifo(dir / "list", content))
    GTEST_SKIP() << "no FIFO of a host here (only under Wine)";
  std::unique_ptr<file_reader> list;
  ASSERT_FALSE(real_file_system().open_file(dir / "list", list));
  std::string got;
  std::uint8_t buffer[4096];
  for (std::size_t n = 1; n != 0;) {
    const std::error_code ec = list->read(buffer, n);
    ASSERT_FALSE(ec) << ec.message();
    got.append(buffer, buffer + n);
  }
  EXPECT_EQ(got, content);
}

TEST(Win32FileSystem, ErrorsAreToldAsText) {
  temp_dir dir;
  std::string content;
  const std::error_code ec = read_all(*open(dir.path()), "none", content);
  ASSERT_TRUE(ec);
  const std::string text = ec.message();
  EXPECT_FALSE(text.empty());
  EXPECT_FALSE(std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      << text;
  EXPECT_FALSE(text.starts_with("erreur Windows")) << "the system had no text: " << text;
  // The text goes inside a report line: no line break of its own.
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
  EXPECT_TRUE(win32_error(ERROR_ACCESS_DENIED) == std::errc::permission_denied);
  EXPECT_TRUE(win32_error(ERROR_NO_DATA) == std::errc::broken_pipe);
}

TEST(Win32FileSystem, RewriteKeepsTheCreationTime) {
  temp_dir dir;
  // Whether a plain write keeps the creation time here: Wine on Linux
  // reports the time of the last status change instead.
  write_file(dir / "probe", "a");
  const unsigned long long probe_created = as_ticks(file_information(dir / "probe").ftCreationTime);
  ::Sleep(20);
  const HANDLE h = ::CreateFileW(long_path(dir / "probe").c_str(), GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(h, "b", 1, &written, nullptr));
  ::CloseHandle(h);
  if (as_ticks(file_information(dir / "probe").ftCreationTime) != probe_created)
    GTEST_SKIP() << "this system changes a file's creation time on any write";

  write_file(dir / "f.txt", "a\nb");
  const unsigned long long created = as_ticks(file_information(dir / "f.txt").ftCreationTime);
  // Let a rewrite that made a new file show a different creation time.
  ::Sleep(20);
  ASSERT_FALSE(rewrite(*open(dir.path()), "f.txt", "a\r\nb"));
  EXPECT_EQ(as_ticks(file_information(dir / "f.txt").ftCreationTime), created);
}

TEST(Win32FileSystem, RewriteRefusesAReadOnlyFile) {
  if (!test_support::read_only_is_enforced())
    GTEST_SKIP() << "the read-only attribute stops no write here (Wine run as root)";
  temp_dir dir;
  write_file(dir / "ro.txt", "a\n");
  set_read_only(dir / "ro.txt");
  EXPECT_EQ(rewrite(*open(dir.path()), "ro.txt", "a\r\n"), std::errc::permission_denied);
  EXPECT_EQ(read_file(dir / "ro.txt"), "a\n");
  EXPECT_TRUE(is_read_only(dir / "ro.txt"));
}

TEST(Win32FileSystem, BackupCopiesTheAttributeAndTimesOverAReadOnlyBackup) {
  temp_dir dir;
  // 2005 and 2010, in 100 ns units since 1601, with a fraction of a second.
  constexpr unsigned long long k_access = 127490000001234567ULL;
  constexpr unsigned long long k_write = 129090000007654321ULL;
  write_file(dir / "f.txt", "old\n");
  test_support::set_file_times(dir / "f.txt", k_write, k_access);
  set_read_only(dir / "f.txt");
  // A read-only backup from an earlier run, with a second name that must
  // keep the old content: the backup is replaced, not written through.
  write_file(dir / "f.txt.bak", "older backup");
  ASSERT_TRUE(::CreateHardLinkW(long_path(dir / "other").c_str(),
                                long_path(dir / "f.txt.bak").c_str(), nullptr));
  set_read_only(dir / "f.txt.bak");

  const std::unique_ptr<directory> d = open(dir.path());
  ASSERT_FALSE(back_up(*d, "f.txt", "f.txt.bak"));
  // Times first: reading the content may move the access time.
  const BY_HANDLE_FILE_INFORMATION backup = file_information(dir / "f.txt.bak");
  EXPECT_EQ(as_ticks(backup.ftLastAccessTime), k_access);
  EXPECT_EQ(as_ticks(backup.ftLastWriteTime), k_write);
  EXPECT_TRUE(backup.dwFileAttributes & FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(backup.nNumberOfLinks, 1u);
  EXPECT_EQ(read_file(dir / "f.txt.bak"), "old\n");
  EXPECT_EQ(read_file(dir / "other"), "older backup");
}

// Sets the creation time of `path`; false where the system keeps another.
bool set_creation_time(const std::string& path, unsigned long long ticks) {
  const HANDLE h = ::CreateFileW(long_path(path).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  const FILETIME t = test_support::as_filetime(ticks);
  const bool set = h != INVALID_HANDLE_VALUE && ::SetFileTime(h, &t, nullptr, nullptr);
  if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  return set && as_ticks(file_information(path).ftCreationTime) == ticks;
}

// The hidden, system and archive attributes go with the file, and so does
// its creation time, where the system keeps the one it is given.
TEST(Win32FileSystem, BackupKeepsTheAttributesThatGoWithTheFileAndItsCreationTime) {
  temp_dir dir;
  write_file(dir / "f.txt", "old\n");
  constexpr DWORD k_kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
  ASSERT_TRUE(::SetFileAttributesW(long_path(dir / "f.txt").c_str(), k_kept));
  // 2004, in 100 ns units since 1601.
  constexpr unsigned long long k_created = 127200000001234567ULL;
  const bool keeps_creation_time = set_creation_time(dir / "f.txt", k_created);
  ASSERT_FALSE(back_up(*open(dir.path()), "f.txt", "f.txt.bak"));
  const BY_HANDLE_FILE_INFORMATION backup = file_information(dir / "f.txt.bak");
  EXPECT_EQ(backup.dwFileAttributes & k_kept,
            file_information(dir / "f.txt").dwFileAttributes & k_kept);
  EXPECT_EQ(backup.dwFileAttributes & k_kept, k_kept) << "the system kept not all of them";
  if (keeps_creation_time) {
    EXPECT_EQ(as_ticks(backup.ftCreationTime), k_created);
  }
  EXPECT_EQ(read_file(dir / "f.txt.bak"), "old\n");
}

// A stream such as the mark of a file from the Internet (Zone.Identifier),
// which tells programs to warn before they open it, goes with the backup.
TEST(Win32FileSystem, BackupKeepsAlternateDataStreams) {
  if (test_support::is_wine())
    GTEST_SKIP() << "Wine keeps no alternate data streams: it lists none of a file, and makes a "
                    "file of the stream's name";
  temp_dir dir;
  const std::string zone = "[ZoneTransfer]\r\nZoneId=3\r\n";
  write_file(dir / "f.txt", "old\n");
  write_file(dir / "f.txt:Zone.Identifier", zone);
  write_file(dir / "f.txt:empty", "");
  const std::unique_ptr<directory> d = open(dir.path());
  ASSERT_FALSE(back_up(*d, "f.txt", "f.txt.bak"));
  EXPECT_EQ(read_file(dir / "f.txt.bak"), "old\n");
  EXPECT_EQ(read_file(dir / "f.txt.bak:Zone.Identifier"), zone);
  EXPECT_NE(::GetFileAttributesW(long_path(dir / "f.txt.bak:empty").c_str()),
            INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(names_of(sorted_listing(*d)), (std::vector<std::string>{"f.txt", "f.txt.bak"}));
}

// A run killed after it made its copy read-only leaves it so: removed all
// the same.
TEST(Win32FileSystem, ALeftCopyMadeReadOnlyIsRemoved) {
  temp_dir dir;
  write_file(dir / ".tocrlf-7-1.tmp", "left");
  set_read_only(dir / ".tocrlf-7-1.tmp");
  const std::unique_ptr<directory> d = open(dir.path());
  const std::error_code ec = d->remove_left_copy(".tocrlf-7-1.tmp");
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(names_of(sorted_listing(*d)), std::vector<std::string>{});
}

TEST(Win32FileSystem, PathsLongerThanTheOldLimitWork) {
  temp_dir dir;
  std::string relative;
  for (char c = 'a'; c < 'f'; ++c) relative += std::string(70, c) + "\\";
  relative.pop_back();
  make_directories(dir.path(), relative);
  const std::string deep = dir.path() + "\\" + relative;
  ASSERT_GT(deep.size() + sizeof("\\f.txt"), 300u);
  write_file(deep + "\\f.txt", "a\n");

  file_kind kind;
  ASSERT_FALSE(real_file_system().status(deep + "\\f.txt", kind));
  EXPECT_EQ(kind, file_kind::regular);
  const std::unique_ptr<directory> d = open(deep);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(names_of(sorted_listing(*d)), std::vector<std::string>{"f.txt"});
  std::string content;
  ASSERT_FALSE(read_all(*d, "f.txt", content));
  EXPECT_EQ(content, "a\n");
  ASSERT_FALSE(back_up(*d, "f.txt", "f.txt.bak"));
  ASSERT_FALSE(rewrite(*d, "f.txt", "a\r\n"));
  EXPECT_EQ(read_file(deep + "\\f.txt"), "a\r\n");
  EXPECT_EQ(read_file(deep + "\\f.txt.bak"), "a\n");
}

// A tree whose root is "base/root", with file symbolic links into it and
// out of it, and the root given in other forms. The content of each file
// is its own name.
class Win32FileLinks : public testing::Test {
 protected:
  void SetUp() override {
    make_directories(m_dir.path(), "base/root/sub");
    make_directories(m_dir.path(), "base/sibling");
    for (const char* file :
         {"base/outside.txt", "base/sibling/s.txt", "base/root/f.txt", "base/root/sub/inner.txt"})
      write_file(at(file), file);
    const std::pair<const char*, const char*> links[] = {
        {"base/root/down.txt", "base/root/sub/inner.txt"},
        {"base/root/sub/up.txt", "base/root/f.txt"},
        {"base/root/out.txt", "base/outside.txt"},
        {"base/root/sibling.txt", "base/sibling/s.txt"},
    };
    for (const auto& [link, target] : links)
      if (!test_support::make_file_symlink(at(link), at(target)))
        GTEST_SKIP() << "the system made no file symbolic link";
    m_has_root_link = test_support::make_directory_symlink(at("base/root_link"), at("base/root"));
  }

  std::string at(const std::string& relative) const { return m_dir / relative; }

  temp_dir m_dir;
  bool m_has_root_link = false;
};

TEST_F(Win32FileLinks, JudgesLinksAgainstTheTreeTheRootLeadsTo) {
  struct row {
    std::string root;
    std::string directory;  // the link's, below the root, or empty
    std::string name;
    std::string content;  // what the link leads to, or empty when it leads out
  };
  // The root as it is given is in the contract's own cases.
  std::vector<row> rows = {
      {"BASE/Root", "", "down.txt", "base/root/sub/inner.txt"},
      {"base/sibling/../root", "", "down.txt", "base/root/sub/inner.txt"},
      {"base/root/sub", "", "up.txt", ""},
  };
  if (m_has_root_link) {
    rows.push_back({"base/root_link", "", "down.txt", "base/root/sub/inner.txt"});
    rows.push_back({"base/root_link", "", "out.txt", ""});
  }
  for (const row& r : rows) {
    SCOPED_TRACE(r.root + " " + r.directory + " " + r.name);
    std::unique_ptr<directory> d = open(at(r.root));
    ASSERT_NE(d, nullptr);
    if (!r.directory.empty()) {
      std::unique_ptr<directory> sub;
      ASSERT_FALSE(d->open_subdirectory(r.directory, sub));
      d = std::move(sub);
    }
    const std::string link =
        at(r.root + "/" + (r.directory.empty() ? "" : r.directory + "/") + r.name);
    const std::string before = read_file(link);
    const bool shown_as_link =
        ::GetFileAttributesW(long_path(link).c_str()) & FILE_ATTRIBUTE_REPARSE_POINT;
    std::vector<dir_entry> entries;
    ASSERT_FALSE(d->list(entries));
    file_kind kind = file_kind::other;
    const std::error_code status = d->status(r.name, kind);
    std::string content;
    const std::error_code read = read_all(*d, r.name, content);
    const std::error_code backup = back_up(*d, r.name, r.name + ".bak");
    const std::error_code write = rewrite(*d, r.name, before + "\r\n");
    const bool has_backup =
        ::GetFileAttributesW(long_path(link + ".bak").c_str()) != INVALID_FILE_ATTRIBUTES;
    ::DeleteFileW(long_path(link + ".bak").c_str());
    if (r.content.empty()) {
      // Wine shows a host link to a file as the file itself: its status is
      // then the listing's, and the read is what turns it away.
      if (shown_as_link)
        EXPECT_EQ(status, platform::file_error::outside_tree) << status.message();
      else
        EXPECT_FALSE(status) << status.message();
      EXPECT_EQ(read, platform::file_error::outside_tree) << read.message();
      EXPECT_TRUE(content.empty());
      EXPECT_EQ(backup, platform::file_error::outside_tree) << backup.message();
      EXPECT_FALSE(has_backup);
      EXPECT_EQ(write, platform::file_error::outside_tree) << write.message();
      EXPECT_EQ(read_file(link), before);
    } else {
      EXPECT_FALSE(status) << status.message();
      EXPECT_EQ(kind, file_kind::regular);
      EXPECT_FALSE(read) << read.message();
      EXPECT_EQ(content, r.content);
      EXPECT_FALSE(backup) << backup.message();
      EXPECT_TRUE(has_backup);
      EXPECT_FALSE(write) << write.message();
      EXPECT_EQ(read_file(at(r.content)), r.content + "\r\n");
      write_file(at(r.content), r.content);
    }
  }
}

// Fault F's seam side, for the ways of holding a file that only this
// system has: every one that keeps the file from being written now makes
// a rewrite meet it as in use, and nothing is written.
TEST(Win32FileSystem, RewriteOfAFileHeldInAWayThatDeniesWritingIsInUse) {
  struct hold {
    const char* what;
    DWORD access;
    DWORD sharing;
  };
  const hold holds[] = {
      {"for writing, sharing everything", GENERIC_WRITE,
       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
      {"for reading, sharing only reading", GENERIC_READ, FILE_SHARE_READ},
      {"for deleting only", DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE},
  };
  temp_dir dir;
  write_file(dir / "f.txt", "a\n");
  const std::unique_ptr<directory> d = open(dir.path());
  for (const hold& h : holds) {
    SCOPED_TRACE(h.what);
    const HANDLE held = ::CreateFileW(long_path(dir / "f.txt").c_str(), h.access, h.sharing,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::unique_ptr<file_rewriter> rewriter;
    const std::error_code ec = d->open_for_rewrite("f.txt", rewriter);
    ::CloseHandle(held);
    EXPECT_EQ(ec, platform::file_error::in_use) << ec.message();
    EXPECT_EQ(rewriter, nullptr);
    EXPECT_EQ(read_file(dir / "f.txt"), "a\n");
  }
}

}  // namespace
}  // namespace platform
