// SPDX-License-Identifier: MIT
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/win32_handle.h"
#include "tests/support/temp_dir.h"
#include "text/utf16.h"

#ifndef SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
#define SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE 0x2
#endif

namespace test_support {
namespace {

using handle = platform::unique_handle;
using text::to_utf8;
using text::to_wide;

// The host's name for a Windows path, under Wine only.
std::string unix_name(const std::wstring& path) {
  using to_unix = char*(CDECL*)(LPCWSTR);
  // Looked up at run time because only Wine's kernel32.dll exports it. Elsewhere the lookup gives
  // null and the caller gets an empty name.
  const auto convert = reinterpret_cast<to_unix>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (convert == nullptr) return {};
  char* name = convert(path.c_str());
  if (name == nullptr) return {};
  // The name lies on the process heap and is the caller's to release, so it is copied before the
  // free.
  std::string out = name;
  ::HeapFree(::GetProcessHeap(), 0, name);
  return out;
}

// Starts a program of the host under Wine, which starts native programs
// as it starts Windows ones, but gives back no handle that waits for them:
// callers wait for what the program does. The words must need no quoting.
void start_host(const wchar_t* program, const std::vector<std::string>& words) {
  std::wstring line;
  for (const std::string& word : words) {
    // Words are joined with single blanks and nothing is escaped: a blank or quote inside a word
    // would change how the line is split, and an empty word would vanish.
    if (word.empty() || word.find_first_of(" \t\"") != std::string::npos)
      throw std::runtime_error("host argument needs quoting: " + word);
    if (!line.empty()) line += L' ';
    line += text::to_wide(word);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line, hence the mutable buffer. A failed start is
  // not reported here; callers notice it when their wait runs out.
  if (!::CreateProcessW(program, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
    return;
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
}

// Waits up to ten seconds for `done` to hold.
template <class Predicate>
bool wait_for(Predicate done) {
  // 1000 rounds of 10 ms make the ten seconds. The call after the loop catches a condition that
  // came true during the last sleep.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    ::Sleep(10);
  }
  return done();
}

// Any failure to read the attributes counts as gone, not just a missing entry.
bool is_gone(const std::wstring& path) {
  return ::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES;
}

// Wine follows a host link where Windows acts on the link itself
// (DeleteFileW of a link to a file deletes the file and keeps the link),
// so under Wine a link is removed by the host.
void remove_link(const std::wstring& path, DWORD attributes) {
  if (is_wine()) {
    const std::string name = unix_name(path);
    if (!name.empty()) start_host(L"Z:\\bin\\rm", {"rm", "-f", "--", name});
    wait_for([&] { return is_gone(path); });
    return;
  }
  // A link to a directory is itself a directory entry. RemoveDirectoryW deletes that entry and
  // leaves the target alone, while DeleteFileW would refuse it.
  if (attributes & FILE_ATTRIBUTE_DIRECTORY)
    ::RemoveDirectoryW(path.c_str());
  else
    ::DeleteFileW(path.c_str());
}

// Removes what `dir` holds, never entering a link or junction. Read-only
// entries have the attribute cleared first, as deletion requires.
void remove_contents(const std::wstring& dir) {
  // The listing is collected and its search closed before anything is deleted. Deletions then
  // cannot disturb the enumeration, and no open search handle keeps `dir` from being removed by
  // the caller.
  std::vector<WIN32_FIND_DATAW> entries;
  WIN32_FIND_DATAW found;
  const HANDLE search = ::FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") entries.push_back(found);
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  for (const WIN32_FIND_DATAW& e : entries) {
    const std::wstring path = dir + L"\\" + e.cFileName;
    const DWORD attributes = e.dwFileAttributes;
    // This test must come before the directory test: a link to a directory carries both
    // attributes, and recursing into it would delete the target's files.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      remove_link(path, attributes);
      continue;
    }
    if (attributes & FILE_ATTRIBUTE_READONLY)
      ::SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      remove_contents(path);
      ::RemoveDirectoryW(path.c_str());
    } else {
      ::DeleteFileW(path.c_str());
    }
  }
}

bool is_link(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(long_path(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The layout of a mount-point reparse buffer, which the MinGW headers
// leave to the driver kit.
struct mount_point_buffer {
  DWORD tag;
  // Counts the bytes after `reserved`, so the first eight bytes of the structure are not included.
  WORD data_length;
  WORD reserved;
  // Offsets and lengths are in bytes, not characters. Offsets count from the start of `names`, and
  // lengths leave out the terminating null.
  WORD substitute_offset;
  WORD substitute_length;
  WORD print_offset;
  WORD print_length;
  wchar_t names[1];
};

}  // namespace

bool is_wine() {
  // Wine's ntdll.dll exports this function and the one of Windows does not, so its presence is the
  // answer.
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// The prefix switches off the system's own path clean-up, so slashes are turned and the path made
// absolute first. "C:/t" becomes "\\?\C:\t", the share path "\\srv\s" becomes "\\?\UNC\srv\s", and
// a path that already has the prefix gets only its slashes turned.
std::wstring long_path(const std::string& path) {
  std::wstring wide = text::to_wide(path);
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  if (wide.starts_with(L"\\\\?\\")) return wide;
  // Asked with no buffer, GetFullPathNameW returns the length with the terminating null; once it
  // fits, the length without it. For "C:\t" that is 5, then 4, so the resize drops the null.
  std::wstring full(::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr), L'\0');
  full.resize(
      ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr));
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

temp_dir::temp_dir() {
  wchar_t base[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
  // A result above MAX_PATH is the size that would have been needed, which means `base` was not
  // filled.
  if (n == 0 || n > MAX_PATH) throw std::runtime_error("GetTempPathW failed");
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    LARGE_INTEGER tick;
    ::QueryPerformanceCounter(&tick);
    // The process id keeps test programs running side by side apart, the counter keeps directories
    // of one process apart, and the clock bits make a clash with a leftover of an earlier process
    // unlikely. GetTempPathW ends its result with a backslash, so none is added.
    const std::wstring path =
        std::wstring(base, n) + L"tocrlf-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
        std::to_wstring(counter++) + L"-" + std::to_wstring(tick.QuadPart & 0xFFFFFF);
    if (::CreateDirectoryW(path.c_str(), nullptr)) {
      m_path = text::to_utf8(path);
      return;
    }
    // Only a name clash is worth another attempt with a new name. Other errors go straight to the
    // throw.
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("cannot create a temporary directory");
}

temp_dir::~temp_dir() {
  const std::wstring root = long_path(m_path);
  remove_contents(root);
  // The host's rm is needed only if the emptied root still cannot be removed under Wine. On
  // Windows a failure here is passed over, as a destructor should not throw.
  if (::RemoveDirectoryW(root.c_str()) || !is_wine()) return;
  // Wine hides a host link that leads nowhere, so nothing above saw it.
  const std::string name = unix_name(root);
  if (!name.empty()) start_host(L"Z:\\bin\\rm", {"rm", "-rf", "--", name});
  wait_for([&] { return is_gone(root); });
}

void write_file(const std::string& path, const std::string& content) {
  // CREATE_ALWAYS replaces the content of an existing file. Share mode 0 makes the open fail while
  // another handle to the file is open for reading or writing.
  const handle file(::CreateFileW(long_path(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  // A failed ASSERT leaves only this function; the calling test goes on unless it checks for the
  // failure.
  ASSERT_TRUE(file.is_open()) << "cannot create " << path << ": error " << ::GetLastError();
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &written,
                          nullptr) &&
              written == content.size())
      << "cannot write " << path;
}

std::string read_file(const std::string& path) {
  // Sharing everything lets a test read a file that another handle still has open, provided that
  // handle shares reading.
  const handle file(::CreateFileW(long_path(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_open()) {
    ADD_FAILURE() << "cannot open " << path << ": error " << ::GetLastError();
    return {};
  }
  std::string content;
  char buffer[65536];
  DWORD n = 0;
  // The end of the file shows as a successful read of zero bytes.
  while (::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr) && n > 0)
    content.append(buffer, n);
  return content;
}

void make_directories(const std::string& root, const std::string& relative) {
  std::string path = root;
  for (std::size_t pos = 0; pos < relative.size();) {
    // Either slash ends a part, and empty parts are skipped: "a//b" creates root\a and then
    // root\a\b. CreateDirectoryW makes one level at a time, so `root` itself must exist.
    std::size_t end = relative.find_first_of("/\\", pos);
    if (end == std::string::npos) end = relative.size();
    if (end > pos) {
      path += '\\';
      path.append(relative, pos, end - pos);
      if (!::CreateDirectoryW(long_path(path).c_str(), nullptr) &&
          ::GetLastError() != ERROR_ALREADY_EXISTS)
        ADD_FAILURE() << "cannot create " << path << ": error " << ::GetLastError();
    }
    pos = end + 1;
  }
}

// What the entry itself is, a reparse point not followed. The read-only
// attribute stands for the write bits; times are whole seconds.
struct stat status_of(const std::string& path) {
  struct stat st {};
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(long_path(path).c_str(), GetFileExInfoStandard, &data)) {
    ADD_FAILURE() << "no status for " << path << ": error " << ::GetLastError();
    return st;
  }
  const auto seconds = [](FILETIME t) {
    const unsigned long long ticks =
        (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    // File times count 100 ns steps from 1601, and 11644473600 is the number of seconds from then
    // to 1970. So 116444736000000000 ticks give 0.
    return static_cast<time_t>(ticks / 10000000 - 11644473600ULL);
  };
  const bool is_dir = data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  const bool is_read_only = data.dwFileAttributes & FILE_ATTRIBUTE_READONLY;
  st.st_mode = static_cast<unsigned short>((is_dir ? S_IFDIR | S_IEXEC : S_IFREG) | S_IREAD |
                                           (is_read_only ? 0 : S_IWRITE));
  // The link count is fixed, not read; file_information gives the real one.
  st.st_nlink = 1;
  st.st_size = static_cast<_off_t>(data.nFileSizeLow);
  st.st_atime = seconds(data.ftLastAccessTime);
  st.st_mtime = seconds(data.ftLastWriteTime);
  // This is the creation time, unlike POSIX, where the field tells of the last status change.
  st.st_ctime = seconds(data.ftCreationTime);
  return st;
}

BY_HANDLE_FILE_INFORMATION file_information(const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory. Leaving out
  // FILE_FLAG_OPEN_REPARSE_POINT makes the open follow links.
  const handle h(::CreateFileW(long_path(path).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  EXPECT_TRUE(h.is_open()) << path;
  EXPECT_TRUE(::GetFileInformationByHandle(h.get(), &info)) << path;
  return info;
}

unsigned long long as_ticks(FILETIME t) {
  return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

FILETIME as_filetime(unsigned long long ticks) {
  // The first cast keeps the low 32 bits: 0x100000002 splits into low 2 and high 1, which as_ticks
  // joins again.
  return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

void set_file_times(const std::string& path, unsigned long long write, unsigned long long access) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory cannot be opened, so `path` must name a file.
  const handle h(::CreateFileW(long_path(path).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(h.is_open()) << path;
  const FILETIME a = as_filetime(access);
  const FILETIME w = as_filetime(write);
  // A null pointer leaves that time as it is, so the creation time is never changed.
  EXPECT_TRUE(::SetFileTime(h.get(), nullptr, access != 0 ? &a : nullptr, &w)) << path;
}

bool read_only_is_enforced() {
  // Found out by trying, once per process. `file` is declared after `dir` and so destroyed first,
  // before the tree is removed; the destructor of `dir` clears the probe's read-only attribute.
  static const bool enforced = [] {
    const temp_dir dir;
    write_file(dir / "probe", "x");
    const std::wstring path = long_path(dir / "probe");
    ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY);
    const handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    return !file.is_open();
  }();
  return enforced;
}

bool set_listing_allowed(const std::string& path, bool allowed) {
  const std::wstring wide = long_path(path);
  const std::string name = unix_name(wide);
  if (!is_wine() || name.empty()) return false;
  start_host(L"Z:\\bin\\chmod", {"chmod", allowed ? "755" : "000", "--", name});
  // Success is judged by opening the directory for listing, not by what chmod did. For root, mode
  // 000 stops nothing, so taking the right away waits the full ten seconds and then gives false.
  return wait_for([&] {
    const handle dir(::CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return dir.is_open() == allowed;
  });
}

bool make_host_fifo(const std::string& path, const std::string& content) {
  if (!is_wine()) return false;
  if (content.size() <= 64 * 1024) throw std::invalid_argument("no longer than a pipe holds");
  write_file(path + ".in", content);
  // Wine opens a FIFO without waiting for its writer, and a read with no
  // writer gives the end: the FIFO is held open under another name before
  // it takes its own. Read and write, that open waits for no reader.
  write_file(path + ".sh",
             "mkfifo -- \"$1.new\" && exec 3<>\"$1.new\" && mv -- \"$1.new\" \"$1\" &&\n"
             "timeout 60 cat -- \"$2\" >&3\n");
  const std::wstring fifo = long_path(path);
  const std::string fifo_name = unix_name(fifo);
  const std::string content_name = unix_name(long_path(path + ".in"));
  const std::string script_name = unix_name(long_path(path + ".sh"));
  if (fifo_name.empty() || content_name.empty() || script_name.empty()) return false;
  // The script sees the FIFO's name as $1 and the content file as $2; as an argument of sh it
  // needs no execute permission. The search below finds `path` only after the mv, when descriptor
  // 3 already holds the FIFO open.
  start_host(L"Z:\\bin\\sh", {"sh", script_name, fifo_name, content_name});
  // Wine gives no attributes of a FIFO held open, but lists it.
  return wait_for([&] {
    WIN32_FIND_DATAW found;
    const HANDLE search = ::FindFirstFileExW(fifo.c_str(), FindExInfoBasic, &found,
                                             FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return false;
    ::FindClose(search);
    return true;
  });
}

namespace {

bool make_symlink(const std::string& link, const std::string& target, DWORD flags) {
  const std::wstring link_path = long_path(link);
  const std::wstring target_path = long_path(target);
  if (!::CreateSymbolicLinkW(link_path.c_str(), target_path.c_str(),
                             flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
      ::GetLastError() == ERROR_INVALID_PARAMETER)
    // Systems before developer mode know no unprivileged flag.
    ::CreateSymbolicLinkW(link_path.c_str(), target_path.c_str(), flags);
  // The entry itself is checked, whatever CreateSymbolicLinkW returned, and only its absence under
  // Wine leads to the host's ln.
  if (is_link(link)) return true;
  if (!is_wine()) return false;
  const std::string from = unix_name(link_path);
  const std::string to = unix_name(target_path);
  if (from.empty() || to.empty()) return false;
  start_host(L"Z:\\bin\\ln", {"ln", "-s", "--", to, from});
  // Wine shows a host link to a directory as a reparse point, and one to a
  // file as the file itself.
  if (flags & SYMBOLIC_LINK_FLAG_DIRECTORY) return wait_for([&] { return is_link(link); });
  // Wine hides a link that leads nowhere, so this succeeds only if the target exists.
  return wait_for([&] { return !is_gone(link_path); });
}

}  // namespace

bool make_directory_symlink(const std::string& link, const std::string& target) {
  return make_symlink(link, target, SYMBOLIC_LINK_FLAG_DIRECTORY);
}

bool make_file_symlink(const std::string& link, const std::string& target) {
  return make_symlink(link, target, 0);
}

bool make_junction(const std::string& link, const std::string& target) {
  const std::wstring link_path = long_path(link);
  // A junction starts as an empty directory that is then given reparse data. A name already in use
  // gives false and is left untouched.
  if (!::CreateDirectoryW(link_path.c_str(), nullptr)) return false;
  // The target as an NT path ("\??\C:\..."), and as it is shown.
  std::wstring substitute = long_path(target);
  substitute[1] = L'?';
  const std::wstring print = substitute.substr(4);
  // For "C:\t" the names take (8 + 1 + 4 + 1) * 2 = 28 bytes. With 16 bytes before them the
  // storage is 44, data_length is 36 and print_offset is 18.
  const std::size_t names_size = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
  std::vector<unsigned char> storage(offsetof(mount_point_buffer, names) + names_size);
  auto* buffer = reinterpret_cast<mount_point_buffer*>(storage.data());
  buffer->tag = IO_REPARSE_TAG_MOUNT_POINT;
  buffer->data_length = static_cast<WORD>(4 * sizeof(WORD) + names_size);
  buffer->substitute_offset = 0;
  buffer->substitute_length = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  buffer->print_offset = static_cast<WORD>((substitute.size() + 1) * sizeof(wchar_t));
  buffer->print_length = static_cast<WORD>(print.size() * sizeof(wchar_t));
  // Both names are copied with their terminating nulls, which the offsets allow for but the
  // lengths do not count.
  std::memcpy(buffer->names, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(buffer->names + substitute.size() + 1, print.c_str(),
              (print.size() + 1) * sizeof(wchar_t));
  bool made = false;
  {
    // FILE_FLAG_OPEN_REPARSE_POINT opens the entry itself. The surrounding block ends the handle's
    // life before the check and the removal below, since an unshared open handle would block
    // RemoveDirectoryW.
    const handle dir(::CreateFileW(link_path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                   nullptr));
    DWORD returned = 0;
    made = dir.is_open() &&
           ::DeviceIoControl(dir.get(), FSCTL_SET_REPARSE_POINT, storage.data(),
                             static_cast<DWORD>(storage.size()), nullptr, 0, &returned, nullptr);
  }
  if (made && is_link(link)) return true;
  ::RemoveDirectoryW(link_path.c_str());
  return false;
}

}  // namespace test_support
