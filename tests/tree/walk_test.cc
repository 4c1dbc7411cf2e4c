// SPDX-License-Identifier: MIT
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

// Runs the directory walk over a fake file system and checks which paths it offers, in what order,
// and in places at what cost in calls. Each test builds its tree first, then drains a scanner
// until next() yields nothing and compares the paths found. The fake lists entries in the order
// they were added, so the order of the add calls decides the expected order. It also logs calls
// and can be told to fail an operation on a path, which is how races and locked directories are
// staged.
std::vector<std::string> candidates_of(fake_file_system& fs, const run_settings& s) {
  std::vector<std::string> found;
  candidate_scanner scanner(fs, s.root, s.exts, s.excl);
  while (const std::optional<candidate> c = scanner.next()) found.push_back(c->path);
  return found;
}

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

  // Directory b is met before a.txt but only set aside, so the files of the root come first. The
  // whole of b, b/deep included, is then finished before a is listed, although both hang off the
  // root.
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
    // A root of "." puts nothing in front of its entries: the first row expects "sub/notes.txt",
    // not "./sub/notes.txt". In the other rows the last directory named is the root itself.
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
  fs.add_link("link.txt", "a.tar.txt");
  fs.add_link("broken.txt", "nowhere");
  fs.add_directory("target");
  fs.add_file("target/t.txt", "");
  fs.add_link("dirlink", "target");
  fs.add_directory(".git");
  fs.add_directory(".git/objects");
  fs.add_file(".git/objects/o.txt", "");
  fs.add_directory(".GIT");
  fs.add_file(".GIT/kept.txt", "");
  fs.add_directory("__pycache__");
  fs.add_file("__pycache__/c.txt", "");

  // The suffix is compared in lower case, so notes.TXT is taken, but excluded names are compared
  // exactly, so .GIT is not .git. The names .txt, readme and trailing. have no suffix at all. A
  // link counts as what it leads to, which lets link.txt in and keeps broken.txt out.
  EXPECT_EQ(candidates_of(fs, settings_for({})),
            native_paths({"notes.TXT", "a.tar.txt", "link.txt", "target/t.txt", ".GIT/kept.txt"}));
  // Excluded directories are still visited; a link to a directory is not.
  EXPECT_EQ(fs.calls_starting("list "),
            (std::vector<std::string>{"list .", "list dir.txt", "list target", "list .git",
                                      "list .git/objects", "list .GIT", "list __pycache__"}));

  // Nothing is left: the suffix of a.tar.txt starts at its last dot and is .txt, so .tar.txt can't
  // match it, and data.csv is excluded by its own name.
  EXPECT_EQ(candidates_of(fs, settings_for({"--ext", ".tar.txt,csv", "--exclude", "data.csv"})),
            std::vector<std::string>{});
  // An --exclude without names takes the place of the default exclusions, so the files under .git
  // and __pycache__ come out too.
  EXPECT_EQ(candidates_of(fs, settings_for({"--exclude="})),
            native_paths({"notes.TXT", "a.tar.txt", "link.txt", "target/t.txt",
                          ".git/objects/o.txt", ".GIT/kept.txt", "__pycache__/c.txt"}));
}

TEST(ScanCandidates, RootThroughAnExcludedNameYieldsNothing) {
  fake_file_system fs;
  fs.add_directory(".venv");
  fs.add_directory(".venv/lib");
  fs.add_file(".venv/lib/a.txt", "");
  // The names in the root count as much as those met below it: lib is not excluded, but .venv
  // above it is.
  EXPECT_EQ(candidates_of(fs, settings_for({".venv/lib"})), std::vector<std::string>{});
}

