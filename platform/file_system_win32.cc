// SPDX-License-Identifier: MIT
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/backup_copy.h"
#include "platform/file_system.h"
#include "platform/input_wait.h"
#include "platform/listing_cache.h"
#include "platform/offset_reader.h"
#include "platform/path_lies_below.h"
#include "platform/rewriter_base.h"
#include "platform/system_file_system.h"
#include "platform/win32_error.h"
#include "platform/win32_handle.h"
#include "platform/win32_path.h"
#include "text/utf16.h"

// The Windows file system. A directory is held open by a handle, which
// lists it; its entries are reached by their full paths in the "\\?\"
// form, which the system takes as they are: no length limit of 260
// characters, no rewriting of names that end in a dot or a space, and
// names such as "nul.txt" are files, not devices. A file is read or written
// only if the final path of the handle opened for it, links followed, lies
// inside the root's.
namespace platform {
namespace {

// At most 1 GiB per call keeps every count well inside a DWORD.
constexpr std::size_t k_max_transfer = std::size_t{1} << 30;
constexpr DWORD k_share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The attributes a backup takes from its original; the read-only bit is
// the permission bit that Windows has.
constexpr DWORD k_copied_attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                      FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

file_kind kind_of(DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return file_kind::directory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return file_kind::other;
  return file_kind::regular;
}

// Where what an open handle stands for lies, as the system resolved it
// with every link followed: its volume and its path from the volume's root.
// This is the name the final path of a handle is made of; asked for
// directly, it has no length limit (Wine's final path stops at 260
// characters) and no prefix forms to tell apart.
struct resolved_location {
  DWORD volume = 0;
  std::wstring path;
};

std::error_code location_of(HANDLE handle, resolved_location& out) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handle, &info)) return last_win32_error();
  // Room for the longest name the system has, 32,767 characters.
  alignas(FILE_NAME_INFO) thread_local unsigned char storage[sizeof(FILE_NAME_INFO) + 65536];
  if (!::GetFileInformationByHandleEx(handle, FileNameInfo, storage, sizeof storage))
    return last_win32_error();
  const auto* name = reinterpret_cast<const FILE_NAME_INFO*>(storage);
  out.volume = info.dwVolumeSerialNumber;
  out.path.assign(name->FileName, name->FileNameLength / sizeof(wchar_t));
  return {};
}

// Names compared as the system compares them: without regard to case.
bool same_names(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

bool lies_below(const resolved_location& file, const resolved_location& root) {
  return file.volume == root.volume &&
         path_lies_below<wchar_t>(file.path, root.path, L'\\', same_names);
}

// Where the files a directory hands out may lie: below the root of its
// tree, or, for a directory opened by its own path (`directory` set), in
// that directory itself, reached through no link.
struct tree_bounds {
  const resolved_location* root = nullptr;
  const resolved_location* directory = nullptr;
};

// Whether `file`, opened by `path`, is the entry of that name right in the
// directory at `directory`.
bool lies_in(const resolved_location& file, const resolved_location& directory,
             std::wstring_view path) {
  const std::wstring_view name = path.substr(path.find_last_of(L'\\') + 1);
  const std::wstring_view dir_path = directory.path;
  const std::size_t separator = dir_path.empty() || dir_path.back() != L'\\' ? 1 : 0;
  const std::wstring_view file_path = file.path;
  return file.volume == directory.volume &&
         file_path.size() == dir_path.size() + separator + name.size() &&
         same_names(file_path.substr(0, dir_path.size()), dir_path) &&
         (separator == 0 || file_path[dir_path.size()] == L'\\') &&
         same_names(file_path.substr(file_path.size() - name.size()), name);
}

// Opens `path` with `access` and `flags`, links followed, and keeps the
// handle only if what it stands for lies within `bounds` (when given); it
// fails as outside the tree otherwise. The test is made
// on the handle that is then used, so swapping a file for a link at any
// moment cannot lead out.
std::error_code open_in_tree(const std::wstring& path, DWORD access, DWORD share, DWORD flags,
                             const tree_bounds* bounds, unique_handle& out) {
  unique_handle file(
      ::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr));
  if (!file.is_open()) return last_win32_error();
  if (bounds) {
    resolved_location location;
    if (std::error_code ec = location_of(file.get(), location)) return ec;
    const bool inside = lies_below(location, *bounds->root) ||
                        (bounds->directory && lies_in(location, *bounds->directory, path));
    if (!inside) return make_error_code(file_error::outside_tree);
  }
  out = std::move(file);
  return {};
}

// A reparse point that stands for another name (a symbolic link, a
// junction): the walk offers it but never enters it. An unknown tag counts
// as one, so that no loop can form.
bool is_name_surrogate(DWORD attributes, DWORD tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         (tag == 0 || IsReparseTagNameSurrogate(tag));
}

