// SPDX-License-Identifier: MIT
#include "cli/run.h"
#include "platform/command_line.h"

#ifdef _WIN32
// Passes the arguments, converted by platform::command_line, to cli::main, whose result becomes
// the exit status.
int wmain(int argc, wchar_t** argv) { return cli::main(platform::command_line(argc, argv)); }
#else
int main(int argc, char** argv) { return cli::main(platform::command_line(argc, argv)); }
#endif
