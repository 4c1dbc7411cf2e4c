// SPDX-License-Identifier: MIT
// The records' place of the system's own file system: where it lies, what
// its files hold from one opening to the next and after a kill, their
// locks, and the names it lists. Each test points the place at a folder of
// its own through the variable the system finds it by.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/file_errors.h"
#include "platform/file_system.h"
#include "platform/path_syntax.h"
#include "platform/record_place.h"
#include "tests/support/temp_dir.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/win32_error.h"
#include "platform/win32_handle.h"
#include "text/utf16.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/child_process.h"
#endif

namespace platform {
namespace {

using test_support::make_directories;
using test_support::temp_dir;
using test_support::write_file;

#ifdef _WIN32
constexpr const char* k_variable = "LOCALAPPDATA";
#else
constexpr const char* k_variable = "XDG_STATE_HOME";
#endif

// An environment variable set, or unset, for as long as this lives, then
// given back its value: the rest of the process reads it too.
class scoped_variable {
 public:
  scoped_variable(const char* name, const std::optional<std::string>& value)
      : m_name(name), m_saved(read(name)) {
    write(name, value);
  }
  ~scoped_variable() { write(m_name, m_saved); }
  scoped_variable(const scoped_variable&) = delete;
  scoped_variable& operator=(const scoped_variable&) = delete;

 private:
#ifdef _WIN32
  // The process's own block, which the place reads, not the C library's copy.
  static std::optional<std::string> read(const char* name) {
    const std::wstring wide = text::to_wide(name);
    const DWORD n = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring value(n, L'\0');
    value.resize(::GetEnvironmentVariableW(wide.c_str(), value.data(), n));
    return text::to_utf8(value);
  }
  static void write(const char* name, const std::optional<std::string>& value) {
    const std::wstring wide = value ? text::to_wide(*value) : std::wstring();
    if (!::SetEnvironmentVariableW(text::to_wide(name).c_str(), value ? wide.c_str() : nullptr) &&
        ::GetLastError() != ERROR_ENVVAR_NOT_FOUND)
      ADD_FAILURE() << "cannot set " << name << ": error " << ::GetLastError();
  }
#else
  static std::optional<std::string> read(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  }
  static void write(const char* name, const std::optional<std::string>& value) {
    EXPECT_EQ(value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name), 0) << name;
  }
#endif