// What a listing of its directory tells of the entry at `path`: its
// attributes and, for a reparse point, its tag. Asked of the directory, not
// of the entry opened: Wine opens a link as its target even when told to
// open the link itself. The search takes wildcards, so the entry it finds
// must bear the name asked for, long or short.
std::error_code entry_as_listed(const std::wstring& path, DWORD& attributes, DWORD& tag) {
  WIN32_FIND_DATAW found;
  const HANDLE search = ::FindFirstFileExW(path.c_str(), FindExInfoStandard, &found,
                                           FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return last_win32_error();
  ::FindClose(search);
  const std::wstring_view name = std::wstring_view(path).substr(path.find_last_of(L'\\') + 1);
  if (!same_names(name, found.cFileName) && !same_names(name, found.cAlternateFileName))
    return win32_error(ERROR_INVALID_NAME);
  attributes = found.dwFileAttributes;
  // For a reparse point the search gives its tag here.
  tag = found.dwReserved0;
  return {};
}

// The attributes and times of what `path` leads to, links followed, if it
// lies within `bounds` (when given).
std::error_code followed_information(const std::wstring& path, const tree_bounds* bounds,
                                     BY_HANDLE_FILE_INFORMATION& info) {
  unique_handle h;
  if (std::error_code ec = open_in_tree(path, FILE_READ_ATTRIBUTES, k_share_all,
                                        FILE_FLAG_BACKUP_SEMANTICS, bounds, h))
    return ec;
  if (!::GetFileInformationByHandle(h.get(), &info)) return last_win32_error();
  return {};
}

// The kind of `path`, links followed, and only within `bounds` (when
// given). The plain attribute query answers for everything but a reparse
// point, which takes an open to follow.
std::error_code status_of(const std::wstring& path, const tree_bounds* bounds, file_kind& kind) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_win32_error();
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    kind = kind_of(attributes);
    return {};
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (std::error_code ec = followed_information(path, bounds, info)) return ec;
  kind = kind_of(info.dwFileAttributes);
  return {};
}

// One read of at most `size` bytes; `read` is 0 at the end of the file,
// and at the end of a pipe, whose writer closing it is no error.
std::error_code read_some(HANDLE file, std::uint8_t* data, std::size_t size, std::size_t& read) {
  const DWORD chunk = static_cast<DWORD>(std::min(size, k_max_transfer));
  DWORD n = 0;
  read = 0;
  if (!::ReadFile(file, data, chunk, &n, nullptr))
    return ::GetLastError() == ERROR_BROKEN_PIPE ? std::error_code{} : last_win32_error();
  read = n;
  return {};
}

// The OVERLAPPED of a synchronous call at `offset`: it says where, and the
// call still waits until done.
OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

std::error_code write_all_at(HANDLE file, std::span<const std::uint8_t> data,
                             std::uint64_t offset) {
  for (std::size_t done = 0; done < data.size();) {
    const DWORD chunk = static_cast<DWORD>(std::min(data.size() - done, k_max_transfer));
    OVERLAPPED at = at_offset(offset + done);
    DWORD n = 0;
    if (!::WriteFile(file, data.data() + done, chunk, &n, &at)) return last_win32_error();
    done += n;
  }
  return {};
}

std::error_code read_all_at(HANDLE file, std::span<std::uint8_t> out, std::uint64_t offset) {
  for (std::size_t done = 0; done < out.size();) {
    const DWORD chunk = static_cast<DWORD>(std::min(out.size() - done, k_max_transfer));
    OVERLAPPED at = at_offset(offset + done);
    DWORD n = 0;
    if (!::ReadFile(file, out.data() + done, chunk, &n, &at)) {
      if (::GetLastError() == ERROR_HANDLE_EOF)
        return make_error_code(file_error::changed_since_read);
      return last_win32_error();
    }
    if (n == 0) return make_error_code(file_error::changed_since_read);
    done += n;
  }
  return {};
}

// Gives the file room for `size` bytes before any is written, so that a
// full disk or quota fails the rewrite while the file is still whole. A
// file system without the call leaves `has_room` false.
std::error_code reserve_space(HANDLE file, LONGLONG size, bool& has_room) {
  FILE_ALLOCATION_INFO allocation;
  allocation.AllocationSize.QuadPart = size;
  has_room = true;
  if (::SetFileInformationByHandle(file, FileAllocationInfo, &allocation, sizeof allocation))
    return {};
  const DWORD error = ::GetLastError();
  if (!is_unsupported_call(error)) return win32_error(error);
  has_room = false;
  return {};
}

// Reads the next bytes at `offset`, as many as one call gives; 0 at the end.
std::error_code read_some_at(HANDLE file, std::uint64_t offset, std::span<std::uint8_t> out,
                             std::size_t& read) {
  OVERLAPPED at = at_offset(offset);
  DWORD n = 0;
  const DWORD chunk = static_cast<DWORD>(std::min(out.size(), k_max_transfer));
  if (!::ReadFile(file, out.data(), chunk, &n, &at) && ::GetLastError() != ERROR_HANDLE_EOF)
    return last_win32_error();
  read = n;
  return {};
}

// Copies all of `from` to `to` from offset 0, through `scratch`, at explicit
// offsets: `from` may be a rewrite's handle, whose own position says
// nothing.
std::error_code copy_content(HANDLE from, HANDLE to, std::span<std::uint8_t> scratch) {
  for (std::uint64_t at = 0;;) {
    std::size_t n = 0;
    if (std::error_code ec = read_some_at(from, at, scratch, n)) return ec;
    if (n == 0) return {};
    if (std::error_code ec = write_all_at(to, scratch.first(n), at)) return ec;
    at += n;
  }
}

file_state state_of(const BY_HANDLE_FILE_INFORMATION& info) {
  const auto join = [](DWORD high, DWORD low) { return std::uint64_t{high} << 32 | low; };
  return {{info.dwVolumeSerialNumber, join(info.nFileIndexHigh, info.nFileIndexLow)},
          {join(info.nFileSizeHigh, info.nFileSizeLow),
           static_cast<std::int64_t>(
               join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime))}};
}

