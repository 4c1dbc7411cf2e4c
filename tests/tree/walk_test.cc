/*
 * Runs candidate_scanner over a fake file system and checks which files it offers, in what order
 * and at what cost. A test builds a tree, turns command-line arguments into run_settings with
 * settings_for, drains the scanner through candidates_of and compares the paths with an expected
 * list. The fake also logs calls, fails chosen operations on chosen paths and tracks how many
 * directories are open at once, so the tests cover error handling and resource use as well as
 * results.
 */
#include "tree/walk.h"

#include <gtest/gtest.h>

#include "cli/run.h"

#include "tests/support/fake_file_system.h"

namespace tree {
namespace {

using cli::run_settings;

using test_support::fake_file_system;
using test_support::native_paths;
using test_support::settings_for;
using op = fake_file_system::operation;

// Pulls until next() returns an empty optional and keeps the order of the offers. Every call
// builds a new scanner, so one tree can be walked again under other settings.
std::vector<std::string> candidates_of(fake_file_system& fs, const run_settings& s) {
  std::vector<std::string> found;
  candidate_scanner scanner(fs, s.root, s.exts, s.excl);
  while (const std::optional<candidate> c = scanner.next()) found.push_back(c->path);
  return found;
}

// Names are added out of alphabetical order, and z.txt is expected before a.txt, so the walk must
// keep listing order, not sort. b/after_deep_dir.txt is added after b/deep/in_deep.txt yet comes
// out before it, because b is finished before b/deep is entered.
TEST(ScanCandidates, OffersADirectoryWholeThenItsSubdirectoriesDepthFirst) {
  fake_file_system fs;
  fs.add_file("z.txt", "");
  fs.add_directory("b");
  fs.add_file("b/in_b.txt", "");
  fs.add_directory("b/deep");
  fs.add_file("b/deep/in_deep.txt", "");
  fs.add_file("a.txt", "");
  fs.add_directory("a");
  fs.add_file("a/in_a.txt", "");
  fs.add_file("b/after_deep_dir.txt", "");

  EXPECT_EQ(candidates_of(fs, settings_for({})),
            native_paths({"z.txt", "a.txt", "b/in_b.txt", "b/after_deep_dir.txt",
                          "b/deep/in_deep.txt", "a/in_a.txt"}));
  // Each directory is listed before any of its entries is examined, and
  // every offered entry costs one status query.
  EXPECT_EQ(fs.calls(),
            (std::vector<std::string>{"status .", "list .", "status z.txt", "status b",
                                      "status a.txt", "status a", "list b", "status b/in_b.txt",
                                      "status b/deep", "status b/after_deep_dir.txt", "list b/deep",
                                      "status b/deep/in_deep.txt", "list a", "status a/in_a.txt"}));
}

TEST(ScanCandidates, EntryPathsFollowTheNormalisedRoot) {
  struct row {
    std::string root;
    std::vector<std::string> directories;  // the root's, as the walk names them
    std::string expected;
  };
  // For "./docs//sub/" the leading "./", the doubled slash and the trailing slash all go, which
  // leaves the prefix "docs/sub/". A root of "." adds no prefix, and ".." is kept.
  const row rows[] = {
      {".", {}, "sub/notes.txt"},
      {"docs/", {"docs"}, "docs/sub/notes.txt"},
      {"./docs//sub/", {"docs", "docs/sub"}, "docs/sub/sub/notes.txt"},
      {"../up", {"..", "../up"}, "../up/sub/notes.txt"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.root);
    fake_file_system fs;
    for (const std::string& dir : r.directories) fs.add_directory(dir);
    // The last directory of a row is the root itself, so the order within a row matters.
    const std::string prefix = r.directories.empty() ? "" : r.directories.back() + "/";
    fs.add_directory(prefix + "sub");
    fs.add_file(prefix + "sub/notes.txt", "");
    EXPECT_EQ(candidates_of(fs, settings_for({r.root})), native_paths({r.expected}));
  }
}

TEST(ScanCandidates, SelectsBySuffixKindAndExcludedNames) {
  fake_file_system fs;
  fs.add_file("notes.TXT", "");
  fs.add_file(".txt", "");
  fs.add_file("a.tar.txt", "");
  fs.add_file("readme", "");
  fs.add_file("trailing.", "");
  fs.add_file("data.csv", "");
  fs.add_special("fifo.txt");
  fs.add_directory("dir.txt");
  // A link counts as what it points to: link.txt is offered as a file, broken.txt has no target
  // and is not.
  fs.add_link("link.txt", "a.tar.txt");
  fs.add_link("broken.txt", "nowhere");
  fs.add_directory("target");
  fs.add_file("target/t.txt", "");
  fs.add_link("dirlink", "target");
  fs.add_directory(".git");
  fs.add_directory(".git/objects");
  fs.add_file(".git/objects/o.txt", "");
  // Excluded names compare case-sensitively, so .GIT is kept, although the suffix of notes.TXT
  // matches in any case.
  fs.add_directory(".GIT");
  fs.add_file(".GIT/kept.txt", "");
  fs.add_directory("__pycache__");
  fs.add_file("__pycache__/c.txt", "");

  EXPECT_EQ(candidates_of(fs, settings_for({})),
            native_paths({"notes.TXT", "a.tar.txt", "link.txt", "target/t.txt", ".GIT/kept.txt"}));
  // Excluded directories are still visited; a link to a directory is not.
  EXPECT_EQ(fs.calls_starting("list "),
            (std::vector<std::string>{"list .", "list dir.txt", "list target", "list .git",
                                      "list .git/objects", "list .GIT", "list __pycache__"}));

  // ".tar.txt" must not match a.tar.txt, and --exclude must drop a plain file by name, not just
  // directories.
  EXPECT_EQ(candidates_of(fs, settings_for({"--ext", ".tar.txt,csv", "--exclude", "data.csv"})),
            std::vector<std::string>{});
  // An empty list replaces the default exclusions, so files under .git and __pycache__ appear.
  EXPECT_EQ(candidates_of(fs, settings_for({"--exclude="})),
            native_paths({"notes.TXT", "a.tar.txt", "link.txt", "target/t.txt",
                          ".git/objects/o.txt", ".GIT/kept.txt", "__pycache__/c.txt"}));
}

// Exclusion also looks at the components of the root: lib is not an excluded name, but its parent
// .venv is.
TEST(ScanCandidates, RootThroughAnExcludedNameYieldsNothing) {
  fake_file_system fs;
  fs.add_directory(".venv");
  fs.add_directory(".venv/lib");
  fs.add_file(".venv/lib/a.txt", "");
  EXPECT_EQ(candidates_of(fs, settings_for({".venv/lib"})), std::vector<std::string>{});
}

TEST(ScanCandidates, RootThatIsNoDirectoryOffersNothing) {
  fake_file_system fs;
  fs.add_file("file.txt", "");
  fs.add_link("broken", "nowhere");
  // file.txt has a matching suffix, yet naming it as the root does not offer it.
  for (const char* root : {"missing", "file.txt", "broken"}) {
    SCOPED_TRACE(root);
    EXPECT_EQ(candidates_of(fs, settings_for({root})), std::vector<std::string>{});
  }
}

TEST(ScanCandidates, PassesOverVanishedEntriesAndUnlistableDirectories) {
  fake_file_system fs;
  fs.add_file("gone.txt", "");
  fs.add_file("looping.txt", "");
  fs.add_directory("locked");
  fs.add_file("locked/hidden.txt", "");
  fs.add_directory("open");
  fs.add_file("open/seen.txt", "");
  // The name is still listed but its status query fails, as when a file is deleted between the two
  // steps.
  fs.inject(op::status, "gone.txt", std::errc::no_such_file_or_directory);
  fs.inject(op::status, "looping.txt", std::errc::too_many_symbolic_link_levels);
  fs.inject(op::list, "locked", std::errc::permission_denied);
  EXPECT_EQ(candidates_of(fs, settings_for({})), native_paths({"open/seen.txt"}));
}

TEST(ScanCandidates, KeepsFewDirectoriesOpenHoweverDeepTheTree) {
  fake_file_system fs;
  std::string path = "d";
  fs.add_directory(path);
  // Builds 201 nested directories, so holding every ancestor open would far exceed the limit
  // checked below.
  for (int depth = 0; depth < 200; ++depth) {
    path += "/d";
    fs.add_directory(path);
  }
  fs.add_file(path + "/deep.txt", "");
  fs.add_directory("sibling");
  fs.add_file("sibling/s.txt", "");
  EXPECT_EQ(candidates_of(fs, settings_for({})),
            native_paths({path + "/deep.txt", "sibling/s.txt"}));
  // The root, which still has "sibling" to visit, the directory being
  // walked and the one being entered.
  EXPECT_LE(fs.most_open_directories(), 3);
}

TEST(ScanCandidates, DirectoryThatCannotBeOpenedForLackOfPermissionIsSkipped) {
  fake_file_system fs;
  fs.add_directory("locked");
  fs.add_file("locked/a.txt", "");
  fs.add_directory("open");
  fs.add_file("open/b.txt", "");
  fs.inject(op::open, "locked", std::errc::permission_denied);
  EXPECT_EQ(candidates_of(fs, settings_for({})), native_paths({"open/b.txt"}));
  // A root that cannot be opened ends the scan empty, just as a subdirectory is passed over.
  fs.inject(op::open, ".", std::errc::permission_denied);
  EXPECT_EQ(candidates_of(fs, settings_for({})), std::vector<std::string>{});
}

}  // namespace
}  // namespace tree