  const char* m_name;
  std::optional<std::string> m_saved;
};

bool is_folder(const std::string& path) {
#ifdef _WIN32
  const DWORD attributes = ::GetFileAttributesW(test_support::long_path(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
#else
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
#endif
}

std::string name_of(const record_file& file) {
  const std::string& path = file.path();
  return path.substr(path.find_last_of(k_separator) + 1);
}

std::vector<std::string> listed(record_place& place) {
  std::vector<std::string> names = {"stale"};
  EXPECT_FALSE(place.list(names));
  std::sort(names.begin(), names.end());
  return names;
}

using names = std::vector<std::string>;

// The place at "state" in a fresh folder, missing until a file is created.
class RecordPlace : public testing::Test {
 protected:
  std::unique_ptr<record_place> open_place() {
    std::unique_ptr<record_place> place;
    EXPECT_FALSE(real_file_system().open_record_place(place));
    return place;
  }
  // `relative` below the test's folder, in the system's form.
  std::string path_of(const std::string& relative) const {
    return m_dir.path() + k_separator + relative;
  }

  temp_dir m_dir;
  const std::string m_folder = path_of("state") + k_separator + "tocrlf";
  scoped_variable m_variable{k_variable, path_of("state")};
};

TEST_F(RecordPlace, LiesWhereTheVariableSays) {
  struct row {
    const char* name;
    std::optional<std::string> value;
    std::string folder;
  };
#ifdef _WIN32
  // Only an absolute value is taken: any other would name a folder below
  // the current one, which differs from run to run.
  const std::string unknown = "%LOCALAPPDATA%\\tocrlf";
  const row rows[] = {
      {"absolute", path_of("state"), m_folder},
      {"ending in a separator", path_of("state") + "\\", m_folder},
      {"a share", "\\\\server\\share\\data", "\\\\server\\share\\data\\tocrlf"},
      {"relative", "state", unknown},
      {"relative to a drive's folder", "C:state", unknown},
      {"empty", "", unknown},
      {"unset", std::nullopt, unknown},
  };
#else
  const scoped_variable home("HOME", path_of("home"));
  const std::string fallback = path_of("home") + "/.local/state/tocrlf";
  const row rows[] = {
      {"absolute", path_of("state"), m_folder},
      {"relative", "state", fallback},
      {"empty", "", fallback},
      {"unset", std::nullopt, fallback},
  };
#endif
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const scoped_variable variable(k_variable, r.value);
    EXPECT_EQ(open_place()->path(), r.folder);
  }
}

#ifdef _WIN32
// The literal name would be a folder below the current one: nothing is
// made, and the reason is the missing variable.
TEST_F(RecordPlace, WithoutTheVariableNothingIsMadeOrListed) {
  const scoped_variable unset(k_variable, std::nullopt);
  const std::unique_ptr<record_place> place = open_place();
  EXPECT_EQ(listed(*place), names{});
  std::unique_ptr<record_file> file;
  EXPECT_EQ(place->take("1-0.record", file), std::errc::no_such_file_or_directory);
  EXPECT_EQ(place->create(16, file), win32_error(ERROR_ENVVAR_NOT_FOUND));
  EXPECT_EQ(file, nullptr);
  EXPECT_FALSE(is_folder("%LOCALAPPDATA%"));
}
#endif

TEST_F(RecordPlace, CreateMakesTheFolderAndGivesZerosOfTheSizeAsked) {
  const std::unique_ptr<record_place> place = open_place();
  EXPECT_EQ(place->path(), m_folder);
  EXPECT_EQ(listed(*place), names{});
  EXPECT_FALSE(is_folder(path_of("state")));
  names made;
  // Below a page, a page, and past a few pages.
  for (const std::size_t size : {std::size_t{1}, std::size_t{4096}, std::size_t{3 * 65536 + 1}}) {
    SCOPED_TRACE(size);
    std::unique_ptr<record_file> file;
    ASSERT_FALSE(place->create(size, file));
    EXPECT_EQ(file->path(), m_folder + k_separator + name_of(*file));
    EXPECT_TRUE(name_of(*file).ends_with(".record")) << file->path();
    const std::span<std::uint8_t> memory = file->memory();
    ASSERT_EQ(memory.size(), size);
    EXPECT_EQ(std::count(memory.begin(), memory.end(), 0), static_cast<std::ptrdiff_t>(size));
    made.push_back(name_of(*file));
  }
  EXPECT_TRUE(is_folder(m_folder));
  // Each its own, and kept once closed.
  std::sort(made.begin(), made.end());
  EXPECT_EQ(listed(*place), made);
}

TEST_F(RecordPlace, WhatIsStoredIsTakenBackOnceTheFileIsClosed) {
  std::vector<std::uint8_t> stored(10000);
  for (std::size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::string name;
  {
    std::unique_ptr<record_file> file;
    ASSERT_FALSE(open_place()->create(stored.size(), file));
    std::copy(stored.begin(), stored.end(), file->memory().begin());
    name = name_of(*file);
  }
  std::unique_ptr<record_file> taken;
  ASSERT_FALSE(open_place()->take(name, taken));
  EXPECT_EQ(taken->path(), m_folder + k_separator + name);
  const std::span<std::uint8_t> memory = taken->memory();
  ASSERT_EQ(memory.size(), stored.size());
  EXPECT_TRUE(std::equal(memory.begin(), memory.end(), stored.begin()));
  // A file taken is written as a created one is.
  memory.back() = 0xEE;
  taken.reset();
  ASSERT_FALSE(open_place()->take(name, taken));
  EXPECT_EQ(taken->memory().back(), 0xEE);
}

TEST_F(RecordPlace, AFileHeldOpenIsBusyForEveryOtherTake) {
  const std::unique_ptr<record_place> first = open_place();
  const std::unique_ptr<record_place> second = open_place();
  std::unique_ptr<record_file> created;
  ASSERT_FALSE(first->create(64, created));
  const std::string name = name_of(*created);
  std::unique_ptr<record_file> taken;
  EXPECT_EQ(second->take(name, taken), file_error::busy);
  EXPECT_EQ(first->take(name, taken), file_error::busy);
  EXPECT_EQ(taken, nullptr);
  created.reset();
  ASSERT_FALSE(second->take(name, taken));
  std::unique_ptr<record_file> again;
  EXPECT_EQ(first->take(name, again), file_error::busy);
}

TEST_F(RecordPlace, ListsTheRecordFilesAlone) {
  const std::unique_ptr<record_place> place = open_place();
  std::unique_ptr<record_file> created;
  ASSERT_FALSE(place->create(16, created));
  for (const char* name :
       {"left.record", "notes.txt", "x.record.bak", "x.records", ".record", "upper.RECORD"})
    write_file(m_folder + k_separator + name, "x");
#ifdef _WIN32
  make_directories(m_folder, "folder.record");
#endif
  names expected = {name_of(*created), "left.record"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed(*place), expected);
}

// Whether a file removed while open loses its name at once. Wine, as
// Windows before 10 did, keeps it until the file is closed.
bool removes_names_at_once() {
#ifdef _WIN32
  return !test_support::is_wine();
#else
  return true;
#endif
}

TEST_F(RecordPlace, ARemovedFileIsGoneForListAndTake) {
  const std::unique_ptr<record_place> place = open_place();
  for (const bool is_taken : {false, true}) {
    SCOPED_TRACE(is_taken ? "taken" : "created");
    std::unique_ptr<record_file> file;
    ASSERT_FALSE(place->create(32, file));
    const std::string name = name_of(*file);
    if (is_taken) {
      file.reset();
      ASSERT_FALSE(place->take(name, file));
    }
    ASSERT_FALSE(file->remove());
    std::unique_ptr<record_file> again;
    if (removes_names_at_once()) {
      EXPECT_EQ(listed(*place), names{});
      EXPECT_TRUE(is_missing_entry(place->take(name, again)));
    }
    file.reset();
    EXPECT_EQ(listed(*place), names{});
    EXPECT_EQ(place->take(name, again), std::errc::no_such_file_or_directory);
  }
}

TEST_F(RecordPlace, WhatIsNotThereIsNotTakenAndAnEmptyFileIsTakenEmpty) {
  const std::unique_ptr<record_place> place = open_place();
  std::unique_ptr<record_file> file;
  EXPECT_EQ(place->take("1-0.record", file), std::errc::no_such_file_or_directory);
  ASSERT_FALSE(place->create(8, file));
  file.reset();
  EXPECT_EQ(place->take("never.record", file), std::errc::no_such_file_or_directory);
  EXPECT_EQ(file, nullptr);
  // An empty file is one a run was stopped in making: taken with nothing
  // in it, to be removed.
  write_file(m_folder + k_separator + "empty.record", "");
  ASSERT_FALSE(place->take("empty.record", file));
  EXPECT_TRUE(file->memory().empty());
  EXPECT_FALSE(file->remove());
  file.reset();
  std::vector<std::string> names;
  ASSERT_FALSE(place->list(names));
  EXPECT_EQ(std::count(names.begin(), names.end(), "empty.record"), 0);
}

// A program of its own holding a record file, as a run does, until it is
// killed.
class record_holder {
 public:
  record_holder(std::size_t size, std::uint8_t byte) {
    start({std::to_string(size), std::to_string(byte)});
  }
  ~record_holder() { kill(); }
  record_holder(const record_holder&) = delete;
  record_holder& operator=(const record_holder&) = delete;

  // The path of its file, as it told it.
  const std::string& path() const { return m_path; }
  void kill();

 private:
  void start(const std::vector<std::string>& args);

  std::string m_path;
#ifdef _WIN32
  unique_handle m_process;
#else
  pid_t m_pid = -1;
#endif
};

#ifdef _WIN32
void record_holder::start(const std::vector<std::string>& args) {
  // The build's path on the host: under Wine, Z: is the host's root.
  std::wstring program = text::to_wide(TOCRLF_RECORD_HOLDER);
  if (program.starts_with(L'/')) program.insert(0, L"Z:");
  std::replace(program.begin(), program.end(), L'/', L'\\');
  std::wstring line = L"record_holder";
  for (const std::string& arg : args) line += L" " + text::to_wide(arg);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &inherit, 0));
  const unique_handle reader(read_end);
  unique_handle writer(write_end);
  ASSERT_TRUE(::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                               nullptr, &startup, &process))
      << "error " << ::GetLastError();
  ::CloseHandle(process.hThread);
  m_process = unique_handle(process.hProcess);
  (void)writer.close();
  char c;
  DWORD n = 0;
  // The C library's text mode ends the line with CR LF.
  while (::ReadFile(reader.get(), &c, 1, &n, nullptr) && n == 1 && c != '\n')
    if (c != '\r') m_path += c;
}

