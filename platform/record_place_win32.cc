// SPDX-License-Identifier: MIT
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_errors.h"
#include "platform/path_syntax.h"
#include "platform/record_place.h"
#include "platform/win32_error.h"
#include "platform/win32_handle.h"
#include "platform/win32_path.h"
#include "text/utf16.h"

// The records' place on Windows: files mapped through the system's cache,
// opened with no sharing. That is the lock: no other open of the file
// succeeds while its handle lives, and the system closes the handle when
// the process ends, however it ends.
//
// The folder's owner and access are not checked, as they are on Linux:
// %LOCALAPPDATA% lies in the user's profile, which only the user, the
// system and the administrators may write to, and the folder made there
// inherits that. Reading the same from a security descriptor would mean
// judging every entry of its access list; an administrator, the only
// other who could have made the folder, could as well write the user's
// files directly.
namespace platform {
namespace {

constexpr std::string_view k_record_suffix = ".record";
constexpr std::string_view k_record_pattern = "*.record";
constexpr DWORD k_record_access = GENERIC_READ | GENERIC_WRITE | DELETE;
// A holder lets others read alone: a second holder, which asks to write,
// is refused while the first lives. A looker lets the holder do anything.
constexpr DWORD k_holder_sharing = FILE_SHARE_READ;
constexpr DWORD k_looker_sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Windows 10's class of a deletion that takes the name at once, which the
// MinGW headers declare only under a version test no build passes.
constexpr auto k_disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

// What a drive or a share begins with: a value that is no such path would
// be taken from the current folder.
bool is_absolute(std::string_view path) {
  const std::size_t anchor = anchor_length(path);
  return (anchor == 3 && path[1] == ':') || (anchor > 2 && is_separator(path[1]));
}

// %LOCALAPPDATA% where it is an absolute path; empty otherwise.
std::string local_app_data() {
  std::wstring value(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        ::GetEnvironmentVariableW(L"LOCALAPPDATA", value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};
    // Too small, the call gives the size the value needs, its null included.
    const bool fits = n < value.size();
    value.resize(n);
    if (fits) break;
  }
  const std::string path = text::to_utf8(value);
  return is_absolute(path) ? path : std::string();
}

// Where the volume part of an extended path ends: the separator after
// "\\?\C:" or after "\\?\UNC\server\share".
std::size_t volume_end(std::wstring_view path) {
  const bool is_share = path.starts_with(L"\\\\?\\UNC\\");
  std::size_t at = is_share ? 8 : 4;
  for (int parts = is_share ? 2 : 1; parts > 0; --parts) {
    at = path.find(L'\\', at);
    if (at == std::wstring_view::npos) return path.size();
    ++at;
  }
  return at - 1;
}

// Makes the folder `path` and the missing ones above it, from the nearest
// one that is there.
std::error_code make_folders(const std::wstring& path) {
  if (::CreateDirectoryW(path.c_str(), nullptr)) return {};
  const DWORD error = ::GetLastError();
  if (error == ERROR_ALREADY_EXISTS) return {};
  const std::size_t parent = path.find_last_of(L'\\');
  if (error != ERROR_PATH_NOT_FOUND || parent == std::wstring::npos || parent <= volume_end(path))
    return win32_error(error);
  if (std::error_code ec = make_folders(path.substr(0, parent))) return ec;
  if (::CreateDirectoryW(path.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS)
    return {};
  return last_win32_error();
}

// Gives the new file its `size` bytes. Where the file system reserves no
// room, setting the end alone allocates the blocks of a file that is not
// sparse, which a new one is not.
std::error_code allocate(HANDLE file, std::size_t size) {
  FILE_ALLOCATION_INFO allocation;
  allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
  if (!::SetFileInformationByHandle(file, FileAllocationInfo, &allocation, sizeof allocation) &&
      !is_unsupported_call(::GetLastError()))
    return last_win32_error();
  FILE_END_OF_FILE_INFO end;
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!::SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end))
    return last_win32_error();
  return {};
}

// Marks the open file to go: at once where the file system removes a name
// while the file is open, else when its last handle closes.
std::error_code delete_open_file(HANDLE file) {
  FILE_DISPOSITION_INFO_EX at_once;
  at_once.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS;
  if (::SetFileInformationByHandle(file, k_disposition_info_ex, &at_once, sizeof at_once))
    return {};
  if (!is_unsupported_call(::GetLastError())) return last_win32_error();
  FILE_DISPOSITION_INFO on_close;
  on_close.DeleteFile = TRUE;
  if (::SetFileInformationByHandle(file, FileDispositionInfo, &on_close, sizeof on_close))
    return {};
  return last_win32_error();
}

class win32_record_file final : public record_file {
 public:
  win32_record_file(std::string path, unique_handle file, void* view, std::size_t size)
      : m_path(std::move(path)),
        m_file(std::move(file)),
        m_view(static_cast<std::uint8_t*>(view)),
        m_size(size) {}
  ~win32_record_file() override { unmap(); }

  const std::string& path() const override { return m_path; }
  std::span<std::uint8_t> memory() override { return {m_view, m_view != nullptr ? m_size : 0}; }

  // The system deletes no file while a view of it is mapped: the view goes
  // first, and the memory with it.
  std::error_code remove() override {
    unmap();
    return delete_open_file(m_file.get());
  }

