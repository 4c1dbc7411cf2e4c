// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/file_system.h"

// The standard streams, behind an interface so tests can capture them.
namespace platform {

class console {
 public:
  virtual ~console() = default;

  // Writes `text` to standard output at once, unbuffered, so that what was
  // written before a later failure stays written.
  virtual std::error_code write_out(std::string_view text) = 0;

  // Writes `text` to the error stream. Its failure has nowhere to be told.
  virtual void write_err(std::string_view text) = 0;

  // Whether standard output is a terminal (a console on Windows), where
  // its lines are read as they come. Yes where the console cannot tell.
  virtual bool output_is_terminal() { return true; }

  // Whether the error stream is a terminal (a console on Windows), where a
  // line can be redrawn in place with carriage returns.
  virtual bool error_is_terminal() = 0;

  // Whether standard output is that same terminal, so that what it writes
  // lands on the line where the error stream's cursor is. False when it is
  // a file, a pipe or another terminal.
  virtual bool output_is_error_terminal() = 0;

  // The width of that terminal in characters, read anew at each call since
  // a window can be resized; 0 when it cannot be told.
  virtual std::size_t error_terminal_width() = 0;
};

// The process's standard output and error.
console& real_console();

// Makes failures of the streams and devices errors that the run reports:
// on POSIX a closed pipe on standard output, instead of a signal that ends
// the process silently; on Windows a drive without its medium, instead of
// a dialog box.
void prepare_process_streams();

// The files that standard output and standard error write to, where they
// are files on a disk.
std::vector<file_identity> output_stream_files();

}  // namespace platform