// What the system says of `file` in `info`, and the state it tells in `out`.
std::error_code take_state_of(HANDLE file, BY_HANDLE_FILE_INFORMATION& info, file_state& out) {
  if (!::GetFileInformationByHandle(file, &info)) return last_win32_error();
  out = state_of(info);
  return {};
}

std::error_code state_of(HANDLE file, file_state& out) {
  BY_HANDLE_FILE_INFORMATION info;
  return take_state_of(file, info, out);
}

class win32_reader final : public file_reader {
 public:
  explicit win32_reader(unique_handle file) : m_file(std::move(file)) {}

  std::error_code state(file_state& out) override { return state_of(m_file.get(), out); }

  std::error_code read(std::span<std::uint8_t> out, std::size_t& read) override {
    return read_some(m_file.get(), out.data(), out.size(), read);
  }

 private:
  unique_handle m_file;
};

// Where a list of paths comes from, which says how its input is waited for.
enum class list_source { file, pipe, console };

list_source source_of(HANDLE file) {
  DWORD mode = 0;
  switch (::GetFileType(file)) {
    case FILE_TYPE_PIPE: return list_source::pipe;
    case FILE_TYPE_CHAR:
      return ::GetConsoleMode(file, &mode) ? list_source::console : list_source::file;
    default: return list_source::file;
  }
}

// Whether a read of `pipe` returns at once: bytes wait in it, or its writer
// has closed it and the read gives the end. Some pipes cannot be looked
// into, such as those Wine gives for a pipe or FIFO of its host: then
// ERROR_NOT_SUPPORTED.
std::error_code pipe_ready(HANDLE pipe, bool& ready) {
  DWORD available = 0;
  ready = true;
  if (::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
    ready = available != 0;
    return {};
  }
  return ::GetLastError() == ERROR_BROKEN_PIPE ? std::error_code{} : last_win32_error();
}

// A list of paths, read from a file, a pipe or the console. Input that may
// never come (the console, a pipe whose writer waits) is waited for only
// until an interrupt comes, which the read then reports as
// std::errc::interrupted. Neither a pipe nor the console can be waited for
// together with the interrupt, so the wait looks again every so often; a
// pipe that cannot be looked into is read with reads that wait.
class list_reader final : public file_reader {
 public:
  list_reader(unique_handle file, interrupt_query interrupted)
      : m_file(std::move(file)),
        m_source(source_of(m_file.get())),
        m_interrupted(std::move(interrupted)) {}

  std::error_code state(file_state& out) override { return state_of(m_file.get(), out); }

  std::error_code read(std::span<std::uint8_t> out, std::size_t& read) override {
    if (std::error_code ec = wait_for_input()) return ec;
    const std::error_code ec = read_some(m_file.get(), out.data(), out.size(), read);
    if (m_source == list_source::console && (ec || read == 0) && interrupted_meanwhile())
      return std::make_error_code(std::errc::interrupted);
    return ec;
  }

 private:
  std::error_code wait_for_input() {
    // A pipe is looked at soon again while its writer is busy, less often
    // the longer it stays empty.
    DWORD pause = 1;
    return platform::wait_for_input(m_interrupted, [&](bool& ready) {
      const DWORD this_pause = std::exchange(pause, std::min(2 * pause, k_interrupt_check_ms));
      return wait_once(this_pause, ready);
    });
  }

  // Looks whether input is there, waiting `pause` for a pipe that is empty.
  std::error_code wait_once(DWORD pause, bool& ready) {
    ready = true;
    if (m_source == list_source::pipe) {
      const std::error_code ec = pipe_ready(m_file.get(), ready);
      // Read as a file is, then: each read waits, and an interrupt ends the
      // run once it returns.
      if (ec == win32_error(ERROR_NOT_SUPPORTED)) {
        m_source = list_source::file;
        return {};
      }
      if (ec) return ec;
      if (!ready) ::Sleep(pause);
    } else if (m_source == list_source::console) {
      // Signalled by any input event: the read may still wait for a line.
      const DWORD waited = ::WaitForSingleObject(m_file.get(), k_interrupt_check_ms);
      if (waited == WAIT_FAILED) return last_win32_error();
      ready = waited == WAIT_OBJECT_0;
    }
    return {};
  }

  // Ctrl-C and Ctrl-Break end a read of the console that waits for a line,
  // with nothing read; the handler that records them runs on a thread of
  // its own, which is given a moment to do so.
  bool interrupted_meanwhile() const {
    for (DWORD waited = 0; waited < k_handler_grace_ms; waited += k_handler_check_ms) {
      if (m_interrupted() != 0) return true;
      ::Sleep(k_handler_check_ms);
    }
    return m_interrupted() != 0;
  }

  static constexpr DWORD k_interrupt_check_ms = 100;
  static constexpr DWORD k_handler_grace_ms = 250;
  static constexpr DWORD k_handler_check_ms = 10;
  unique_handle m_file;
  list_source m_source;
  interrupt_query m_interrupted;
};

// Sets what `basic` gives of a file's times and attributes, on an open
// handle; a time or the attributes left 0 stay as they are.
std::error_code set_basic_information(HANDLE file, FILE_BASIC_INFO basic) {
  if (!::SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic))
    return last_win32_error();
  return {};
}

