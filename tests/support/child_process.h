// SPDX-License-Identifier: MIT
#pragma once

#include <sys/types.h>
#include <chrono>
#include <string>
#include <vector>

namespace test_support {

struct child_options {
  std::string working_directory;
#ifndef _WIN32
  // Run as an unprivileged user when the tests run as root, who would
  // otherwise pass every permission check.
  bool drop_privileges = true;
#endif
  // Variables added to the child's environment, each "NAME=value".
  std::vector<std::string> environment;
  // Variables taken out of the child's environment, by name.
  std::vector<std::string> environment_removed;
  // The child is killed (SIGKILL; on Windows TerminateProcess) once it has
  // run this long, unless it ended before; negative for never.
  std::chrono::microseconds kill_after{-1};
  // Standard output is appended to this file instead of being captured.
  std::string stdout_path;
  // Standard input is read from this file; empty for an empty input.
  std::string stdin_path;
  // The reader of standard output closes the pipe once it has read this
  // many lines; -1 reads everything.
  int stdout_lines_before_close = -1;
#ifndef _WIN32
  // A file-size limit for the child, with SIGXFSZ ignored; -1 for none.
  long long file_size_limit = -1;
  // A limit on the child's address space (RLIMIT_AS); -1 for none.
  long long address_space_limit = -1;
  // Once standard output holds this many lines, the child is sent
  // `signal_to_send`; -1 sends nothing.
  int signal_after_lines = -1;
  int signal_to_send = 0;
  // Once the child holds this file open, it is sent `signal_to_send`,
  // whatever it has written; empty for none.
  std::string signal_once_open;
#else
  // Standard input is a pipe that the content of stdin_path is written
  // into and then closed, as a pipeline gives, in place of the file.
  bool stdin_through_pipe = false;
  // That pipe stays open once the content is in it, until the child ends:
  // the input never ends by itself.
  bool stdin_left_open = false;
  // Once standard output holds this many lines, `console_event` (such as
  // CTRL_C_EVENT) is generated on the child's console; -1 generates
  // nothing.
  int console_event_after_lines = -1;
  unsigned long console_event = 0;
#endif
};

struct child_result {
  int exit_status = -1;  // -1 when ended by a signal
  int signal = 0;
  bool killed = false;  // ended by the kill that kill_after asked for
  std::string out;
  std::string err;
};

// Runs the built tocrlf with `args` and waits for it.
child_result run_tocrlf(const std::vector<std::string>& args, const child_options& options);

#ifdef _WIN32
// The built tocrlf.exe, as a Windows path.
std::wstring tocrlf_path();
#endif

#ifndef _WIN32
// A run with standard output and error on a pseudo-terminal.
struct terminal_options {
  unsigned short columns = 80;
  // Standard error goes to a pipe instead, captured in `err`.
  bool stderr_to_pipe = false;
  // Standard output goes to a pipe instead, captured in `out`, and `err`
  // holds all the terminal received.
  bool stdout_to_pipe = false;
  // How long the terminal goes unread at the start: a run that writes more
  // than a terminal holds waits that long on its output. With standard
  // output on a pipe, the pipe goes unread that long at the start, and
  // again once it has given a pipe's worth, so that a run that writes more
  // than two pipes hold waits twice.
  std::chrono::milliseconds unread_for{0};
};

// Runs the built tocrlf on a new pseudo-terminal and waits for it; `out`
// holds all the terminal received, standard error included, unless one of
// them is piped.
child_result run_tocrlf_on_terminal(const std::vector<std::string>& args,
                                    const child_options& options, const terminal_options& terminal);

// The ids the child switches to when privileges are dropped.
inline constexpr uid_t k_unprivileged_uid = 65534;
inline constexpr gid_t k_unprivileged_gid = 65534;

// True when the tests run as root and children will drop privileges.
bool is_root();

// Hands the tree at `path` to the unprivileged user when running as root,
// so the child can read and write it as its owner.
void give_to_child(const std::string& path);
// The same for the one entry `name` of the open directory `dir_fd`.
void give_to_child_at(int dir_fd, const char* name);
#endif

}  // namespace test_support