void record_holder::kill() {
  if (!m_process.is_open()) return;
  ::TerminateProcess(m_process.get(), 1);
  ::WaitForSingleObject(m_process.get(), INFINITE);
  (void)m_process.close();
}
#else
void record_holder::start(const std::vector<std::string>& args) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  m_pid = ::fork();
  ASSERT_GE(m_pid, 0);
  if (m_pid == 0) {
    if (::dup2(pipe_ends[1], STDOUT_FILENO) < 0) ::_exit(127);
    ::execl(TOCRLF_RECORD_HOLDER, "record_holder", args[0].c_str(), args[1].c_str(), nullptr);
    ::_exit(127);
  }
  ::close(pipe_ends[1]);
  char c;
  while (::read(pipe_ends[0], &c, 1) == 1 && c != '\n') m_path += c;
  ::close(pipe_ends[0]);
}

void record_holder::kill() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGKILL);
  int status;
  ::waitpid(std::exchange(m_pid, -1), &status, 0);
}
#endif

// A kill closes the file, which keeps what was stored in it: the next run
// takes it.
TEST_F(RecordPlace, AKilledRunsFileIsFreedWithWhatItStored) {
  const std::unique_ptr<record_place> place = open_place();
  record_holder holder(5000, 0x5A);
  ASSERT_TRUE(holder.path().starts_with(m_folder + k_separator)) << holder.path();
  const std::string name = holder.path().substr(m_folder.size() + 1);
  std::unique_ptr<record_file> file;
  EXPECT_EQ(place->take(name, file), file_error::busy);
  // What it holds can be read all the same.
  ASSERT_FALSE(place->look(name, file));
  EXPECT_EQ(std::count(file->memory().begin(), file->memory().end(), 0x5A), 5000);
  file.reset();
  holder.kill();
  // The system lets go of a dead process's lock soon, not always at once.
  std::error_code taken = place->take(name, file);
  for (int attempt = 0; taken == file_error::busy && attempt < 100; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    taken = place->take(name, file);
  }
  ASSERT_FALSE(taken);
  const std::span<std::uint8_t> memory = file->memory();
  EXPECT_EQ(memory.size(), 5000u);
  EXPECT_EQ(std::count(memory.begin(), memory.end(), 0x5A), 5000);
}

