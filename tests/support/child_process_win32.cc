// SPDX-License-Identifier: MIT
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "platform/win32_handle.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "text/utf16.h"

namespace test_support {
namespace {

// Longer than any run of the suite takes; a child still running then is
// stuck, and is ended so that the test fails instead of hanging.
constexpr DWORD k_timeout_ms = 120000;

using handle = platform::unique_handle;
using text::to_wide;

// Appends `arg` so that the C runtime's parsing of the command line (the
// rules of CommandLineToArgvW) gives it back unchanged: quoted when empty
// or holding a blank or a quote; inside the quotes a run of backslashes is
// doubled where a quote follows it, that quote included, and each quote is
// escaped.
void append_argument(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

// The program's own name comes first, quoted as it is: the runtime takes
// it up to the next quote, with no escapes.
std::wstring command_line(const std::wstring& program, const std::vector<std::string>& args) {
  std::wstring line = L"\"" + program + L"\"";
  for (const std::string& arg : args) {
    line += L' ';
    append_argument(line, text::to_wide(arg));
  }
  return line;
}

// Which end of a pipe the child inherits: the other stays this process's.
enum class child_end { read, write };

void inheritable_pipe(handle& read_end, handle& write_end, child_end inherited) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE r;
  HANDLE w;
  if (!::CreatePipe(&r, &w, &inherit, 0)) throw std::runtime_error("CreatePipe failed");
  read_end = handle(r);
  write_end = handle(w);
  const handle& own = inherited == child_end::write ? read_end : write_end;
  if (!::SetHandleInformation(own.get(), HANDLE_FLAG_INHERIT, 0))
    throw std::runtime_error("SetHandleInformation failed");
}

// What is done once so many lines have come out; -1 lines for nothing.
struct line_trigger {
  int lines = -1;
  std::function<void()> action;
};

// A pipe whose writer may be killed: the read waits only while the process
// `writer` runs and the pipe holds nothing. Under Wine the pipe of a
// process ended by TerminateProcess may stay open, and a read would wait
// for ever.
bool read_while_running(HANDLE pipe, HANDLE writer, char* buffer, DWORD size, DWORD& n) {
  for (;;) {
    DWORD waiting = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr)) return false;
    if (waiting > 0) return ::ReadFile(pipe, buffer, std::min(waiting, size), &n, nullptr);
    if (::WaitForSingleObject(writer, 1) == WAIT_OBJECT_0) {
      // Ended: what it wrote before is all in the pipe by now.
      if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr) || waiting == 0)
        return false;
    }
  }
}

// Reads `pipe` to its end, or, with `lines_before_close` >= 0, until that
// many lines have come, when it closes the pipe under the writer; with
// `writer`, only while that process runs.
void collect(handle& pipe, std::string& sink, int lines_before_close, line_trigger trigger = {},
             HANDLE writer = nullptr) {
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    const bool read = writer ? read_while_running(pipe.get(), writer, buffer, sizeof buffer, n)
                             : ::ReadFile(pipe.get(), buffer, sizeof buffer, &n, nullptr);
    if (!read || n == 0) break;
    sink.append(buffer, n);
    const auto lines = std::count(sink.begin(), sink.end(), '\n');
    if (trigger.lines >= 0 && lines >= trigger.lines) {
      trigger.action();
      trigger.lines = -1;
    }
    if (lines_before_close >= 0 && lines >= lines_before_close) break;
  }
  pipe.close();
}

// Writes all of `content` into `pipe`, then closes it unless told to leave
// it open: the reader meets the end of the pipe. A reader that went before
// the end stops the writes.
void feed(handle& pipe, const std::string& content, bool left_open) {
  for (std::size_t done = 0; done < content.size();) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 65536));
    if (!::WriteFile(pipe.get(), content.data() + done, chunk, &n, nullptr)) break;
    done += n;
  }
  if (!left_open) pipe.close();
}

// This process takes the events it generates on a console it shares.
BOOL WINAPI ignore_console_event(DWORD) { return TRUE; }

// Generates `event` on the console of the process `pid`, for the processes
// attached to it: this one, attached for the while, lets it pass.
void generate_console_event(DWORD pid, DWORD event) {
  ::FreeConsole();
  if (!::AttachConsole(pid)) {
    ADD_FAILURE() << "AttachConsole failed with error " << ::GetLastError();
    return;
  }
  ::SetConsoleCtrlHandler(&ignore_console_event, TRUE);
  if (!::GenerateConsoleCtrlEvent(event, 0))
    ADD_FAILURE() << "GenerateConsoleCtrlEvent failed with error " << ::GetLastError();
  ::FreeConsole();
}

// The child's standard input, as `options` say; `feeder` is set to this
// process's end of the pipe when one carries it.
handle child_input(const child_options& options, handle& feeder) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  if (options.stdin_path.empty())
    return handle(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr));
  if (!options.stdin_through_pipe)
    return handle(::CreateFileW(long_path(options.stdin_path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ, &inherit, OPEN_EXISTING, 0, nullptr));
  handle input;
  inheritable_pipe(input, feeder, child_end::read);
  return input;
}

