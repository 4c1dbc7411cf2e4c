// SPDX-License-Identifier: MIT
// What every file system behind the seam answers alike: the system's own
// (POSIX on Linux, Win32 on Windows) and the in-memory fake that the tests
// of the walk and the conversion run on. Each case runs on each of them
// through a small adapter that builds a tree, reads a file's bytes and
// acts as another program would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_system.h"
#include "tests/support/fake_file_system.h"
#include "tests/support/file_system_calls.h"
#include "tests/support/temp_dir.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace platform {
namespace {

using test_support::as_bytes;
using test_support::back_up;
using test_support::read_all;
using test_support::rewrite;

// A file system as the contract sees it. Paths are written with slashes,
// relative to the root of the tree under test; one that begins with "../"
// lies beside the root, outside its tree.
class file_system_under_test {
 public:
  virtual ~file_system_under_test() = default;

  virtual file_system& system() = 0;
  // `relative` as a path that system() takes.
  virtual std::string path_of(const std::string& relative) const = 0;
  std::unique_ptr<directory> open_root() {
    std::unique_ptr<directory> d;
    EXPECT_FALSE(system().open_directory(path_of("."), d));
    return d;
  }

  virtual void make_file(const std::string& path, const std::string& content) = 0;
  virtual void make_directory(const std::string& path) = 0;
  // A symbolic link at `path` to `target`; false where the system makes
  // none.
  virtual bool make_link(const std::string& path, const std::string& target, bool to_directory) = 0;
  virtual bool make_hard_link(const std::string& path, const std::string& target) = 0;
  // A FIFO; false where the system has none.
  virtual bool make_special(const std::string& path) = 0;
  // Whether the system shows `path` as a symbolic link: Wine shows a host
  // link to a file as the file itself.
  virtual bool shows_as_link(const std::string& path) = 0;
  // Whether open_subdirectory can tell a link from its target here: Wine
  // opens a host link as its target even when asked for the link itself.
  virtual bool opens_links_as_themselves() { return true; }

  virtual std::string content(const std::string& path) = 0;
  virtual bool exists(const std::string& path) = 0;
  virtual file_identity identity(const std::string& path) = 0;

  // What another program does.
  virtual void remove(const std::string& path) = 0;
  // Holds the file open for writing until the returned holder is dropped.
  virtual std::shared_ptr<void> hold_open_for_writing(const std::string& path) = 0;
  // Asks for the file, waiting for no one.
  virtual void ask_for(const std::string& path) = 0;
  // Holds the file as a live run holds the copy it makes for a backup,
  // until the returned holder is dropped.
  virtual std::shared_ptr<void> hold_as_live_copy(const std::string& path) = 0;

  // What a rewrite meets where another program holds its file open for
  // writing.
  virtual std::error_code held_for_writing_error() const = 0;
  // Whether another program that asks for a file takes its exclusion from
  // a rewrite, as it does from a lease (a sharing mode stays).
  virtual bool asking_lapses_exclusion() const = 0;
  // Whether a file is refused where a directory stands or is asked for,
  // as on every system: the fake opens a file as an empty directory and
  // lets a backup replace a directory, which
  // RunAhead.EntryReplacedByABackupIsExaminedAgain relies on.
  virtual bool refuses_files_for_directories() const { return true; }
  // Whether a backup of a link to its own backup's name is made: Win32
  // (under Wine) refuses to replace the file it copies from.
  virtual bool backs_up_a_link_to_its_own_backup_name() const { return true; }
  // What a backup onto a directory fails with, where the system names it.
  virtual std::optional<std::errc> backup_onto_directory_error() const {
    return std::errc::is_a_directory;
  }
};

// The fake, with the tree at its working directory.
class fake_under_test final : public file_system_under_test {
 public:
  test_support::fake_file_system& fake() { return m_fs; }

  file_system& system() override { return m_fs; }
  std::string path_of(const std::string& relative) const override { return relative; }
  void make_file(const std::string& path, const std::string& content) override {
    if (path.starts_with("../"))
      m_fs.add_outside_file(path, content);
    else
      m_fs.add_file(path, content);
  }
  // The directories outside the tree come with their files.
  void make_directory(const std::string& path) override {
    if (!path.starts_with("../")) m_fs.add_directory(path);
  }
  bool make_link(const std::string& path, const std::string& target, bool) override {
    m_fs.add_link(path, target);
    return true;
  }
  bool make_hard_link(const std::string& path, const std::string& target) override {
    m_fs.add_hard_link(path, target);
    return true;
  }
  bool make_special(const std::string& path) override {
    m_fs.add_special(path);
    return true;
  }
  bool shows_as_link(const std::string& path) override { return m_fs.is_link(path); }
  std::string content(const std::string& path) override { return m_fs.content(path); }
  bool exists(const std::string& path) override { return m_fs.exists(path); }
  file_identity identity(const std::string& path) override { return m_fs.identity_of(path); }
  void remove(const std::string& path) override { m_fs.remove(path); }
  std::shared_ptr<void> hold_open_for_writing(const std::string& path) override {
    m_fs.hold_open_for_writing(path);
    return nullptr;
  }
  void ask_for(const std::string& path) override { m_fs.ask_for(path); }
  std::shared_ptr<void> hold_as_live_copy(const std::string& path) override {
    m_fs.hold_as_live_copy(path);
    return std::shared_ptr<void>(nullptr, [this, path](void*) { m_fs.let_go_of_live_copy(path); });
  }
  std::error_code held_for_writing_error() const override { return file_error::busy; }
  bool asking_lapses_exclusion() const override { return true; }
  bool refuses_files_for_directories() const override { return false; }