LARGE_INTEGER as_integer(FILETIME t) {
  LARGE_INTEGER i;
  i.LowPart = t.dwLowDateTime;
  i.HighPart = static_cast<LONG>(t.dwHighDateTime);
  return i;
}

// Renames the file open as `file`, with DELETE access, to `to`: through
// the handle, so that whoever holds it holds it under its new name. A
// read-only file at `to` (the backup of a read-only original, say) is
// replaced like any other, as rename does on POSIX; a directory there is
// not.
std::error_code rename_open_file(HANDLE file, const std::wstring& to) {
  std::vector<unsigned char> storage(sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t));
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
  std::copy(to.begin(), to.end(), rename->FileName);
  const DWORD size = static_cast<DWORD>(storage.size());
  if (::SetFileInformationByHandle(file, FileRenameInfo, rename, size)) return {};
  const std::error_code failure = last_win32_error();
  const DWORD existing = ::GetFileAttributesW(to.c_str());
  const bool is_read_only_file = existing != INVALID_FILE_ATTRIBUTES &&
                                 (existing & FILE_ATTRIBUTE_READONLY) &&
                                 !(existing & FILE_ATTRIBUTE_DIRECTORY);
  if (failure != std::errc::permission_denied || !is_read_only_file) return failure;
  if (!::SetFileAttributesW(to.c_str(), existing & ~DWORD{FILE_ATTRIBUTE_READONLY})) return failure;
  if (::SetFileInformationByHandle(file, FileRenameInfo, rename, size)) return {};
  const std::error_code retry_failure = last_win32_error();
  ::SetFileAttributesW(to.c_str(), existing);
  return retry_failure;
}

// Deletes the file open as `file`, with DELETE access, once every handle
// to it is closed; a read-only one too.
std::error_code delete_open_file(HANDLE file) {
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (std::error_code ec = set_basic_information(file, basic)) return ec;
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (!::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition))
    return last_win32_error();
  return {};
}

// A handle's reads are told to leave the file's last-access time as it
// was, where the handle may write attributes. A system that will not is no
// reason to stop the read.
void keep_access_time(HANDLE file) {
  FILETIME unchanged = {0xFFFFFFFF, 0xFFFFFFFF};
  (void)::SetFileTime(file, nullptr, &unchanged, nullptr);
}

// open_in_tree for reading with `access`, with the right to write
// attributes as well so that the reads keep the access time (see
// keep_access_time); where that right is refused, without it.
std::error_code open_to_read_in_tree(const std::wstring& path, DWORD access, DWORD flags,
                                     const tree_bounds* bounds, unique_handle& out) {
  std::error_code ec =
      open_in_tree(path, access | FILE_WRITE_ATTRIBUTES, k_share_all, flags, bounds, out);
  if (!ec) {
    keep_access_time(out.get());
    return {};
  }
  if (ec != win32_error(ERROR_ACCESS_DENIED)) return ec;
  return open_in_tree(path, access, k_share_all, flags, bounds, out);
}

