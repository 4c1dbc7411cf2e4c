// SPDX-License-Identifier: MIT
#include "rewrite/fatal_error.h"

#include "platform/console.h"

namespace rewrite {

void fail(std::string_view what, std::string_view path, std::string_view reason) {
  std::string report(what);
  report += ' ';
  report += path;
  report += " : ";
  report += reason;
  throw fatal_error(report);
}

void fail(std::string_view what, std::string_view path, std::error_code reason) {
  // The string from message() converts to a view, which selects the overload above; it outlives
  // that call, which copies its text into the report before throwing.
  fail(what, path, reason.message());
}

void fail_output(std::error_code reason) {
  throw fatal_error("écriture impossible sur la sortie standard : " + reason.message());
}

void report_failure(platform::console& con, const fatal_error& failure) {
  // The prefix is made a std::string because two char pointers cannot be added.
  con.write_err(std::string("tocrlf: ") + failure.what() + "\n");
}

}  // namespace rewrite
