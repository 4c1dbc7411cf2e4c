#pragma once

#include <string_view>
#include <system_error>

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
};

// The process's standard output and error.
console& real_console();

// Makes failures of the streams and devices errors that the run reports:
// on POSIX a closed pipe on standard output, instead of a signal that ends
// the process silently; on Windows a drive without its medium, instead of
// a dialog box.
void prepare_process_streams();

}  // namespace platform