 private:
  void unmap() {
    if (m_view != nullptr) ::UnmapViewOfFile(std::exchange(m_view, nullptr));
  }

  std::string m_path;
  unique_handle m_file;
  std::uint8_t* m_view;
  std::size_t m_size;
};

class win32_record_place final : public record_place {
 public:
  explicit win32_record_place(std::string folder)
      : m_is_known(!folder.empty()), m_path(m_is_known ? folder : std::string("%LOCALAPPDATA%")) {
    if (needs_separator(m_path)) m_path += k_separator;
    m_path += "tocrlf";
  }

  const std::string& path() const override { return m_path; }

  std::error_code create(std::size_t size, std::unique_ptr<record_file>& out) override {
    std::wstring folder;
    if (std::error_code ec = folder_path(folder)) return ec;
    if (std::error_code ec = make_folders(folder)) return ec;
    static std::atomic<unsigned> counter = 0;
    for (;;) {
      const std::string name = std::to_string(::GetCurrentProcessId()) + "-" +
                               std::to_string(counter++) + std::string(k_record_suffix);
      unique_handle file(::CreateFileW(child_path(folder, name).c_str(), k_record_access,
                                       k_holder_sharing, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                       nullptr));
      if (!file.is_open() && ::GetLastError() == ERROR_FILE_EXISTS) continue;
      if (!file.is_open()) return last_win32_error();
      std::error_code ec = allocate(file.get(), size);
      if (!ec) ec = map(name, file, size, true, out);
      if (ec) (void)delete_open_file(file.get());
      return ec;
    }
  }

  std::error_code list(std::vector<std::string>& names) override {
    names.clear();
    if (!m_is_known) return {};
    std::wstring folder;
    if (std::error_code ec = folder_path(folder)) return ec;
    WIN32_FIND_DATAW found;
    const HANDLE search =
        ::FindFirstFileExW(child_path(folder, std::string(k_record_pattern)).c_str(),
                           FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
      const DWORD error = ::GetLastError();
      // No such name, or no folder.
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
      return win32_error(error);
    }
    do {
      std::string name;
      text::append_utf8(name, std::wstring_view(found.cFileName));
      // The pattern matches short names and any case too.
      if (is_regular(found.dwFileAttributes) && name.size() > k_record_suffix.size() &&
          name.ends_with(k_record_suffix))
        names.push_back(std::move(name));
    } while (::FindNextFileW(search, &found));
    const DWORD error = ::GetLastError();
    ::FindClose(search);
    return error == ERROR_NO_MORE_FILES ? std::error_code{} : win32_error(error);
  }

  std::error_code take(const std::string& name, std::unique_ptr<record_file>& out) override {
    return open_record(name, true, out);
  }

  std::error_code look(const std::string& name, std::unique_ptr<record_file>& out) override {
    return open_record(name, false, out);
  }

 private:
  // Opens record `name` to hold it, which no other holder may at once, or
  // to look at it, whoever holds it.
  std::error_code open_record(const std::string& name, bool holds,
                              std::unique_ptr<record_file>& out) {
    if (!m_is_known) return std::make_error_code(std::errc::no_such_file_or_directory);
    std::wstring folder;
    if (std::error_code ec = folder_path(folder)) return ec;
    // A link is opened as itself, and refused below.
    unique_handle file(::CreateFileW(child_path(folder, name).c_str(),
                                     holds ? k_record_access : GENERIC_READ,
                                     holds ? k_holder_sharing : k_looker_sharing, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.is_open()) {
      const DWORD error = ::GetLastError();
      return error == ERROR_SHARING_VIOLATION ? make_error_code(file_error::busy)
                                              : win32_error(error);
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(file.get(), &info)) return last_win32_error();
    if (!is_regular(info.dwFileAttributes)) return make_error_code(file_error::not_private);
    const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    return map(name, file, static_cast<std::size_t>(size), holds, out);
  }

  static bool is_regular(DWORD attributes) {
    return (attributes &
            (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  }

  // The folder's wide path. Without the variable there is none: the
  // literal name would be made in the current folder.
  std::error_code folder_path(std::wstring& out) const {
    if (!m_is_known) return win32_error(ERROR_ENVVAR_NOT_FOUND);
    return extended_path(m_path, out);
  }

  // Maps `file` whole, for writing where `writes`; a file left empty by a
  // run killed as it made it has nothing to map.
  std::error_code map(const std::string& name, unique_handle& file, std::size_t size, bool writes,
                      std::unique_ptr<record_file>& out) {
    void* view = nullptr;
    if (size != 0) {
      // The view holds the mapping; its handle closes here, so that the
      // view alone stands in the way of the file's deletion.
      const unique_handle mapping(::CreateFileMappingW(
          file.get(), nullptr, writes ? PAGE_READWRITE : PAGE_READONLY, 0, 0, nullptr));
      if (!mapping.is_open()) return last_win32_error();
      view = ::MapViewOfFile(mapping.get(), writes ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0, size);
      if (view == nullptr) return last_win32_error();
    }
    out = std::make_unique<win32_record_file>(m_path + k_separator + name, std::move(file), view,
                                              size);
    return {};
  }

  bool m_is_known;
  std::string m_path;
};

}  // namespace

std::error_code open_user_record_place(std::unique_ptr<record_place>& out) {
  out = std::make_unique<win32_record_place>(local_app_data());
  return {};
}

}  // namespace platform