 private:
  test_support::fake_file_system m_fs;
};

// The system's own, with the tree at "root" in a fresh directory.
class real_under_test : public file_system_under_test {
 public:
  real_under_test() { test_support::make_directories(m_dir.path(), "root"); }

  file_system& system() override { return real_file_system(); }
  std::string path_of(const std::string& relative) const override {
    return m_dir / below_the_directory(relative);
  }
  void make_file(const std::string& path, const std::string& content) override {
    test_support::write_file(path_of(path), content);
  }
  void make_directory(const std::string& path) override {
    test_support::make_directories(m_dir.path(), below_the_directory(path));
  }
  std::string content(const std::string& path) override {
    return test_support::read_file(path_of(path));
  }

 private:
  static std::string below_the_directory(const std::string& relative) {
    if (relative == ".") return "root";
    if (relative.starts_with("../")) return relative.substr(3);
    return "root/" + relative;
  }

  test_support::temp_dir m_dir;
};

#ifdef _WIN32
using test_support::long_path;

class win32_under_test final : public real_under_test {
 public:
  bool make_link(const std::string& path, const std::string& target, bool to_directory) override {
    return to_directory ? test_support::make_directory_symlink(path_of(path), path_of(target))
                        : test_support::make_file_symlink(path_of(path), path_of(target));
  }
  bool make_hard_link(const std::string& path, const std::string& target) override {
    return ::CreateHardLinkW(long_path(path_of(path)).c_str(), long_path(path_of(target)).c_str(),
                             nullptr);
  }
  bool make_special(const std::string&) override { return false; }
  bool shows_as_link(const std::string& path) override {
    return ::GetFileAttributesW(long_path(path_of(path)).c_str()) & FILE_ATTRIBUTE_REPARSE_POINT;
  }
  bool opens_links_as_themselves() override { return !test_support::is_wine(); }
  bool exists(const std::string& path) override {
    return ::GetFileAttributesW(long_path(path_of(path)).c_str()) != INVALID_FILE_ATTRIBUTES;
  }
  file_identity identity(const std::string& path) override {
    const BY_HANDLE_FILE_INFORMATION info = test_support::file_information(path_of(path));
    return {info.dwVolumeSerialNumber,
            (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
  }
  void remove(const std::string& path) override {
    const std::wstring name = long_path(path_of(path));
    const bool removed = ::DeleteFileW(name.c_str()) || ::RemoveDirectoryW(name.c_str());
    ASSERT_TRUE(removed) << path;
  }
  std::shared_ptr<void> hold_open_for_writing(const std::string& path) override {
    const HANDLE h =
        ::CreateFileW(long_path(path_of(path)).c_str(), GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << path;
    return std::shared_ptr<void>(h, [](HANDLE held) { ::CloseHandle(held); });
  }
  void ask_for(const std::string& path) override {
    const HANDLE h = ::CreateFileW(long_path(path_of(path)).c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  // As the copy's own handle, which shares no deleting; reading is shared
  // here, for the test to read it.
  std::shared_ptr<void> hold_as_live_copy(const std::string& path) override {
    const HANDLE h = ::CreateFileW(long_path(path_of(path)).c_str(), GENERIC_WRITE | DELETE,
                                   FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << path;
    return std::shared_ptr<void>(h, [](HANDLE held) { ::CloseHandle(held); });
  }
  std::error_code held_for_writing_error() const override { return file_error::in_use; }
  bool asking_lapses_exclusion() const override { return false; }
  std::optional<std::errc> backup_onto_directory_error() const override { return {}; }
  bool backs_up_a_link_to_its_own_backup_name() const override { return false; }
};
#else
class posix_under_test final : public real_under_test {
 public:
  bool make_link(const std::string& path, const std::string& target, bool) override {
    return ::symlink(path_of(target).c_str(), path_of(path).c_str()) == 0;
  }
  bool make_hard_link(const std::string& path, const std::string& target) override {
    return ::link(path_of(target).c_str(), path_of(path).c_str()) == 0;
  }
  bool make_special(const std::string& path) override {
    return ::mkfifo(path_of(path).c_str(), 0644) == 0;
  }
  bool shows_as_link(const std::string& path) override {
    struct stat st;
    return ::lstat(path_of(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }
  bool exists(const std::string& path) override {
    struct stat st;
    return ::lstat(path_of(path).c_str(), &st) == 0;
  }
  file_identity identity(const std::string& path) override {
    const struct stat st = test_support::status_of(path_of(path));
    return {st.st_dev, st.st_ino};
  }
  void remove(const std::string& path) override {
    ASSERT_EQ(::remove(path_of(path).c_str()), 0) << path;
  }
  std::shared_ptr<void> hold_open_for_writing(const std::string& path) override {
    const int fd = ::open(path_of(path).c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    return std::shared_ptr<void>(nullptr, [fd](void*) { ::close(fd); });
  }
  // From a child: a lease is broken by other processes.
  void ask_for(const std::string& path) override {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int fd = ::open(path_of(path).c_str(), O_RDONLY | O_NONBLOCK);
      ::_exit(fd < 0 && errno == EWOULDBLOCK ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0) << "the open that asked for " << path << " did not have to wait";
  }
  // Under the lock a live run takes on its copy, from a descriptor of its
  // own: the file system's opens hold none of it.
  std::shared_ptr<void> hold_as_live_copy(const std::string& path) override {
    const int fd = ::open(path_of(path).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << path;
    return std::shared_ptr<void>(nullptr, [fd](void*) { ::close(fd); });
  }
  // Told by a lease, which root may take on any file.
  std::error_code held_for_writing_error() const override { return file_error::busy; }
  bool asking_lapses_exclusion() const override { return true; }
};
#endif

struct implementation {
  std::string name;
  std::function<std::unique_ptr<file_system_under_test>()> make;
};

void PrintTo(const implementation& i, std::ostream* os) { *os << i.name; }

std::vector<implementation> implementations() {
  return {
#ifdef _WIN32
      {"Win32", [] { return std::make_unique<win32_under_test>(); }},
#else
      {"Posix", [] { return std::make_unique<posix_under_test>(); }},
#endif
      {"Fake", [] { return std::make_unique<fake_under_test>(); }},
  };
}

class FileSystemContract : public testing::TestWithParam<implementation> {
 protected:
  FileSystemContract() : m_fs(GetParam().make()) {}

  std::vector<dir_entry> sorted_listing(directory& d) {
    std::vector<dir_entry> entries = {{"stale", true}};
    EXPECT_FALSE(d.list(entries));
    std::sort(entries.begin(), entries.end(),
              [](const dir_entry& a, const dir_entry& b) { return a.name < b.name; });
    return entries;
  }

  static std::vector<std::string> names_of(const std::vector<dir_entry>& entries) {
    std::vector<std::string> names;
    for (const dir_entry& e : entries) names.push_back(e.name);
    return names;
  }

  std::unique_ptr<directory> open_below_root(const std::string& relative) {
    std::unique_ptr<directory> d = m_fs->open_root();
    if (relative.empty() || !d) return d;
    std::unique_ptr<directory> sub;
    EXPECT_FALSE(d->open_subdirectory(relative, sub)) << relative;
    return sub;
  }

  std::unique_ptr<file_system_under_test> m_fs;
};

TEST_P(FileSystemContract, ListsEntriesWithoutDotsAndTellsDirectoriesFromLinks) {
  m_fs->make_file("f.txt", "");
  m_fs->make_file("été.txt", "");
  m_fs->make_directory("d");
  m_fs->make_directory("empty");
  const bool has_link = m_fs->make_link("link", "d", true);
  const std::unique_ptr<directory> d = m_fs->open_root();
  const std::vector<dir_entry> entries = sorted_listing(*d);
  std::vector<std::string> expected = {"d", "empty", "f.txt"};
  if (has_link) expected.push_back("link");
  expected.push_back("été.txt");
  ASSERT_EQ(names_of(entries), expected);
  for (const dir_entry& e : entries)
    EXPECT_EQ(e.is_directory, e.name == "d" || e.name == "empty") << e.name;
  // Listed again, from the start.
  EXPECT_EQ(names_of(sorted_listing(*d)), expected);
  EXPECT_TRUE(sorted_listing(*open_below_root("empty")).empty());
}

TEST_P(FileSystemContract, StatusFollowsLinksWithinTheTreeAndTellsMissingEntries) {
  m_fs->make_file("f.txt", "");
  m_fs->make_directory("d");
  const std::unique_ptr<directory> d = m_fs->open_root();
  file_kind kind;
  ASSERT_FALSE(d->status("f.txt", kind));
  EXPECT_EQ(kind, file_kind::regular);
  ASSERT_FALSE(d->status("d", kind));
  EXPECT_EQ(kind, file_kind::directory);
  EXPECT_EQ(d->status("none", kind), std::errc::no_such_file_or_directory);
  ASSERT_FALSE(m_fs->system().status(m_fs->path_of("d"), kind));
  EXPECT_EQ(kind, file_kind::directory);
  EXPECT_EQ(m_fs->system().status(m_fs->path_of("none/x"), kind),
            std::errc::no_such_file_or_directory);
  if (m_fs->make_special("fifo")) {
    ASSERT_FALSE(d->status("fifo", kind));
    EXPECT_EQ(kind, file_kind::other);
  }
  if (m_fs->make_link("to_file", "f.txt", false)) {
    ASSERT_FALSE(d->status("to_file", kind));
    EXPECT_EQ(kind, file_kind::regular);
  }
  if (m_fs->make_link("to_dir", "d", true)) {
    ASSERT_FALSE(d->status("to_dir", kind));
    EXPECT_EQ(kind, file_kind::directory);
    ASSERT_FALSE(m_fs->system().status(m_fs->path_of("to_dir"), kind));
    EXPECT_EQ(kind, file_kind::directory);
  }
}

// The status of an entry of the last listing, asked in any order, agrees
// with the status asked by name; asked again or by name, it still answers.
TEST_P(FileSystemContract, ListedStatusAgreesWithStatusByName) {
  m_fs->make_file("f.txt", "");
  m_fs->make_directory("d");
  m_fs->make_directory("target");
  const bool has_link = m_fs->make_link("link", "target", true);
  const std::unique_ptr<directory> listed = m_fs->open_root();
  std::vector<dir_entry> entries;
  ASSERT_FALSE(listed->list(entries));
  ASSERT_EQ(entries.size(), has_link ? 4u : 3u);
  const std::unique_ptr<directory> unlisted = m_fs->open_root();
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const dir_entry& e = *it;
    SCOPED_TRACE(e.name);
    file_kind from_listing;
    file_kind by_name;
    ASSERT_FALSE(listed->listed_status(e, from_listing, nullptr));
    ASSERT_FALSE(unlisted->status(e.name, by_name));
    EXPECT_EQ(from_listing, by_name);
    EXPECT_EQ(from_listing, e.name == "f.txt" ? file_kind::regular : file_kind::directory);
  }
  const auto file = std::find_if(entries.begin(), entries.end(),
                                 [](const dir_entry& e) { return e.name == "f.txt"; });
  ASSERT_NE(file, entries.end());
  file_kind kind = file_kind::other;
  ASSERT_FALSE(listed->listed_status(*file, kind, nullptr));
  EXPECT_EQ(kind, file_kind::regular);
  kind = file_kind::other;
  ASSERT_FALSE(listed->status("f.txt", kind));
  EXPECT_EQ(kind, file_kind::regular);
  EXPECT_EQ(listed->status("none", kind), std::errc::no_such_file_or_directory);
}

// The walk enters no link, even one that took a directory's place, and
// opens no file as a directory.
TEST_P(FileSystemContract, OpenSubdirectoryFollowsNoLink) {
  m_fs->make_file("f.txt", "");
  m_fs->make_directory("d");
  const std::unique_ptr<directory> d = m_fs->open_root();
  std::unique_ptr<directory> sub;
  if (m_fs->refuses_files_for_directories()) {
    EXPECT_EQ(d->open_subdirectory("f.txt", sub), std::errc::not_a_directory);
    EXPECT_EQ(sub, nullptr);
  }
  if (!m_fs->make_link("to_dir", "d", true)) GTEST_SKIP() << "the system made no link";
  if (!m_fs->opens_links_as_themselves())
    GTEST_SKIP() << "the system opens a link as its target even when asked for the link";
  const std::error_code ec = d->open_subdirectory("to_dir", sub);
  EXPECT_TRUE(is_missing_entry(ec)) << ec.message();
  EXPECT_EQ(sub, nullptr);
}

// An entry that another program removed since its directory was listed is
// missing, from every call that takes it, and nothing else.
TEST_P(FileSystemContract, EntryThatVanishedSinceTheListingIsMissing) {
  m_fs->make_directory("d");
  m_fs->make_file("d/in.txt", "");
  m_fs->make_file("f.txt", "a\n");
  const std::unique_ptr<directory> d = m_fs->open_root();
  std::vector<dir_entry> entries;
  ASSERT_FALSE(d->list(entries));
  ASSERT_EQ(entries.size(), 2u);
  m_fs->remove("d/in.txt");
  m_fs->remove("d");
  m_fs->remove("f.txt");
  for (const dir_entry& e : entries) {
    SCOPED_TRACE(e.name);
    file_kind kind;
    const std::error_code ec = d->status(e.name, kind);
    EXPECT_TRUE(is_missing_entry(ec)) << ec.message();
  }
  std::unique_ptr<directory> sub;
  std::error_code ec = d->open_subdirectory("d", sub);
  EXPECT_TRUE(is_missing_entry(ec)) << ec.message();
  std::unique_ptr<file_reader> reader;
  ec = d->open_for_reading("f.txt", reader);
  EXPECT_TRUE(is_missing_entry(ec)) << ec.message();
}

TEST_P(FileSystemContract, ReadsAFileFromItsStartToItsEnd) {
  const std::string big(300000, 'x');
  m_fs->make_file("big", big);
  m_fs->make_file("empty", "");
  const std::unique_ptr<directory> d = m_fs->open_root();
  std::string content;
  ASSERT_FALSE(read_all(*d, "big", content));
  EXPECT_EQ(content, big);
  ASSERT_FALSE(read_all(*d, "empty", content));
  EXPECT_TRUE(content.empty());
  EXPECT_EQ(read_all(*d, "none", content), std::errc::no_such_file_or_directory);
}

std::string read_to_end(file_reader& reader) {
  std::string content;
  std::uint8_t chunk[4096];
  for (std::size_t n = 1; n != 0;) {
    const std::error_code ec = reader.read(chunk, n);
    EXPECT_FALSE(ec) << ec.message();
    if (ec) break;
    content.append(chunk, chunk + n);
  }
  return content;
}

TEST_P(FileSystemContract, RewriteReadsBackFromTheStartAndAtOffsetsAndFailsPastTheEnd) {
  m_fs->make_file("f.txt", "0123456789");
  std::unique_ptr<file_rewriter> rewriter;
  ASSERT_FALSE(m_fs->open_root()->open_for_rewrite("f.txt", rewriter));
  const std::unique_ptr<file_reader> from_start = rewriter->read_from_start();
  ASSERT_NE(from_start, nullptr);
  EXPECT_EQ(read_to_end(*from_start), "0123456789");
  ASSERT_FALSE(rewriter->reserve(12));
  ASSERT_FALSE(rewriter->write_at(10, as_bytes("ab")));
  std::uint8_t got[4];
  ASSERT_FALSE(rewriter->read_at(8, got));
  EXPECT_EQ(std::string(got, got + 4), "89ab");
  EXPECT_EQ(rewriter->read_at(10, got), file_error::changed_since_read);
  ASSERT_FALSE(rewriter->finish());
  EXPECT_EQ(m_fs->content("f.txt"), "0123456789ab");
}

TEST_P(FileSystemContract, RewriteKeepsTheFileItselfAndWritesThroughLinks) {
  m_fs->make_file("f.txt", "a\nb");
  ASSERT_TRUE(m_fs->make_hard_link("hard.txt", "f.txt"));
  const file_identity before = m_fs->identity("f.txt");
  const std::unique_ptr<directory> d = m_fs->open_root();
  ASSERT_FALSE(rewrite(*d, "f.txt", "a\r\nb"));
  EXPECT_EQ(m_fs->content("f.txt"), "a\r\nb");
  EXPECT_EQ(m_fs->content("hard.txt"), "a\r\nb");
  EXPECT_EQ(m_fs->identity("f.txt"), before);
  EXPECT_EQ(m_fs->identity("hard.txt"), before) << "the names are no longer one file";
  if (m_fs->make_link("soft.txt", "f.txt", false)) {
    ASSERT_FALSE(rewrite(*d, "soft.txt", "a\r\n\r\nb"));
    EXPECT_EQ(m_fs->content("f.txt"), "a\r\n\r\nb");
    EXPECT_EQ(m_fs->identity("f.txt"), before);
  }
  EXPECT_EQ(rewrite(*d, "gone.txt", "x"), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(m_fs->exists("gone.txt")) << "a vanished file was recreated";
}

// Fault F's seam side: the rewrite is refused as long as the other program
// holds the file, and nothing is written.
TEST_P(FileSystemContract, RewriteOfAFileAnotherProgramHoldsOpenForWritingIsRefused) {
  m_fs->make_file("f.txt", "a\n");
  const std::shared_ptr<void> holder = m_fs->hold_open_for_writing("f.txt");
  std::unique_ptr<file_rewriter> rewriter;
  const std::error_code ec = m_fs->open_root()->open_for_rewrite("f.txt", rewriter);
  EXPECT_EQ(ec, m_fs->held_for_writing_error()) << ec.message();
  EXPECT_TRUE(is_in_use(ec));
  EXPECT_EQ(rewriter, nullptr);
  EXPECT_EQ(m_fs->content("f.txt"), "a\n");
}

// Fault C's seam side: a rewrite under exclusion says so until another
// program asks for its file, where that ends a lease.
TEST_P(FileSystemContract, RewriteKeepsWritersOutUntilAnotherProgramAsks) {
  m_fs->make_file("f.txt", "a\n");
  std::unique_ptr<file_rewriter> rewriter;
  ASSERT_FALSE(m_fs->open_root()->open_for_rewrite("f.txt", rewriter));
  ASSERT_EQ(rewriter->exclusion(), writer_exclusion::excluded);
  EXPECT_TRUE(rewriter->still_keeps_writers_out());
  m_fs->ask_for("f.txt");
  EXPECT_EQ(rewriter->still_keeps_writers_out(), !m_fs->asking_lapses_exclusion());
  EXPECT_FALSE(rewriter->finish());
}

TEST_P(FileSystemContract, BackupCopiesTheContentAndReplacesWhatIsAtItsName) {
  m_fs->make_file("f.txt", "old\n");
  // A backup from an earlier run, with a second name that keeps the old
  // content: the backup is replaced, not written through.
  m_fs->make_file("f.txt.bak", "older backup");
  ASSERT_TRUE(m_fs->make_hard_link("other", "f.txt.bak"));
  const std::unique_ptr<directory> d = m_fs->open_root();
  ASSERT_FALSE(back_up(*d, "f.txt", "f.txt.bak"));
  EXPECT_EQ(m_fs->content("f.txt.bak"), "old\n");
  EXPECT_EQ(m_fs->content("other"), "older backup");
  EXPECT_EQ(m_fs->content("f.txt"), "old\n");
  EXPECT_EQ(names_of(sorted_listing(*d)),
            (std::vector<std::string>{"f.txt", "f.txt.bak", "other"}));
}

TEST_P(FileSystemContract, BackupReplacesALinkAtItsNameAndLeavesItsTargetAlone) {
  m_fs->make_file("f.txt", "old\n");
  m_fs->make_file("victim", "must stay");
  if (!m_fs->make_link("f.txt.bak", "victim", false) || !m_fs->shows_as_link("f.txt.bak"))
    GTEST_SKIP() << "the system made no link it shows as one";
  ASSERT_FALSE(back_up(*m_fs->open_root(), "f.txt", "f.txt.bak"));
  EXPECT_FALSE(m_fs->shows_as_link("f.txt.bak"))
      << "the link at the backup path was written through";
  EXPECT_EQ(m_fs->content("f.txt.bak"), "old\n");
  EXPECT_EQ(m_fs->content("victim"), "must stay");
}

TEST_P(FileSystemContract, BackupOntoADirectoryFailsAndLeavesNoTemporaryFile) {
  m_fs->make_file("f.txt", "a\n");
  m_fs->make_directory("f.txt.bak");
  if (!m_fs->refuses_files_for_directories())
    GTEST_SKIP() << "this file system lets a backup replace a directory";
  const std::unique_ptr<directory> d = m_fs->open_root();
  const std::error_code ec = back_up(*d, "f.txt", "f.txt.bak");
  EXPECT_TRUE(ec);
  EXPECT_FALSE(ec.message().empty());
  if (const std::optional<std::errc> expected = m_fs->backup_onto_directory_error()) {
    EXPECT_EQ(ec, *expected) << ec.message();
  }
  const std::vector<dir_entry> entries = sorted_listing(*d);
  ASSERT_EQ(names_of(entries), (std::vector<std::string>{"f.txt", "f.txt.bak"}));
  EXPECT_TRUE(entries[1].is_directory);
  EXPECT_EQ(m_fs->content("f.txt"), "a\n");
}

// Fault D's seam side: "a.txt" is a link to its own backup's name. POSIX
// and the fake make the backup from the file the link leads to, which it
// then replaces with a copy of itself; Win32 refuses. Either way the
// content is kept under both names.
TEST_P(FileSystemContract, BackupOfALinkToItsOwnBackupNameKeepsTheContent) {
  m_fs->make_file("a.txt.bak", "a\n");
  if (!m_fs->make_link("a.txt", "a.txt.bak", false)) GTEST_SKIP() << "the system made no link";
  const std::unique_ptr<directory> d = m_fs->open_root();
  const std::error_code ec = back_up(*d, "a.txt", "a.txt.bak");
  if (m_fs->backs_up_a_link_to_its_own_backup_name()) {
    EXPECT_FALSE(ec) << ec.message();
  } else {
    EXPECT_TRUE(is_permission_error(ec)) << ec.message();
  }
  EXPECT_EQ(m_fs->content("a.txt.bak"), "a\n");
  EXPECT_EQ(m_fs->content("a.txt"), "a\n");
  std::string content;
  EXPECT_FALSE(read_all(*d, "a.txt", content));
  EXPECT_EQ(content, "a\n");
}

// A copy that a killed run left under its temporary name is removed; one
// that a live run holds is left until let go, and so is whatever is no
// regular file.
TEST_P(FileSystemContract, RemovesALeftCopyUnlessALiveRunHoldsIt) {
  m_fs->make_file("f.txt", "a\n");
  m_fs->make_file(".tocrlf-7-1.tmp", "left");
  m_fs->make_file(".tocrlf-7-2.tmp", "in the making");
  m_fs->make_directory(".tocrlf-7-3.tmp");
  m_fs->make_file(".tocrlf-7-3.tmp/in.txt", "");
  // Links, to a file in the tree and to one out of it, are left, and what
  // they lead to too: Wine opens a link as its target even when told to
  // open the link itself.
  m_fs->make_directory("../out");
  m_fs->make_file("../out/outside.txt", "outside");
  const bool has_links = m_fs->make_link(".tocrlf-7-4.tmp", "f.txt", false) &&
                         m_fs->make_link(".tocrlf-7-5.tmp", "../out/outside.txt", false);
  std::shared_ptr<void> live = m_fs->hold_as_live_copy(".tocrlf-7-2.tmp");
  const std::unique_ptr<directory> d = m_fs->open_root();
  struct row {
    std::string name;
    bool is_removed;
  };
  std::vector<row> rows = {
      {".tocrlf-7-1.tmp", true}, {".tocrlf-7-2.tmp", false}, {".tocrlf-7-3.tmp", false}};
  if (has_links) {
    rows.push_back({".tocrlf-7-4.tmp", false});
    rows.push_back({".tocrlf-7-5.tmp", false});
  }
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::error_code ec = d->remove_left_copy(r.name);
    EXPECT_EQ(!ec, r.is_removed) << ec.message();
    EXPECT_EQ(m_fs->exists(r.name), !r.is_removed);
  }
  EXPECT_EQ(d->remove_left_copy(".tocrlf-7-2.tmp"), file_error::in_use);
  EXPECT_EQ(m_fs->content(".tocrlf-7-2.tmp"), "in the making");
  EXPECT_EQ(m_fs->content("f.txt"), "a\n");
  EXPECT_EQ(m_fs->content("../out/outside.txt"), "outside");
  EXPECT_TRUE(m_fs->exists(".tocrlf-7-3.tmp/in.txt"));
  const std::error_code gone = d->remove_left_copy(".tocrlf-7-1.tmp");
  EXPECT_TRUE(is_missing_entry(gone)) << gone.message();
  live.reset();
  EXPECT_FALSE(d->remove_left_copy(".tocrlf-7-2.tmp"));
  EXPECT_FALSE(m_fs->exists(".tocrlf-7-2.tmp"));
}

// A tree with file links into it and out of it; the content of each file
// is its own path.
class FileSystemContractLinks : public FileSystemContract {
 protected:
  void SetUp() override {
    m_fs->make_directory("sub");
    m_fs->make_directory("../sibling");
    for (const char* file : {"../outside.txt", "../sibling/s.txt", "f.txt", "sub/inner.txt"})
      m_fs->make_file(file, file);
    const std::pair<const char*, const char*> links[] = {
        {"down.txt", "sub/inner.txt"},
        {"sub/up.txt", "f.txt"},
        {"out.txt", "../outside.txt"},
        {"sibling.txt", "../sibling/s.txt"},
    };
    for (const auto& [link, target] : links)
      if (!m_fs->make_link(link, target, false))
        GTEST_SKIP() << "the system made no file symbolic link";
  }
};

TEST_P(FileSystemContractLinks, FollowsALinkOnlyWhereItsTargetLiesInTheTree) {
  struct row {
    std::string directory;  // the link's, below the root, or empty
    std::string name;
    std::string content;  // what the link leads to, or empty when it leads out
  };
  const row rows[] = {
      {"", "down.txt", "sub/inner.txt"},
      {"sub", "up.txt", "f.txt"},
      {"", "out.txt", ""},
      {"", "sibling.txt", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.directory + "/" + r.name);
    const std::unique_ptr<directory> d = open_below_root(r.directory);
    ASSERT_NE(d, nullptr);
    const std::string link = r.directory.empty() ? r.name : r.directory + "/" + r.name;
    const std::string before = m_fs->content(link);
    std::vector<dir_entry> entries;
    ASSERT_FALSE(d->list(entries));
    file_kind kind = file_kind::other;
    const std::error_code status = d->status(r.name, kind);
    std::string content;
    const std::error_code read = read_all(*d, r.name, content);
    const std::error_code backup = back_up(*d, r.name, r.name + ".bak");
    const bool has_backup = m_fs->exists(link + ".bak");
    const std::error_code write = rewrite(*d, r.name, before + "\r\n");
    if (r.content.empty()) {
      // Where the system shows the link as the file itself, its status is
      // the listing's, and the read is what turns it away.
      if (m_fs->shows_as_link(link))
        EXPECT_EQ(status, file_error::outside_tree) << status.message();
      else
        EXPECT_FALSE(status) << status.message();
      EXPECT_EQ(read, file_error::outside_tree) << read.message();
      EXPECT_TRUE(content.empty());
      EXPECT_EQ(backup, file_error::outside_tree) << backup.message();
      EXPECT_FALSE(has_backup);
      EXPECT_EQ(write, file_error::outside_tree) << write.message();
      EXPECT_EQ(m_fs->content(link), before);
    } else {
      EXPECT_FALSE(status) << status.message();
      EXPECT_EQ(kind, file_kind::regular);
      EXPECT_FALSE(read) << read.message();
      EXPECT_EQ(content, r.content);
      EXPECT_FALSE(backup) << backup.message();
      EXPECT_TRUE(has_backup);
      EXPECT_EQ(m_fs->content(link + ".bak"), r.content);
      EXPECT_FALSE(write) << write.message();
      EXPECT_EQ(m_fs->content(r.content), r.content + "\r\n");
    }
  }
}

// A file taken for the walk, then swapped for a link that leads out before
// it is read or rewritten: nothing outside is read, backed up or written.
TEST_P(FileSystemContractLinks, FileSwappedForALinkOutAfterItsStatusIsLeftAlone) {
  const std::unique_ptr<directory> d = m_fs->open_root();
  std::vector<dir_entry> entries;
  ASSERT_FALSE(d->list(entries));
  file_kind kind;
  ASSERT_FALSE(d->status("f.txt", kind));
  ASSERT_EQ(kind, file_kind::regular);
  m_fs->remove("f.txt");
  ASSERT_TRUE(m_fs->make_link("f.txt", "../outside.txt", false));
  std::string content;
  EXPECT_EQ(read_all(*d, "f.txt", content), file_error::outside_tree);
  EXPECT_EQ(back_up(*d, "f.txt", "f.txt.bak"), file_error::outside_tree);
  EXPECT_EQ(rewrite(*d, "f.txt", "../outside.txt\r\n"), file_error::outside_tree);
  EXPECT_EQ(m_fs->content("../outside.txt"), "../outside.txt");
  EXPECT_FALSE(m_fs->exists("f.txt.bak"));
}

std::string implementation_name(const testing::TestParamInfo<implementation>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Systems, FileSystemContract, testing::ValuesIn(implementations()),
                         implementation_name);
INSTANTIATE_TEST_SUITE_P(Systems, FileSystemContractLinks, testing::ValuesIn(implementations()),
                         implementation_name);

// What only the fake does: it lets a test play the system.

// Fault C's seam side: the system breaks a rewrite's exclusion once the
// program that asked has waited its break time. The change that waited is
// made, and the next writer is not kept waiting.
TEST(FakeFileSystemContract, ExclusionBrokenByTheSystemLetsAnotherWriterIn) {
  test_support::fake_file_system fs;
  fs.add_file("f.txt", "a\n");
  std::unique_ptr<directory> root;
  ASSERT_FALSE(fs.open_directory(".", root));
  std::unique_ptr<file_rewriter> rewriter;
  ASSERT_FALSE(root->open_for_rewrite("f.txt", rewriter));
  fs.change_file("f.txt", "b\n");
  EXPECT_EQ(fs.content("f.txt"), "a\n") << "a writer came in under exclusion";
  EXPECT_TRUE(rewriter->still_keeps_writers_out());
  fs.break_exclusion("f.txt");
  EXPECT_FALSE(rewriter->still_keeps_writers_out());
  EXPECT_EQ(fs.content("f.txt"), "b\n");
  fs.change_file("f.txt", "c\n");
  EXPECT_EQ(fs.content("f.txt"), "c\n");
  EXPECT_FALSE(rewriter->finish());
  rewriter.reset();
  EXPECT_EQ(fs.content("f.txt"), "c\n");
}

// Each call of a rewriter and of a reader is a step a test can come in at,
// as another program could.
TEST(FakeFileSystemContract, EveryCallOfTheRewriterAndTheReadersIsAStep) {
  test_support::fake_file_system fs;
  fs.add_file("f.txt", "ab");
  std::vector<std::string> steps;
  fs.at_each_step([&](const std::string& path, std::string_view what) {
    steps.push_back(path + " " + std::string(what));
  });
  std::unique_ptr<directory> root;
  ASSERT_FALSE(fs.open_directory(".", root));
  std::unique_ptr<file_reader> reader;
  ASSERT_FALSE(root->open_for_reading("f.txt", reader));
  file_state state;
  std::uint8_t buffer[2];
  std::size_t n = 0;
  ASSERT_FALSE(reader->state(state));
  ASSERT_FALSE(reader->read(buffer, n));
  std::unique_ptr<file_rewriter> rewriter;
  ASSERT_FALSE(root->open_for_rewrite("f.txt", rewriter));
  EXPECT_TRUE(rewriter->still_keeps_writers_out());
  ASSERT_FALSE(rewriter->take_state());
  const std::unique_ptr<file_reader> back = rewriter->read_from_start();
  ASSERT_FALSE(back->state(state));
  ASSERT_FALSE(back->read(buffer, n));
  ASSERT_FALSE(rewriter->copy_to_backup("f.txt.bak", buffer));
  ASSERT_FALSE(rewriter->reserve(3));
  ASSERT_FALSE(rewriter->read_at(0, buffer));
  ASSERT_FALSE(rewriter->write_at(2, as_bytes("c")));
  ASSERT_FALSE(rewriter->finish());
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "f.txt state", "f.txt read", "f.txt open", "f.txt hold", "f.txt state",
                       "f.txt read back", "f.txt state", "f.txt read", "f.txt backup",
                       "f.txt reserve", "f.txt read at", "f.txt write", "f.txt finish"}));
}

}  // namespace
}  // namespace platform