// Whether the variable `entry` ("NAME=value") is named `name`, as Windows
// compares names: without regard to case.
bool is_named(std::wstring_view entry, std::wstring_view name) {
  const std::wstring_view own = entry.substr(0, entry.find(L'=', 1));
  return own.size() == name.size() &&
         ::CompareStringOrdinal(own.data(), static_cast<int>(own.size()), name.data(),
                                static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
}

// This process's environment with options.environment added (replacing any
// variable of the same name) and options.environment_removed taken out, as
// the block CreateProcessW takes: sorted by name, each entry ended by a
// NUL, the whole by another.
std::wstring environment_block(const child_options& options) {
  std::vector<std::wstring> names;
  for (const std::string& removed : options.environment_removed) names.push_back(to_wide(removed));
  std::vector<std::wstring> entries;
  for (const std::string& added : options.environment) {
    entries.push_back(to_wide(added));
    names.push_back(entries.back().substr(0, entries.back().find(L'=')));
  }
  // The tool's records go to a folder of this test process unless the test
  // names one: no run reads the records that the runs of another test left,
  // nor the user's own.
  if (std::none_of(names.begin(), names.end(),
                   [](const std::wstring& name) { return is_named(name, L"LOCALAPPDATA"); })) {
    static const temp_dir records_home;
    entries.push_back(L"LOCALAPPDATA=" + to_wide(records_home.path()));
    names.push_back(L"LOCALAPPDATA");
  }
  wchar_t* own = ::GetEnvironmentStringsW();
  if (own == nullptr) throw std::runtime_error("GetEnvironmentStringsW failed");
  for (const wchar_t* e = own; *e != L'\0'; e += std::wcslen(e) + 1) {
    const std::wstring_view entry(e);
    if (std::none_of(names.begin(), names.end(),
                     [&](const std::wstring& name) { return is_named(entry, name); }))
      entries.emplace_back(entry);
  }
  ::FreeEnvironmentStringsW(own);
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const std::wstring& entry : entries) block += entry + L'\0';
  return block + L'\0';
}

// The exit status a child gets from the kill that kill_after asks for: none
// the program gives itself.
constexpr UINT k_killed_status = 0xDEAD;
// Longer than a system call of the program's takes to end on the host.
constexpr DWORD k_host_exit_ms = 200;

}  // namespace

// TOCRLF_EXE is the build's path on the host. Under Wine the drive Z: is
// the host's root, so a path that starts with '/' is Z: followed by the
// path with backslashes.
std::wstring tocrlf_path() {
  std::wstring path = text::to_wide(TOCRLF_EXE);
  if (path.starts_with(L'/')) path.insert(0, L"Z:");
  std::replace(path.begin(), path.end(), L'/', L'\\');
  return path;
}

child_result run_tocrlf(const std::vector<std::string>& args, const child_options& options) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  handle feeder;
  handle input = child_input(options, feeder);
  handle out_read;
  handle out_write;
  handle err_read;
  handle err_write;
  inheritable_pipe(err_read, err_write, child_end::write);
  if (options.stdout_path.empty()) {
    inheritable_pipe(out_read, out_write, child_end::write);
  } else {
    out_write = handle(::CreateFileW(long_path(options.stdout_path).c_str(), GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    // As `>>` does: the child writes where the shared handle stands.
    if (out_write.is_open() && !::SetFilePointerEx(out_write.get(), {}, nullptr, FILE_END))
      throw std::runtime_error("SetFilePointerEx failed");
  }
  if (!input.is_open() || !out_write.is_open())
    throw std::runtime_error("cannot open the child's standard streams");

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input.get();
  startup.hStdOutput = out_write.get();
  startup.hStdError = err_write.get();
  const std::wstring program = tocrlf_path();
  std::wstring line = command_line(program, args);
  const std::wstring directory = text::to_wide(options.working_directory);
  std::wstring environment = environment_block(options);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                        environment.empty() ? nullptr : environment.data(),
                        directory.empty() ? nullptr : directory.c_str(), &startup, &info))
    throw std::runtime_error("CreateProcessW failed with error " +
                             std::to_string(::GetLastError()));
  const handle process(info.hProcess);
  const handle thread(info.hThread);
  // Only the child may hold the write ends, or the reads would never end,
  // and the read end of its input, or a write to it would never fail.
  out_write.close();
  err_write.close();
  input.close();

  // The streams are served at once, so that none can fill and stall the
  // child.
  child_result result;
  std::thread input_writer;
  if (feeder.is_open())
    input_writer = std::thread([&, content = read_file(options.stdin_path)] {
      feed(feeder, content, options.stdin_left_open);
    });
  // A child that may be killed is read only while it runs.
  const HANDLE killable = options.kill_after.count() >= 0 ? process.get() : nullptr;
  std::thread err_reader([&] { collect(err_read, result.err, -1, {}, killable); });
  std::thread out_reader;
  const line_trigger event{options.console_event_after_lines, [&] {
                             generate_console_event(info.dwProcessId, options.console_event);
                           }};
  if (out_read.is_open())
    out_reader = std::thread(
        [&] { collect(out_read, result.out, options.stdout_lines_before_close, event, killable); });
  bool kill_sent = false;
  if (options.kill_after.count() >= 0) {
    const auto after = std::chrono::ceil<std::chrono::milliseconds>(options.kill_after);
    if (::WaitForSingleObject(process.get(), static_cast<DWORD>(after.count())) == WAIT_TIMEOUT)
      kill_sent = ::TerminateProcess(process.get(), k_killed_status);
  }
  if (::WaitForSingleObject(process.get(), k_timeout_ms) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "tocrlf did not end within " << k_timeout_ms / 1000 << " s";
    ::TerminateProcess(process.get(), 255);
    ::WaitForSingleObject(process.get(), INFINITE);
  }
  err_reader.join();
  if (out_reader.joinable()) out_reader.join();
  if (input_writer.joinable()) input_writer.join();
  feeder.close();
  DWORD code = 0;
  if (::GetExitCodeProcess(process.get(), &code)) result.exit_status = static_cast<int>(code);
  result.killed = kill_sent && code == k_killed_status;
  // Wine marks a terminated process ended at once, while the host's process
  // may still finish the system call it was in (a write of the file being
  // converted): what the kill left is looked at once that is over too.
  if (result.killed && is_wine()) ::Sleep(k_host_exit_ms);
  return result;
}

}  // namespace test_support
