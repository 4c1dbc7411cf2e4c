// SPDX-License-Identifier: MIT
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cli/settings.h"
#include "platform/console.h"
#include "platform/file_system.h"
#include "rewrite/file_converter.h"
#include "tree/walk.h"

// The run: the walk's candidates taken through their conversion, and the
// program around it.
namespace cli {

using tree::candidate_scanner;
using tree::read_ahead_options;

// The walk below `root`: its candidates one at a time, in walk order (see
// candidate_scanner). `progress`, when given, is told of what the walk
// looks at; `workers` threads examine and read ahead of it, as `reading`
// says.
candidate_scanner scan_candidates(platform::file_system& fs, std::string_view root,
                                  const name_set& exts, const name_set& excl,
                                  tree::walk_progress* progress = nullptr, unsigned workers = 0,
                                  read_ahead_options reading = {});

// Converts every candidate below the settings' root, as the settings say,
// printing a line for each file that needs it and then the summary on
// `con`, with a progress line on its error stream when that is a terminal.
// A failure ends the run with its report on `con`'s error stream. An
// interrupt ends it after the file being written, or at once in a dry run,
// with a report and no summary. Returns the exit status; under `check`, 3
// when any file needs converting.
int run(const run_settings& settings, platform::file_system& fs, platform::console& con,
        const rewrite::conversion_options& options = {});

// The program: the command line (the name it was started under, then its
// arguments, in UTF-8), then the run on the real system.
int main(std::span<const std::string> command_line);

}  // namespace cli
