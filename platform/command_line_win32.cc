// SPDX-License-Identifier: MIT
#include "platform/command_line.h"

#include "text/utf16.h"

namespace platform {

std::vector<std::string> command_line(int argc, wchar_t** argv) {
  std::vector<std::string> words;
  // A negative `argc` would become a huge size here and make reserve throw, so it must be zero or
  // more.
  words.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) words.push_back(text::to_utf8(argv[i]));
  return words;
}

}  // namespace platform
