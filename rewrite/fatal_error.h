// SPDX-License-Identifier: MIT
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

namespace platform {
class console;
}

// The failure that ends a run, and the reports that name the operation,
// the path and the reason.
namespace rewrite {

// A failure that ends the run: caught once, reported on the error stream,
// followed by a non-zero exit.
class fatal_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws the report of a failed operation on a file, "<what> <path> : <reason>",
// for instance "lecture impossible de docs/a.txt : Permission denied".
[[noreturn]] void fail(std::string_view what, std::string_view path, std::error_code reason);
// The same with a reason of the program's own.
[[noreturn]] void fail(std::string_view what, std::string_view path, std::string_view reason);

// Throws the report of a failed write to standard output.
[[noreturn]] void fail_output(std::error_code reason);

// Writes "tocrlf: <report>" on the error stream.
void report_failure(platform::console& con, const fatal_error& failure);

}  // namespace rewrite
