// SPDX-License-Identifier: MIT
// The README.txt of the Windows zip against the built program's help: the
// options it describes are those the help lists, and it names no other.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/tocrlf_e2e.h"
#include "tests/support/temp_dir.h"

namespace e2e {
namespace {

// The lines of a file stored with LF line ends.
std::vector<std::string> lf_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t pos = 0, nl; pos < text.size(); pos = nl + 1) {
    nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
  }
  return lines;
}

// The option names of the entries of an option list, laid out as the help
// lays them out: a line indented by two spaces that starts with the names,
// separated by ", " ("  -h, --help  ..."), each beginning with '-' or '/';
// a value's name ("--ext EXT") and the description follow.
std::set<std::string> listed_options(const std::vector<std::string>& lines) {
  static const std::regex entry(R"(^  ([-/][^ ,]*(, [-/][^ ,]*)*)( |$))");
  static const std::regex name(R"([-/][^ ,]*)");
  std::set<std::string> names;
  for (const std::string& line : lines) {
    std::smatch m;
    if (!std::regex_search(line, m, entry)) continue;
    const std::string head = m[1];
    for (auto it = std::sregex_iterator(head.begin(), head.end(), name);
         it != std::sregex_iterator(); ++it)
      names.insert(it->str());
  }
  return names;
}

// Every word of `text` that reads as a long option ("--ext" in
// "--ext=.csv"), wherever it stands.
std::set<std::string> long_options_named(const std::string& text) {
  static const std::regex word(R"((^|[^A-Za-z0-9_-])(--[a-z][a-z-]*))");
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), word); it != std::sregex_iterator();
       ++it)
    names.insert((*it)[2].str());
  return names;
}

TEST_F(Tocrlf, WindowsReadmeDescribesTheOptionsOfTheHelpAndNoOther) {
  const child_result help = run({"--help"});
  ASSERT_EQ(help.exit_status, 0);
  std::set<std::string> help_options = listed_options(lines_of(help.out));
  ASSERT_TRUE(help_options.contains("--help") && help_options.contains("-h")) << help.out;
  // The help request of Windows console programs, which the help screen
  // does not list.
  help_options.insert("/?");

  // A host path: under Wine it lies on the drive of the build folder.
  const std::string readme = read_file(TOCRLF_WINDOWS_README);
  ASSERT_FALSE(readme.empty());
  EXPECT_EQ(listed_options(lf_lines(readme)), help_options);

  for (const std::string& named : long_options_named(readme))
    EXPECT_TRUE(help_options.contains(named)) << named << " is no option of the help";
}

}  // namespace
}  // namespace e2e
