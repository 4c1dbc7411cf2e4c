// SPDX-License-Identifier: MIT
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/console.h"
#include "platform/win32_error.h"
#include "text/utf16.h"

// The standard streams on Windows. Lines end with CR LF, the platform's
// convention. A console is written through its wide-character interface,
// so that accents and non-ASCII paths show right whatever its code page;
// a pipe or a file receives UTF-8.
namespace platform {
namespace {

// The program's text with each line feed preceded by a carriage return.
std::string with_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::error_code write_console(HANDLE console, std::string_view text) {
  const std::wstring wide = text::to_wide(text);
  // Consoles of older systems refuse very large single writes.
  constexpr std::size_t k_max_units = 8192;
  for (std::size_t done = 0; done < wide.size();) {
    const DWORD chunk = static_cast<DWORD>(std::min(wide.size() - done, k_max_units));
    DWORD written = 0;
    if (!::WriteConsoleW(console, wide.data() + done, chunk, &written, nullptr))
      return last_win32_error();
    done += written;
  }
  return {};
}

std::error_code write_file(HANDLE file, std::string_view text) {
  std::string bytes;
  text::append_valid_utf8(bytes, text);
  for (std::size_t done = 0; done < bytes.size();) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data() + done, chunk, &written, nullptr))
      return last_win32_error();
    done += written;
  }
  return {};
}

std::error_code write_stream(DWORD which, std::string_view text) {
  const HANDLE stream = ::GetStdHandle(which);
  if (stream == nullptr || stream == INVALID_HANDLE_VALUE) return win32_error(ERROR_INVALID_HANDLE);
  const std::string lines = with_crlf(text);
  DWORD mode;
  return ::GetConsoleMode(stream, &mode) ? write_console(stream, lines) : write_file(stream, lines);
}

class win32_console final : public console {
 public:
  std::error_code write_out(std::string_view text) override {
    return write_stream(STD_OUTPUT_HANDLE, text);
  }
  void write_err(std::string_view text) override { (void)write_stream(STD_ERROR_HANDLE, text); }
  bool error_is_terminal() override {
    DWORD mode;
    return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
  }
  // A process has one console at most, so two handles that are both its
  // output are the same screen. A redirected stream has no screen buffer.
  bool output_is_error_terminal() override {
    CONSOLE_SCREEN_BUFFER_INFO info;
    return ::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info) &&
           ::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info);
  }
  std::size_t error_terminal_width() override {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
    // The visible window, not the buffer, which may be far wider.
    return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
  }
};

}  // namespace

console& real_console() {
  static win32_console c;
  return c;
}

// A drive without its medium must be a failure the run reports, not a
// dialog box that waits for someone to click it.
void prepare_process_streams() { ::SetErrorMode(SEM_FAILCRITICALERRORS); }

namespace {

// The identity of the file that `stream` writes to. A handle opened for
// writing alone, as a redirection may be, cannot be asked: a second handle to
// the same file, for its attributes only, can.
bool identity_of_stream(HANDLE stream, BY_HANDLE_FILE_INFORMATION& info) {
  if (::GetFileInformationByHandle(stream, &info)) return true;
  const HANDLE attributes = ::ReOpenFile(stream, FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (attributes == INVALID_HANDLE_VALUE) return false;
  const bool known = ::GetFileInformationByHandle(attributes, &info) != 0;
  ::CloseHandle(attributes);
  return known;
}

}  // namespace

std::vector<file_identity> output_stream_files() {
  std::vector<file_identity> files;
  for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE stream = ::GetStdHandle(which);
    BY_HANDLE_FILE_INFORMATION info;
    if (stream == INVALID_HANDLE_VALUE || stream == nullptr ||
        ::GetFileType(stream) != FILE_TYPE_DISK || !identity_of_stream(stream, info))
      continue;
    files.push_back(
        {info.dwVolumeSerialNumber, std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow});
  }
  return files;
}

}  // namespace platform