#ifndef _WIN32
// What the records say is written into files: a folder someone else may
// have put records in is not read, nor written.
TEST_F(RecordPlace, AFolderThatIsNotTheUsersAloneIsRefused) {
  struct row {
    const char* name;
    mode_t mode;
    uid_t owner;
  };
  const row rows[] = {
      {"others-write", 0777, ::geteuid()},
      {"group-writes", 0770, ::geteuid()},
      {"another-owns", 0700, test_support::k_unprivileged_uid},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Only root hands a folder to another user.
    if (r.owner != ::geteuid() && ::geteuid() != 0) continue;
    const std::string folder = path_of(r.name) + "/tocrlf";
    make_directories(m_dir.path(), std::string(r.name) + "/tocrlf");
    write_file(folder + "/1-0.record", "x");
    ASSERT_EQ(::chmod(folder.c_str(), r.mode), 0);
    ASSERT_EQ(::chown(folder.c_str(), r.owner, static_cast<gid_t>(-1)), 0);
    const scoped_variable variable(k_variable, path_of(r.name));
    const std::unique_ptr<record_place> place = open_place();
    std::vector<std::string> listed_names;
    EXPECT_EQ(place->list(listed_names), file_error::not_private);
    std::unique_ptr<record_file> file;
    EXPECT_EQ(place->take("1-0.record", file), file_error::not_private);
    EXPECT_EQ(place->create(16, file), file_error::not_private);
    EXPECT_EQ(file, nullptr);
  }
}
#endif

}  // namespace
}  // namespace platform
