#include "platform/command_line.h"

#include <cwchar>
#include <string_view>

#include "platform/utf16.h"

namespace platform {

std::vector<std::string> command_line(int argc, wchar_t** argv) {
  std::vector<std::string> words(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i)
    append_utf8(words[static_cast<std::size_t>(i)], std::wstring_view(argv[i], std::wcslen(argv[i])));
  return words;
}

}  // namespace platform
