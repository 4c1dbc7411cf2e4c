// SPDX-License-Identifier: MIT
#include "tree/entry_path.h"

#include <gtest/gtest.h>

namespace tree {
namespace {

TEST(NormaliseRoot, Forms) {
  struct row {
    std::string_view root;
    std::string text;
    std::vector<std::string> components;
  };
#ifdef _WIN32
  const row rows[] = {
      {".", "", {}},
      {"", "", {}},
      {".\\", "", {}},
      {"docs/", "docs", {"docs"}},
      {"docs\\", "docs", {"docs"}},
      {".\\docs//sub\\", "docs\\sub", {"docs", "sub"}},
      {"a/./b\\.", "a\\b", {"a", "b"}},
      {"..\\x/..", "..\\x\\..", {"..", "x", ".."}},
      {"C:\\", "C:\\", {"C:\\"}},
      {"c:/data//", "c:\\data", {"c:\\", "data"}},
      {"C:", "C:", {"C:"}},
      {"C:notes\\sub", "C:notes\\sub", {"C:", "notes", "sub"}},
      {"\\", "\\", {"\\"}},
      {"/x", "\\x", {"\\", "x"}},
      {"\\\\server\\share\\docs", "\\\\server\\share\\docs", {"\\\\server\\share\\", "docs"}},
      {"//server/share", "\\\\server\\share", {"\\\\server\\share"}},
      {"\\\\?\\C:\\dir", "\\\\?\\C:\\dir", {"\\\\?\\C:\\", "dir"}},
      {".venv\\lib", ".venv\\lib", {".venv", "lib"}},
  };
#else
  // Single dots and doubled separators vanish, but .. stays: folding x/.. away would name another
  // directory where x is a link.
  const row rows[] = {
      {".", "", {}},
      {"", "", {}},
      {"./", "", {}},
      {"docs/", "docs", {"docs"}},
      {"./docs//sub/", "docs/sub", {"docs", "sub"}},
      {"a/./b/.", "a/b", {"a", "b"}},
      {"../x/..", "../x/..", {"..", "x", ".."}},
      {"/", "/", {"/"}},
      {"//srv//data/", "/srv/data", {"/", "srv", "data"}},
      {".venv/lib", ".venv/lib", {".venv", "lib"}},
  };
#endif
  for (const row& r : rows) {
    SCOPED_TRACE(r.root);
    const root_path root = normalise_root(r.root);
    EXPECT_EQ(root.text, r.text);
    EXPECT_EQ(root.components, r.components);
  }
}

TEST(AppendComponent, JoinsWithOneSeparator) {
  std::string path;
  // An empty path gets no separator, which would make the result start at a root.
  append_component(path, "sub");
  EXPECT_EQ(path, "sub");
  append_component(path, "notes.txt");
#ifdef _WIN32
  EXPECT_EQ(path, "sub\\notes.txt");
  std::string absolute = "C:\\";
  append_component(absolute, "Windows");
  EXPECT_EQ(absolute, "C:\\Windows");
  // The current directory of drive C:, not its root.
  std::string drive_relative = "C:";
  append_component(drive_relative, "notes.txt");
  EXPECT_EQ(drive_relative, "C:notes.txt");
#else
  EXPECT_EQ(path, "sub/notes.txt");
  std::string absolute = "/";
  append_component(absolute, "etc");
  EXPECT_EQ(absolute, "/etc");
#endif
}

TEST(SuffixOf, LastDotNeitherFirstNorLast) {
  struct row {
    std::string_view name;
    std::string_view suffix;
  };
  // A dot at index 0 or at the end gives an empty suffix. In ..txt the last dot is at index 1, so
  // the suffix is .txt.
  const row rows[] = {
      {"a.txt", ".txt"}, {"a.tar.txt", ".txt"}, {".txt", ""},      {".profile", ""},
      {"readme", ""},    {"name.", ""},         {"..txt", ".txt"}, {"a.TXT", ".TXT"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(suffix_of(r.name), r.suffix);
  }
}

}  // namespace
}  // namespace tree
