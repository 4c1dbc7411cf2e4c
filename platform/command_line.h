// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

// The process's command line in the program's text form, UTF-8.
namespace platform {

#ifdef _WIN32
// From the UTF-16 arguments that wmain receives.
std::vector<std::string> command_line(int argc, wchar_t** argv);
#else
// The bytes of the arguments, as they are.
inline std::vector<std::string> command_line(int argc, char** argv) { return {argv, argv + argc}; }
#endif

// Whether the word `/?` asks for the help, as Windows console programs
// read it: on Windows no file can be named `?`, so no root is lost to it.
#ifdef _WIN32
inline constexpr bool k_slash_question_asks_for_help = true;
#else
inline constexpr bool k_slash_question_asks_for_help = false;
#endif

}  // namespace platform
