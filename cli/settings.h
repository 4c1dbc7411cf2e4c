// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/command_line.h"
#include "tree/entry_selection.h"

namespace platform {
class console;
}

// The command line read into the run's settings, the help and the version.
namespace cli {

using tree::name_set;

// The run settings, built once from the command line.
struct run_settings {
  std::string root = ".";
  // With --files or --files-from: the paths named, files or directories, in
  // place of the root. The positional words come first, then the list's.
  bool named_paths = false;
  std::vector<std::string> paths;
  // The list of further paths, "-" for standard input, and whether its
  // paths end at NUL bytes rather than at line ends.
  std::optional<std::string> files_from;
  bool null_separated = false;
  std::string ext = ".txt";
  std::string exclude = ".git,.venv,__pycache__";
  bool dry_run = false;
  bool backup = false;
  // A dry run (so `dry_run` is on too) whose exit status says whether any
  // file needs converting.
  bool check = false;
  // --text: files that look binary (a NUL byte near their start) are
  // converted like any other.
  bool converts_binary = false;
  // --ignore-gitattributes: every file is judged as outside a repository,
  // whatever its attributes say.
  bool ignores_gitattributes = false;
  // Threads that walk the tree and read candidates ahead of the one that
  // reports and writes; 1 runs everything on that one.
  unsigned jobs = 1;
  // `ext` lower-cased and split at commas; every member begins with a dot.
  name_set exts;
  // `exclude` split at commas, each piece trimmed of white space, empty
  // pieces dropped; case kept.
  name_set excl;
};

// The most workers --jobs takes, and the most it defaults to.
constexpr unsigned k_max_jobs = 256;
constexpr unsigned k_default_max_jobs = 8;

// The number of logical processors the process may run on, from 1 to
// k_default_max_jobs.
unsigned default_job_count();

// What the help option asks to be printed on standard output.
struct help_request {
  std::string text;
};

// What the version option asks to be printed on standard output.
struct version_request {
  std::string text;
};

// A malformed command line: the synopsis and one line naming the problem,
// for the error stream.
struct usage_error {
  std::string text;
};

using parsed_command_line = std::variant<run_settings, help_request, version_request, usage_error>;

// What the word `/?` is: the help request, as Windows console programs
// read it, or an ordinary word such as a root.
enum class slash_question { help, word };

// The reading of the system the program is built for.
inline constexpr slash_question k_native_slash_question =
    platform::k_slash_question_asks_for_help ? slash_question::help : slash_question::word;

// Reads the command line: the name the program was started under, then its
// arguments. Before `--`, `-h`, `--help` and, where `slash` says so, `/?`
// ask for the help. Looks at no file.
parsed_command_line parse_command_line(std::span<const std::string> command_line,
                                       slash_question slash = k_native_slash_question);

// The extension set for an --ext value, and the excluded-name set for an
// --exclude value.
name_set make_extension_set(std::string_view ext);
name_set make_excluded_set(std::string_view exclude);

// Returns the run settings, or ends the process: after the help screen or
// the version on standard output with status 0, or after a usage error on `con`'s error
// stream with status 2. Throws fatal_error when the help cannot be written.
run_settings parse_settings(std::span<const std::string> command_line, platform::console& con);

}  // namespace cli