bool is_same_file(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// The names of the alternate data streams of `file` (":name:$DATA"), not
// its main one. None where the file system keeps none: FAT, and Wine,
// which answers that it cannot tell.
std::error_code named_streams(HANDLE file, std::vector<std::wstring>& out) {
  out.clear();
  // Of LONGLONG, for the alignment of the entries.
  std::vector<LONGLONG> storage(512);
  for (;;) {
    const DWORD size = static_cast<DWORD>(storage.size() * sizeof(LONGLONG));
    if (::GetFileInformationByHandleEx(file, FileStreamInfo, storage.data(), size)) break;
    const DWORD error = ::GetLastError();
    if (error == ERROR_MORE_DATA) {
      storage.resize(storage.size() * 2);
      continue;
    }
    const bool none = error == ERROR_HANDLE_EOF || error == ERROR_INVALID_FUNCTION ||
                      error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED;
    return none ? std::error_code{} : win32_error(error);
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(storage.data());
  for (std::size_t pos = 0;;) {
    const auto* stream = reinterpret_cast<const FILE_STREAM_INFO*>(bytes + pos);
    const std::wstring_view name(stream->StreamName, stream->StreamNameLength / sizeof(wchar_t));
    if (name != L"::$DATA") out.emplace_back(name);
    if (stream->NextEntryOffset == 0) return {};
    pos += stream->NextEntryOffset;
  }
}

// The path of the file open as `file`, every link resolved, in the "\\?\"
// form.
std::error_code final_path_of(HANDLE file, std::wstring& out) {
  out.assign(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(file, out.data(), static_cast<DWORD>(out.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return last_win32_error();
    const bool fits = n < out.size();
    out.resize(n);
    if (fits) return {};
  }
}

// Copies the alternate data streams of `from`, described by `original`,
// to `to`, at `to_path`. Each is opened by the resolved path of `from`,
// and taken only from that same file.
std::error_code copy_named_streams(HANDLE from, const BY_HANDLE_FILE_INFORMATION& original,
                                   const std::wstring& to_path, std::span<std::uint8_t> scratch) {
  std::vector<std::wstring> streams;
  if (std::error_code ec = named_streams(from, streams)) return ec;
  if (streams.empty()) return {};
  std::wstring from_path;
  if (std::error_code ec = final_path_of(from, from_path)) return ec;
  for (const std::wstring& stream : streams) {
    unique_handle source;
    if (std::error_code ec = open_to_read_in_tree(from_path + stream, GENERIC_READ,
                                                  FILE_FLAG_SEQUENTIAL_SCAN, nullptr, source))
      return ec;
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(source.get(), &info)) return last_win32_error();
    if (!is_same_file(info, original)) return make_error_code(file_error::changed_since_read);
    unique_handle target(::CreateFileW((to_path + stream).c_str(), GENERIC_WRITE, 0, nullptr,
                                       CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!target.is_open()) return last_win32_error();
    if (std::error_code ec = copy_content(source.get(), target.get(), scratch)) return ec;
    if (std::error_code ec = target.close()) return ec;
  }
  return {};
}

// The calls of a backup of `from`, described by `original`, in the
// directory `dir`. Times and attributes are set on the handle that wrote
// the copy, so that closing it changes them no more. That handle shares
// nothing, deleting least of all, until the copy is renamed through it:
// no other run removes the copy meanwhile.
class win32_backup final : public backup_system {
 public:
  win32_backup(HANDLE from, const BY_HANDLE_FILE_INFORMATION& original, const std::wstring& dir)
      : m_from(from), m_original(original), m_dir(dir) {}

  std::uint64_t process_id() override { return ::GetCurrentProcessId(); }

  std::error_code create_copy(const std::string& name, bool& taken) override {
    m_path = child_path(m_dir, name);
    m_copy = unique_handle(::CreateFileW(m_path.c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (m_copy.is_open()) return {};
    taken = ::GetLastError() == ERROR_FILE_EXISTS;
    return last_win32_error();
  }

  std::error_code copy_content(std::span<std::uint8_t> scratch) override {
    if (std::error_code ec = platform::copy_content(m_from, m_copy.get(), scratch)) return ec;
    return copy_named_streams(m_from, m_original, m_path, scratch);
  }

  // The copy belongs to the run's user and takes the security settings
  // that its folder gives new files; Windows keeps no other attributes
  // apart from the streams.
  std::error_code copy_owner() override { return {}; }
  std::error_code copy_extended_attributes() override { return {}; }

  // The read-only bit is the permission bit that Windows has.
  std::error_code copy_permissions() override {
    FILE_BASIC_INFO basic{};
    const DWORD attributes = m_original.dwFileAttributes & k_copied_attributes;
    basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
    return set_basic_information(m_copy.get(), basic);
  }

  std::error_code copy_times() override {
    FILE_BASIC_INFO basic{};
    basic.CreationTime = as_integer(m_original.ftCreationTime);
    basic.LastAccessTime = as_integer(m_original.ftLastAccessTime);
    basic.LastWriteTime = as_integer(m_original.ftLastWriteTime);
    return set_basic_information(m_copy.get(), basic);
  }

  std::error_code close_and_rename(const std::string&, const std::string& to) override {
    if (std::error_code ec = rename_open_file(m_copy.get(), child_path(m_dir, to))) return ec;
    return m_copy.close();
  }

  // Once closed, the copy lies renamed already.
  void remove(const std::string&) override {
    if (!m_copy.is_open()) return;
    (void)delete_open_file(m_copy.get());
    (void)m_copy.close();
  }

 private:
  HANDLE m_from;
  const BY_HANDLE_FILE_INFORMATION& m_original;
  const std::wstring& m_dir;
  std::wstring m_path;  // the copy's
  unique_handle m_copy;
};

std::error_code copy_to_backup_beside(HANDLE from, const BY_HANDLE_FILE_INFORMATION& original,
                                      const std::wstring& dir, const std::string& backup_name,
                                      std::span<std::uint8_t> scratch) {
  win32_backup backup(from, original, dir);
  return copy_to_backup(backup, backup_name, scratch);
}

// Opened sharing reads only: no other program writes the file until the
// handle is closed.
// The calls a rewriter's common part makes on Windows.
struct win32_rewrite_system {
  using handle = HANDLE;
  using description = BY_HANDLE_FILE_INFORMATION;
  static file_state state_of(const BY_HANDLE_FILE_INFORMATION& info) {
    return platform::state_of(info);
  }
  static std::error_code take_state_of(HANDLE file, BY_HANDLE_FILE_INFORMATION& info,
                                       file_state& out) {
    return platform::take_state_of(file, info, out);
  }
  static std::error_code state_of_file(HANDLE file, file_state& out) {
    return platform::state_of(file, out);
  }
  static std::error_code read_some_at(HANDLE file, std::uint64_t offset,
                                      std::span<std::uint8_t> out, std::size_t& read) {
    return platform::read_some_at(file, offset, out, read);
  }
};

class win32_rewriter final : public rewriter_base<win32_rewrite_system> {
 public:
  win32_rewriter(unique_handle file, const BY_HANDLE_FILE_INFORMATION& info, std::wstring path)
      : rewriter_base(file.get(), info), m_file(std::move(file)), m_path(std::move(path)) {}

  writer_exclusion exclusion() const override { return writer_exclusion::excluded; }

  std::error_code copy_to_backup(const std::string& backup_name,
                                 std::span<std::uint8_t> scratch) override {
    return copy_to_backup_beside(m_file.get(), m_description, m_path, backup_name, scratch);
  }

  std::error_code reserve(std::uint64_t new_size) override {
    const LONGLONG size = static_cast<LONGLONG>(new_size);
    if (size <= static_cast<LONGLONG>(m_state.stamp.size)) return {};
    return reserve_space(m_file.get(), size, m_has_room);
  }

  bool has_room() const override { return m_has_room; }

  std::error_code restore_modified(std::int64_t modified) override {
    FILE_BASIC_INFO basic{};
    basic.LastWriteTime.QuadPart = modified;
    return set_basic_information(m_file.get(), basic);
  }

  std::error_code cut_back(std::uint64_t size) override {
    FILE_END_OF_FILE_INFO end;
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    return ::SetFileInformationByHandle(m_file.get(), FileEndOfFileInfo, &end, sizeof end)
               ? std::error_code{}
               : last_win32_error();
  }

  std::error_code read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    return read_all_at(m_file.get(), out, offset);
  }

  std::error_code write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    return write_all_at(m_file.get(), data, offset);
  }

  std::error_code finish() override { return m_file.close(); }

 private:
  unique_handle m_file;
  std::wstring m_path;  // the directory's, for the backup beside the file
  bool m_has_room = true;
};

// Opens the directory at `path` with `access`. `flags` says whether a
// reparse point there is followed.
std::error_code open_directory_handle(const std::wstring& path, DWORD access, DWORD flags,
                                      unique_handle& out) {
  unique_handle dir(::CreateFileW(path.c_str(), access, k_share_all, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr));
  if (!dir.is_open()) return last_win32_error();
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (!::GetFileInformationByHandleEx(dir.get(), FileAttributeTagInfo, &tag, sizeof tag))
    return last_win32_error();
  if (!(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return win32_error(ERROR_DIRECTORY);
  if ((flags & FILE_FLAG_OPEN_REPARSE_POINT) &&
      is_name_surrogate(tag.FileAttributes, tag.ReparseTag))
    return win32_error(ERROR_CANT_RESOLVE_FILENAME);
  out = std::move(dir);
  return {};
}

std::error_code open_for_listing(const std::wstring& path, DWORD flags, unique_handle& out) {
  return open_directory_handle(path, FILE_LIST_DIRECTORY, flags, out);
}

class win32_directory final : public directory {
 public:
  // `location`, for a directory opened by its own path, is where it lies.
  win32_directory(std::wstring path, unique_handle handle,
                  std::shared_ptr<const resolved_location> tree_root,
                  std::optional<resolved_location> location = {})
      : m_path(std::move(path)),
        m_handle(std::move(handle)),
        m_tree_root(std::move(tree_root)),
        m_location(std::move(location)),
        m_bounds{m_tree_root.get(), m_location ? &*m_location : nullptr} {}

  const std::shared_ptr<const resolved_location>& tree_root() const { return m_tree_root; }

  std::error_code list(std::vector<dir_entry>& out) override {
    out.clear();
    return m_listed.relist([&](listing_cache<DWORD>& listed) { return list_into(listed, out); });
  }

  // Neither the query by path nor the listing answers with the file's
  // number: no state.
  std::error_code status(const std::string& name, file_kind& kind,
                         std::optional<file_state>* state) override {
    if (state != nullptr) state->reset();
    return status_of(child_path(m_path, name), &m_bounds, kind);
  }

  // For an entry that is no reparse point, the listing's attributes are
  // already the answer, links followed, and asking the system again would
  // cost a path lookup per entry; a reparse point is followed by path.
  std::error_code listed_status(const dir_entry& entry, file_kind& kind,
                                std::optional<file_state>* state) override {
    if (const std::optional<DWORD> attributes = m_listed.take(entry);
        attributes && !(*attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      if (state != nullptr) state->reset();
      kind = kind_of(*attributes);
      return {};
    }
    return status(entry.name, kind, state);
  }

  std::error_code is_subdirectory(const std::string& name, bool& out) override {
    DWORD attributes = 0;
    DWORD tag = 0;
    if (std::error_code ec = entry_as_listed(child_path(m_path, name), attributes, tag)) return ec;
    out = (attributes & FILE_ATTRIBUTE_DIRECTORY) && !is_name_surrogate(attributes, tag);
    return {};
  }

  std::error_code open_subdirectory(const std::string& name,
                                    std::unique_ptr<directory>& out) override {
    std::wstring path = child_path(m_path, name);
    unique_handle handle;
    if (std::error_code ec = open_for_listing(path, FILE_FLAG_OPEN_REPARSE_POINT, handle))
      return ec;
    out = std::make_unique<win32_directory>(std::move(path), std::move(handle), m_tree_root);
    return {};
  }

  std::error_code open_for_reading(const std::string& name,
                                   std::unique_ptr<file_reader>& out) override {
    unique_handle file;
    if (std::error_code ec = open_to_read_in_tree(child_path(m_path, name), GENERIC_READ,
                                                  FILE_FLAG_SEQUENTIAL_SCAN, &m_bounds, file))
      return ec;
    out = std::make_unique<win32_reader>(std::move(file));
    return {};
  }

  std::error_code open_for_rewrite(const std::string& name,
                                   std::unique_ptr<file_rewriter>& out) override {
    // The existing file is opened and its content replaced: it keeps its
    // identity, creation time and hard links. A read-only file refuses.
    unique_handle file;
    if (std::error_code ec =
            open_in_tree(child_path(m_path, name), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                         FILE_ATTRIBUTE_NORMAL, &m_bounds, file)) {
      // Sharing reads alone, this open meets a sharing violation while
      // another program holds the file open for writing, and as well while
      // one holds it in a way that denies writing (reading and sharing
      // only reading, or deleting): the system does not tell them apart,
      // so the file is only known to be in use. A reading open shares
      // everything and meets one only where a program lets no one read,
      // which tells nothing of a writer: that stays the system's error.
      if (ec == win32_error(ERROR_SHARING_VIOLATION)) return make_error_code(file_error::in_use);
      return ec;
    }
    keep_access_time(file.get());
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(file.get(), &info)) return last_win32_error();
    out = std::make_unique<win32_rewriter>(std::move(file), info, m_path);
    return {};
  }

  std::error_code copy_to_backup(const std::string& name, const std::string& backup_name,
                                 std::span<std::uint8_t> scratch) override {
    // Copied from the handle that was checked to lie inside the tree: the
    // system's own copy takes a path, which it would resolve anew.
    unique_handle from;
    if (std::error_code ec = open_to_read_in_tree(child_path(m_path, name), GENERIC_READ,
                                                  FILE_FLAG_SEQUENTIAL_SCAN, &m_bounds, from))
      return ec;
    BY_HANDLE_FILE_INFORMATION original;
    if (!::GetFileInformationByHandle(from.get(), &original)) return last_win32_error();
    return copy_to_backup_beside(from.get(), original, m_path, backup_name, scratch);
  }

  // Opened for deleting, which the handle of a live run's copy does not
  // share: the open then fails with a sharing violation. Deleted through
  // that handle, so that the file removed is the one opened.
  std::error_code remove_left_copy(const std::string& name) override {
    const std::wstring path = child_path(m_path, name);
    unique_handle copy;
    DWORD attributes = 0;
    std::error_code ec = open_left_copy(path, DELETE | FILE_WRITE_ATTRIBUTES, copy, attributes);
    if (ec == win32_error(ERROR_ACCESS_DENIED)) {
      // Wine will not open a read-only file for deleting, nor for writing
      // its attributes. A reading open tells as well that no live run holds
      // the copy, whose handle shares nothing, and none ever will: a run
      // makes its copy under a new name. Wine lets the attribute be taken
      // off through that handle.
      unique_handle reading;
      if (open_left_copy(path, FILE_READ_DATA, reading, attributes) ||
          !(attributes & FILE_ATTRIBUTE_READONLY))
        return ec;
      FILE_BASIC_INFO basic{};
      basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
      if (std::error_code set = set_basic_information(reading.get(), basic)) return set;
      reading.close();
      ec = open_left_copy(path, DELETE | FILE_WRITE_ATTRIBUTES, copy, attributes);
    }
    if (ec) return ec;
    if (std::error_code deleted = delete_open_file(copy.get())) return deleted;
    return copy.close();
  }

 private:
  // Opens the entry at `path` with `access`, not following a link, with
  // its `attributes`, only where it is a regular file right in this
  // directory under that name: Wine opens a link as its target even when
  // told to open the link. A sharing violation is told as file_error::in_use.
  std::error_code open_left_copy(const std::wstring& path, DWORD access, unique_handle& out,
                                 DWORD& attributes) {
    unique_handle copy(::CreateFileW(path.c_str(), access | FILE_READ_ATTRIBUTES, k_share_all,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                     nullptr));
    if (!copy.is_open()) {
      if (::GetLastError() == ERROR_SHARING_VIOLATION) return make_error_code(file_error::in_use);
      return last_win32_error();
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(copy.get(), &info)) return last_win32_error();
    constexpr DWORD k_not_a_copy =
        FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    if (info.dwFileAttributes & k_not_a_copy)
      return std::make_error_code(std::errc::invalid_argument);
    resolved_location opened;
    resolved_location here;
    if (std::error_code ec = location_of(copy.get(), opened)) return ec;
    if (std::error_code ec = location_of(m_handle.get(), here)) return ec;
    if (!lies_in(opened, here, path)) return std::make_error_code(std::errc::invalid_argument);
    attributes = info.dwFileAttributes;
    out = std::move(copy);
    return {};
  }

  // Adds this directory's entries to `out` and `listed`.
  std::error_code list_into(listing_cache<DWORD>& listed, std::vector<dir_entry>& out) {
    // Read from the open handle in large batches, from the start.
    // One batch per thread, as several list directories at once.
    alignas(LONGLONG) thread_local unsigned char batch[64 * 1024];
    FILE_INFO_BY_HANDLE_CLASS request = FileFullDirectoryRestartInfo;
    for (;;) {
      if (!::GetFileInformationByHandleEx(m_handle.get(), request, batch, sizeof batch)) {
        // A directory without even "." and ".." (the root of some file
        // systems) answers the first request with "not found".
        const DWORD error = ::GetLastError();
        const bool is_end =
            error == ERROR_NO_MORE_FILES ||
            (error == ERROR_FILE_NOT_FOUND && request == FileFullDirectoryRestartInfo);
        return is_end ? std::error_code{} : win32_error(error);
      }
      request = FileFullDirectoryInfo;
      for (std::size_t pos = 0;;) {
        const auto* e = reinterpret_cast<const FILE_FULL_DIR_INFO*>(batch + pos);
        add_entry(*e, listed, out);
        if (e->NextEntryOffset == 0) break;
        pos += e->NextEntryOffset;
      }
    }
  }

  static void add_entry(const FILE_FULL_DIR_INFO& e, listing_cache<DWORD>& listed,
                        std::vector<dir_entry>& out) {
    const std::wstring_view name(e.FileName, e.FileNameLength / sizeof(wchar_t));
    if (name == L"." || name == L"..") return;
    // For a reparse point the listing gives its tag in place of the size
    // of extended attributes.
    const bool is_directory = (e.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                              !is_name_surrogate(e.FileAttributes, e.EaSize);
    dir_entry entry{{}, is_directory};
    text::append_utf8(entry.name, name);
    entry.listed_at = listed.add(entry.name, e.FileAttributes);
    out.push_back(std::move(entry));
  }

  // The last listing's attributes, each entry's.
  listing_cache<DWORD> m_listed;
  std::wstring m_path;
  unique_handle m_handle;
  // Where the root of the walk lies, which every file lies below, or, for
  // a directory opened by its own path, where a file that is no link may
  // lie instead: in the directory itself.
  std::shared_ptr<const resolved_location> m_tree_root;
  std::optional<resolved_location> m_location;
  tree_bounds m_bounds;
};

class win32_file_system final : public system_file_system {
 public:
  using system_file_system::system_file_system;

  std::error_code status(const std::string& path, file_kind& kind) override {
    std::wstring full;
    if (std::error_code ec = extended_path(path, full)) return ec;
    return status_of(full, nullptr, kind);
  }

  std::error_code open_directory(const std::string& path,
                                 std::unique_ptr<directory>& out) override {
    std::wstring full;
    if (std::error_code ec = extended_path(path, full)) return ec;
    unique_handle handle;
    if (std::error_code ec = open_for_listing(full, 0, handle)) return ec;
    auto tree_root = std::make_shared<resolved_location>();
    if (std::error_code ec = location_of(handle.get(), *tree_root)) return ec;
    out =
        std::make_unique<win32_directory>(std::move(full), std::move(handle), std::move(tree_root));
    return {};
  }

  std::error_code open_directory_in(const std::string& path, directory& tree,
                                    std::unique_ptr<directory>& out) override {
    std::wstring full;
    if (std::error_code ec = extended_path(path, full)) return ec;
    // Only its entries are looked up by their paths, never listed: it is
    // opened for its attributes alone, which a directory that cannot be
    // listed still gives.
    unique_handle handle;
    if (std::error_code ec = open_directory_handle(full, FILE_READ_ATTRIBUTES, 0, handle))
      return ec;
    resolved_location location;
    if (std::error_code ec = location_of(handle.get(), location)) return ec;
    // Every directory here is this file system's own.
    std::shared_ptr<const resolved_location> tree_root =
        static_cast<win32_directory&>(tree).tree_root();
    out = std::make_unique<win32_directory>(std::move(full), std::move(handle),
                                            std::move(tree_root), std::move(location));
    return {};
  }

  std::error_code open_file(const std::string& path, std::unique_ptr<file_reader>& out) override {
    std::wstring full;
    if (std::error_code ec = extended_path(path, full)) return ec;
    unique_handle file(::CreateFileW(full.c_str(), GENERIC_READ, k_share_all, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file.is_open()) return last_win32_error();
    out = std::make_unique<list_reader>(std::move(file), interrupted());
    return {};
  }

  std::error_code open_standard_input(std::unique_ptr<file_reader>& out) override {
    // A handle of its own, which the reader may close.
    const HANDLE process = ::GetCurrentProcess();
    HANDLE input = nullptr;
    if (!::DuplicateHandle(process, ::GetStdHandle(STD_INPUT_HANDLE), process, &input, 0, FALSE,
                           DUPLICATE_SAME_ACCESS))
      return last_win32_error();
    out = std::make_unique<list_reader>(unique_handle(input), interrupted());
    return {};
  }

  std::error_code resolved_directory_path(const std::string& path, std::string& out) override {
    std::wstring full;
    if (std::error_code ec = extended_path(path, full)) return ec;
    unique_handle handle;
    if (std::error_code ec = open_directory_handle(full, FILE_READ_ATTRIBUTES, 0, handle))
      return ec;
    std::wstring resolved(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = ::GetFinalPathNameByHandleW(handle.get(), resolved.data(),
                                                  static_cast<DWORD>(resolved.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      if (n == 0) return last_win32_error();
      const bool fits = n < resolved.size();
      resolved.resize(n);
      if (fits) break;
    }
    // The "\\?\" forms back to the usual ones: "C:\dir", "\\server\share\dir".
    std::wstring_view shown = resolved;
    if (shown.starts_with(L"\\\\?\\UNC\\")) {
      out = "\\\\" + text::to_utf8(shown.substr(8));
      return {};
    }
    if (shown.starts_with(L"\\\\?\\")) shown.remove_prefix(4);
    out = text::to_utf8(shown);
    return {};
  }

  std::error_code open_record_place(std::unique_ptr<record_place>& out) override {
    return open_user_record_place(out);
  }
};

}  // namespace

std::unique_ptr<file_system> make_real_file_system(std::function<int()> interrupt_signal) {
  return std::make_unique<win32_file_system>(std::move(interrupt_signal));
}

}  // namespace platform