TEST(ScanCandidates, RootThatIsNoDirectoryOffersNothing) {
  fake_file_system fs;
  fs.add_file("file.txt", "");
  fs.add_link("broken", "nowhere");
  for (const char* root : {"missing", "file.txt", "broken"}) {
    SCOPED_TRACE(root);
    // Only the paths are compared, so this doesn't tell a root that failed from an empty tree.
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
  // The entry is still listed and only its status query fails, as when a file is deleted between
  // the two steps.
  fs.inject(op::status, "gone.txt", std::errc::no_such_file_or_directory);
  fs.inject(op::status, "looping.txt", std::errc::too_many_symbolic_link_levels);
  // Here the directory is found and its listing fails; open, added after it, must still be walked.
  fs.inject(op::list, "locked", std::errc::permission_denied);
  EXPECT_EQ(candidates_of(fs, settings_for({})), native_paths({"open/seen.txt"}));
}

TEST(ScanCandidates, KeepsFewDirectoriesOpenHoweverDeepTheTree) {
  fake_file_system fs;
  std::string path = "d";
  fs.add_directory(path);
  // Makes a chain of 201 nested directories, so holding one open per level would far exceed the
  // limit checked below.
  for (int depth = 0; depth < 200; ++depth) {
    path += "/d";
    fs.add_directory(path);
  }
  fs.add_file(path + "/deep.txt", "");
  // Added after d, so the root still has work pending during the whole descent; without it the
  // root could be closed early and the test would ask less.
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
  // Fails at opening, a step before the listing that fails in the test of unlistable directories.
  fs.inject(op::open, "locked", std::errc::permission_denied);
  EXPECT_EQ(candidates_of(fs, settings_for({})), native_paths({"open/b.txt"}));
  // With the root itself closed to the walk, even open/b.txt is out of reach.
  fs.inject(op::open, ".", std::errc::permission_denied);
  EXPECT_EQ(candidates_of(fs, settings_for({})), std::vector<std::string>{});
}

// The copies that runs killed while they made a backup left are never
// entries of the walk, whatever the suffixes asked for; a walk that removes
// them removes those that no live run holds and passes over a removal that
// fails, with workers or without. A name only like theirs is an entry as
// any other, and so is a directory of their name.
TEST(ScanCandidates, LeftCopiesAreNoEntriesAndAreRemovedWhereTheWalkSaysSo) {
  // Each name misses the form .tocrlf-number-number.tmp in one way: a second .tmp, a number left
  // out, a letter, a prefix, a third number. All end in .tmp, so they must be offered.
  const std::vector<std::string> near_names = {
      ".tocrlf-1-2.tmp.tmp", ".tocrlf-1-.tmp",    ".tocrlf--2.tmp",   ".tocrlf-a-2.tmp",
      "x.tocrlf-1-2.tmp",    ".tocrlf-1-2-3.tmp", ".tocrlf-1-2x.tmp", ".tocrlf-12.tmp"};
  for (const left_copies copies : {left_copies::left, left_copies::removed}) {
    // The expected paths and calls are the same for both counts, so workers must not change the
    // order of results.
    for (const unsigned workers : {0u, 3u}) {
      SCOPED_TRACE(std::string(copies == left_copies::removed ? "removed" : "left") + ", " +
                   std::to_string(workers) + " workers");
      fake_file_system fs;
      fs.add_file(".tocrlf-12-0.tmp", "a\n");
      for (const std::string& name : near_names) fs.add_file(name, "");
      fs.add_directory(".tocrlf-9-9.tmp");
      fs.add_file(".tocrlf-9-9.tmp/in.tmp", "");
      fs.add_directory("sub");
      fs.add_file("sub/.tocrlf-12-1.tmp", "in the making");
      fs.add_file("sub/.tocrlf-3-45.tmp", "a\n");
      fs.add_file("sub/after.tmp", "");
      // Two copies must outlast a removing walk for different reasons: this one is held by a live
      // run, and the removal of the next fails.
      fs.hold_as_live_copy("sub/.tocrlf-12-1.tmp");
      fs.inject(op::tidy, "sub/.tocrlf-3-45.tmp", std::errc::io_error);
      // Asks for the very suffix the copies have, so that only their names can keep them out of
      // the result.
      const run_settings s = settings_for({"--ext", ".tmp"});
      read_ahead_options reading;
      reading.copies = copies;
      candidate_scanner scanner(fs, s.root, s.exts, s.excl, nullptr, workers, reading);
      std::vector<std::string> found;
      while (const std::optional<candidate> c = scanner.next()) found.push_back(c->path);

      std::vector<std::string> expected = near_names;
      expected.push_back(".tocrlf-9-9.tmp/in.tmp");
      // This file is listed after the copy whose removal fails, so finding it shows that the walk
      // went on.
      expected.push_back("sub/after.tmp");
      EXPECT_EQ(found, native_paths(expected));
      const bool removed = copies == left_copies::removed;
      EXPECT_EQ(fs.exists(".tocrlf-12-0.tmp"), !removed);
      EXPECT_TRUE(fs.exists("sub/.tocrlf-12-1.tmp"));
      EXPECT_TRUE(fs.exists("sub/.tocrlf-3-45.tmp"));
      // The held copy is in the list too: the walk asks for its removal like any other, and the
      // file system declines. The directory .tocrlf-9-9.tmp is not, since only files are copies.
      const std::vector<std::string> tidied = {"tidy .tocrlf-12-0.tmp", "tidy sub/.tocrlf-12-1.tmp",
                                               "tidy sub/.tocrlf-3-45.tmp"};
      EXPECT_EQ(fs.calls_starting("tidy "), removed ? tidied : std::vector<std::string>{});
      // Copies are told by name without a status query. The dash after 12 keeps the near name
      // .tocrlf-12.tmp, which does get one, out of this count.
      EXPECT_EQ(fs.count_calls_starting("status .tocrlf-12-"), 0u);
      EXPECT_EQ(fs.count_calls_starting("status sub/.tocrlf-"), 0u);
    }
  }
}

// A run that writes removes the copies left; a dry run and a check write
// nothing, and leave them.
TEST(ScanCandidates, OnlyARunThatWritesRemovesTheCopiesLeft) {
  struct row {
    std::vector<std::string> args;
    bool removes;
  };
  const row rows[] = {
      {{"--dry-run"}, false}, {{"--check"}, false}, {{}, true}, {{"--backup"}, true}};
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.args));
    fake_file_system fs;
    fs.add_file("a.txt", "a\n");
    fs.add_file(".tocrlf-12-0.tmp", "a\n");
    test_support::fake_console con;
    cli::run(settings_for(r.args), fs, con, {});
    EXPECT_EQ(fs.exists(".tocrlf-12-0.tmp"), !r.removes);
    // The content proves that each run wrote or held back as its row assumes: "a\n" becomes
    // "a\r\n" only in the last two rows.
    EXPECT_EQ(fs.content("a.txt"), r.removes ? "a\r\n" : "a\n");
  }
}

}  // namespace
}  // namespace tree
