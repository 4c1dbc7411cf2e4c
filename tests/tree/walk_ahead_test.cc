// SPDX-License-Identifier: MIT
// Runs with workers against the same trees as runs without: whatever the
// number of jobs, the output, the order, the writes and the exit status
// are those of a run on one thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "cli/run.h"
#include "tests/support/fake_file_system.h"

namespace tree {
namespace {

using cli::run;
using cli::run_settings;

using test_support::fake_console;
using test_support::fake_file_system;
using op = fake_file_system::operation;

// A tree of a few hundred entries drawn from `seed`: nested directories
// (one of them excluded, some wider than a worker's batch), files with
// every kind of line break, other suffixes, links to files and to
// directories, broken links and special files. Returns every path added.
std::vector<std::string> add_random_tree(fake_file_system& fs, unsigned seed) {
  std::mt19937 rng(seed);
  const auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* const contents[] = {"",
                                  "a\r\nb\r\n",
                                  "a\nb\n",
                                  "a\rb",
                                  "a\r\nb\n",
                                  "\xff\xfe"
                                  "a\0\n\0"};
  std::vector<std::string> dirs = {"."};
  std::vector<std::string> files;
  std::vector<std::string> added;
  const auto join = [](const std::string& dir, const std::string& name) {
    return dir == "." ? name : dir + "/" + name;
  };
  for (int i = 0; i < 300; ++i) {
    const std::string dir = dirs[static_cast<std::size_t>(pick(static_cast<int>(dirs.size())))];
    // Appended, not "e" + ...: GCC 12 warns wrongly about the latter.
    std::string name = "e";
    name += std::to_string(i);
    const std::string path = join(dir, name);
    added.push_back(path + ".txt");
    switch (pick(12)) {
      case 0:
      case 1:
        fs.add_directory(path);
        dirs.push_back(path);
        break;
      case 2:
        fs.add_directory(join(dir, ".git"));  // a second one in the same directory is skipped
        dirs.push_back(join(dir, ".git"));
        break;
      case 3: fs.add_file(path + ".csv", "x\ny\n"); break;
      case 4:
        if (!files.empty())
          fs.add_link(path + ".txt",
                      files[static_cast<std::size_t>(pick(static_cast<int>(files.size())))]);
        break;
      case 5:
        fs.add_link(path + ".txt",
                    dirs[static_cast<std::size_t>(pick(static_cast<int>(dirs.size())))]);
        break;
      case 6: fs.add_link(path + ".txt", "nowhere"); break;
      case 7: fs.add_special(path + ".txt"); break;
      default: {
        const std::string file = path + (pick(2) ? ".txt" : ".bak");
        const char* c = contents[pick(6)];
        fs.add_file(file, std::string(c, c == contents[5] ? 6 : std::char_traits<char>::length(c)));
        files.push_back(file);
        added.push_back(file);
      }
    }
  }
  added.insert(added.end(), dirs.begin(), dirs.end());
  return added;
}

struct outcome {
  int status;
  std::string out;
  std::string err;
  std::vector<std::string> changes;  // backups and writes, in order
  std::map<std::string, std::string> files;

  bool operator==(const outcome&) const = default;
};

void PrintTo(const outcome& o, std::ostream* os) {
  *os << "status " << o.status << "\nout:\n" << o.out << "err:\n" << o.err;
  for (auto& c : o.changes) *os << "C " << c << "\n";
  for (auto& [p, c] : o.files) *os << "F " << p << " " << testing::PrintToString(c) << "\n";
}

outcome run_on(fake_file_system& fs, std::vector<std::string> args, unsigned jobs,
               const rewrite::conversion_options& options = {}) {
  args.insert(args.begin(), "tocrlf");
  args.push_back("--jobs=" + std::to_string(jobs));
  fake_console con;
  const int status = run(std::get<run_settings>(cli::parse_command_line(args)), fs, con, options);
  outcome o{status, con.out, con.err, {}, fs.files()};
  for (const std::string& call : fs.calls())
    if (call.starts_with("backup ") || call.starts_with("write ")) o.changes.push_back(call);
  return o;
}

const std::vector<std::vector<std::string>> k_modes = {
    {"--dry-run"}, {}, {"--backup"}, {"--backup", "--ext", ".txt,.bak"}};

TEST(RunAhead, SameRunWhateverTheJobs) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    for (const std::vector<std::string>& mode : k_modes) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " " + testing::PrintToString(mode));
      fake_file_system alone;
      add_random_tree(alone, seed);
      const outcome expected = run_on(alone, mode, 1);
      ASSERT_EQ(expected.status, 0) << expected.err;
      for (unsigned jobs : {2u, 8u}) {
        SCOPED_TRACE(jobs);
        fake_file_system fs;
        add_random_tree(fs, seed);
        EXPECT_EQ(run_on(fs, mode, jobs), expected);
      }
    }
  }
}

// Files f0.txt, f1.txt, ... holding LF text.
void add_lf_files(fake_file_system& fs, int count) {
  for (int i = 0; i < count; ++i) {
    // Appended, not "f" + ...: GCC 12 warns wrongly about the latter.
    std::string name = "f";
    name += std::to_string(i) + ".txt";
    fs.add_file(name, "one\ntwo\n");
  }
}

// The first rewrite the walk opens itself waits until the workers have
// opened some ahead (or ten seconds): the walk may reach the first files
// before any worker.
void hold_walk_until_rewrites_ahead(fake_file_system& fs) {
  fs.before_each_rewrite([&fs](const std::string&) {
    for (int i = 0; i < 10'000 && fs.count_calls_starting("rewrite ahead ") == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
}

// Files converted from their end (with a chunk of 8 bytes, every file of
// the tree) get rewrites opened ahead, where the system allows them, among
// names that lead to one file: links listed before their targets or after
// them (where the target's own name is refused a rewrite ahead, so that
// the walk opens it while the link holds it), and second names. While a
// rewrite held ahead holds a file, the run's own open of it by another
// name fails as busy, and lets go of every rewrite held. The run is still
// the run of one thread.
TEST(RunAhead, RewritesOpenedAheadAreTheirFilesOnlyRewrites) {
  const auto add_tree = [](fake_file_system& fs) {
    for (int i = 0; i < 200; ++i) {
      std::string dir = "d";
      dir += std::to_string(i / 50) + "/";
      if (i % 50 == 0) fs.add_directory(dir.substr(0, dir.size() - 1));
      const std::string name = dir + "f" + std::to_string(i) + ".txt";
      if (i % 10 == 3) fs.add_link(dir + "l" + std::to_string(i) + ".txt", name);
      fs.add_file(name, i % 7 == 0 ? "one\r\ntwo\r\n" : "one\ntwo\nthree\n");
      if (i % 10 == 6) fs.add_hard_link(dir + "h" + std::to_string(i) + ".txt", name);
      if (i % 10 == 8) {
        fs.refuse_rewrite_ahead(name);
        fs.add_link(dir + "z" + std::to_string(i) + ".txt", name);
      }
    }
  };
  rewrite::conversion_options options;
  options.chunk_size = 8;
  for (const std::vector<std::string>& mode : k_modes) {
    SCOPED_TRACE(testing::PrintToString(mode));
    fake_file_system alone;
    add_tree(alone);
    const outcome expected = run_on(alone, mode, 1, options);
    ASSERT_EQ(expected.status, 0) << expected.err;
    for (unsigned jobs : {2u, 8u}) {
      SCOPED_TRACE(jobs);
      fake_file_system fs;
      add_tree(fs);
      fs.allow_rewrites_ahead();
      if (mode.empty()) hold_walk_until_rewrites_ahead(fs);
      EXPECT_EQ(run_on(fs, mode, jobs, options), expected);
      // Only a real run that makes no backups holds rewrites ahead.
      EXPECT_EQ(fs.count_calls_starting("rewrite ahead ") != 0, mode.empty());
    }
  }
}

// Each time a rewrite ends, other programs ask for the files held by
// rewrites ahead and wait past the system's patience; each file is written
// by another program as its rewrite begins. A hold that lapsed keeps
// writers out no more: the file is opened again for its rewrite, which
// keeps that program's write out until it ends.
TEST(RunAhead, RewriteHeldAheadThatLapsedIsOpenedAgain) {
  for (unsigned jobs : {2u, 8u}) {
    SCOPED_TRACE(jobs);
    fake_file_system fs;
    fs.allow_rewrites_ahead();
    add_lf_files(fs, 60);
    hold_walk_until_rewrites_ahead(fs);
    fs.at_each_step([&fs](const std::string& path, std::string_view what) {
      if (what == "finish") fs.lapse_holds();
      if (what == "reserve") fs.change_file(path, "theirs\n");
    });
    rewrite::conversion_options options;
    options.chunk_size = 8;
    const outcome o = run_on(fs, {}, jobs, options);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(fs.count_calls_starting("rewrite ahead "), 0u);
    for (const auto& [path, content] : fs.files()) EXPECT_EQ(content, "theirs\n") << path;
  }
}

// A program that asks for a file held ahead waits: the walk lets it in
// within moments, not once it gets there. Here every file held is asked
// for as the second file is written, and the walk then waits 20 ms.
TEST(RunAhead, RewriteHeldAheadThatAProgramAsksForIsLetGoSoon) {
  fake_file_system fs;
  fs.allow_rewrites_ahead();
  add_lf_files(fs, 60);
  hold_walk_until_rewrites_ahead(fs);
  std::size_t asked = 0;
  std::size_t still_asked = 0;
  fs.at_each_step([&](const std::string& path, std::string_view what) {
    if (what != "reserve") return;
    if (path == "f1.txt") {
      asked = fs.ask_for_holds();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else if (path == "f2.txt") {
      still_asked = fs.holds_asked_for();
    }
  });
  rewrite::conversion_options options;
  options.chunk_size = 8;
  const outcome o = run_on(fs, {}, 2, options);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(asked, 0u);
  EXPECT_EQ(still_asked, 0u);
  for (const auto& [path, content] : fs.files()) EXPECT_EQ(content, "one\r\ntwo\r\n") << path;
}

// Named paths in any order, files of one directory beside others, some
// twice, directories among them, and one that is missing in some lists.
TEST(RunAhead, NamedPathsSameRunWhateverTheJobs) {
  for (unsigned seed = 1; seed <= 8; ++seed) {
    for (const std::vector<std::string>& mode : k_modes) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " " + testing::PrintToString(mode));
      fake_file_system alone;
      std::vector<std::string> paths = add_random_tree(alone, seed);
      // Broken links would end every run at once.
      std::erase_if(paths, [&alone](const std::string& p) {
        platform::file_kind kind;
        return !alone.exists(p) || alone.status(p, kind);
      });
      std::mt19937 rng(seed);
      std::shuffle(paths.begin(), paths.end(), rng);
      std::string list;
      for (std::size_t i = 0; i < paths.size(); ++i) {
        list += paths[i] + "\n";
        if (i % 7 == 0) list += paths[i / 2] + "\n";
        if (seed % 3 == 0 && i == paths.size() / 2) list += "nowhere/missing.txt\n";
      }
      std::vector<std::string> args = mode;
      args.insert(args.end(), {"--files-from", "-"});
      alone.set_standard_input(list);
      const outcome expected = run_on(alone, args, 1);
      ASSERT_EQ(expected.status, seed % 3 == 0 ? 1 : 0) << expected.err;
      for (unsigned jobs : {2u, 8u}) {
        SCOPED_TRACE(jobs);
        fake_file_system fs;
        add_random_tree(fs, seed);
        fs.set_standard_input(list);
        EXPECT_EQ(run_on(fs, args, jobs), expected);
      }
    }
  }
}

// Files longer than a worker's buffer let the rest of their batch go to
// the other workers while they are read, and several workers take batches
// of one directory at once; the run is still the run of one thread,
// whatever the mix of long and short files and faults among them.
TEST(RunAhead, LongFilesLetTheRestOfTheirBatchGoToOtherWorkers) {
  const auto add_tree = [](fake_file_system& fs) {
    // Four batches' worth: every other file long in the first dozen, then
    // one in each dozen.
    for (int i = 0; i < 250; ++i) {
      std::string name = "f";
      name += std::to_string(i) + ".txt";
      const std::string line = i % 3 == 0 ? "line\r\n" : "line\n";
      const bool is_long = i < 12 ? i % 2 == 0 : i % 12 == 5;
      std::string content;
      for (int n = 0; n < (is_long ? 60'000 : 3); ++n) content += line;
      fs.add_file(name, content);
    }
  };
  // With a chunk shorter than the long files, as where rewrites are opened
  // ahead, those are converted from their end, through the rewrites held.
  for (const bool ahead : {false, true}) {
    for (const std::vector<std::string>& mode : k_modes) {
      for (const char* failing : {"", "f7.txt", "f150.txt"}) {
        SCOPED_TRACE(testing::PrintToString(mode) + " " + failing +
                     (ahead ? ", rewrites ahead" : ""));
        rewrite::conversion_options options;
        if (ahead) options.chunk_size = 64 * 1024;
        fake_file_system alone;
        add_tree(alone);
        if (*failing) alone.inject(op::read, failing, std::errc::io_error);
        const outcome expected = run_on(alone, mode, 1, options);
        for (unsigned jobs : {2u, 8u}) {
          SCOPED_TRACE(jobs);
          fake_file_system fs;
          add_tree(fs);
          if (ahead) fs.allow_rewrites_ahead();
          if (*failing) fs.inject(op::read, failing, std::errc::io_error);
          EXPECT_EQ(run_on(fs, mode, jobs, options), expected);
        }
      }
    }
  }
}

// Each kind of fault, early, midway and late in the walk: the run with
// eight jobs stops where the run on one thread does, with its report, and
// has backed up and written exactly what that one did, nothing after.
TEST(RunAhead, FailuresEndTheRunWhereTheyDoOnOneThread) {
  const std::pair<op, std::string> kinds[] = {{op::open, "list "},     {op::list, "list "},
                                              {op::status, "status "}, {op::read, "read "},
                                              {op::backup, "backup "}, {op::write, "write "}};
  for (unsigned seed = 1; seed <= 3; ++seed) {
    fake_file_system reference;
    add_random_tree(reference, seed);
    run_on(reference, {"--backup"}, 1);
    for (const auto& [operation, prefix] : kinds) {
      std::vector<std::string> paths;
      for (const std::string& call : reference.calls()) {
        if (!call.starts_with(prefix)) continue;
        std::string path = call.substr(prefix.size());
        path = path.substr(0, path.find(' '));
        if (operation == op::open && path == ".") continue;
        paths.push_back(path);
      }
      ASSERT_FALSE(paths.empty());
      for (const std::string& path : {paths.front(), paths[paths.size() / 2], paths.back()}) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " " + prefix + path);
        fake_file_system alone;
        add_random_tree(alone, seed);
        alone.inject(operation, path, std::errc::io_error);
        const outcome expected = run_on(alone, {"--backup"}, 1);
        EXPECT_EQ(expected.status, 1);
        fake_file_system fs;
        add_random_tree(fs, seed);
        fs.inject(operation, path, std::errc::io_error);
        EXPECT_EQ(run_on(fs, {"--backup"}, 8), expected);
      }
    }
  }
}

// A backup can replace an entry examined ahead: "a.txt.bak" was a
// directory when listed and is a file, and a candidate, once "a.txt" has
// been backed up.
TEST(RunAhead, EntryReplacedByABackupIsExaminedAgain) {
  for (unsigned jobs : {1u, 2u, 8u}) {
    SCOPED_TRACE(jobs);
    fake_file_system fs;
    fs.add_file("a.txt", "x\ny\n");
    fs.add_directory("a.txt.bak");
    for (int i = 0; i < 40; ++i) {
      std::string name = "f";
      name += std::to_string(i) + ".bak";
      fs.add_file(name, "x\r\n");
    }
    const outcome o = run_on(fs, {"--backup", "--ext", ".txt,.bak"}, jobs);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "fixed: a.txt\nfixed: a.txt.bak\nTotal: 2 fichier(s) converti(s).\n");
    EXPECT_EQ(fs.content("a.txt.bak"), "x\r\ny\r\n");
    EXPECT_EQ(fs.content("a.txt.bak.bak"), "x\ny\n");
  }
}

// "b.txt" is read ahead while "a.txt" is rewritten, then changed before its
// own rewrite: what is written is the conversion of what it holds then,
// never of what the worker read. Unchanged, it is written from the worker's
// check, without a second read. With a chunk of 8 bytes the rewrite goes
// backwards from the end, from the length the worker found.
TEST(RunAhead, FileChangedAfterItWasReadAheadIsCheckedAgain) {
  struct change {
    const char* what;
    std::string content;  // empty: left as it was read
    std::string converted;
    std::size_t reads;
  };
  const change changes[] = {
      {"none", "", "x\r\ny\r\n", 1},
      {"longer", "x\ny\nz\rlonger\n", "x\r\ny\r\nz\r\nlonger\r\n", 2},
      {"same stamp length", "x\ry\n", "x\r\ny\r\n", 2},
      {"now clean", "x\r\ny\r\n", "x\r\ny\r\n", 2},
  };
  for (const change& c : changes) {
    for (std::size_t chunk : {std::size_t{8}, rewrite::k_chunk_size}) {
      SCOPED_TRACE(std::string(c.what) + ", chunk " + std::to_string(chunk));
      fake_file_system fs;
      fs.add_file("a.txt", "a\n");
      fs.add_file("b.txt", "x\ny\n");
      fs.before_each_rewrite([&fs, &c](const std::string& path) {
        if (path == "a.txt") {
          // The walk is held here while the workers go on.
          for (int i = 0; i < 10'000 && fs.count_calls("read b.txt") == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else if (path == "b.txt" && !c.content.empty()) {
          fs.change_file("b.txt", c.content);
        }
      });
      rewrite::conversion_options options;
      options.chunk_size = chunk;
      const outcome o = run_on(fs, {}, 2, options);
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(fs.content("b.txt"), c.converted);
      const bool converted = c.content != c.converted;
      EXPECT_EQ(o.out, converted ? "fixed: a.txt\nfixed: b.txt\nTotal: 2 fichier(s) converti(s).\n"
                                 : "fixed: a.txt\nTotal: 1 fichier(s) converti(s).\n");
      EXPECT_EQ(fs.count_calls("read b.txt"), c.reads);
    }
  }
}

// "b.txt" is checked (by the walk, or read ahead by a worker), its check
// stopping at its first lone break, then changed just before its rewrite
// within one tick of its clock, to the same length, so that its state does
// not tell: the rewrite converts what the file holds then, and a file that
// has become clean is neither written nor counted. With a chunk of 8 bytes
// it is converted from its end, at offsets its check gives, so the rewrite
// checks it through again first.
TEST(RunAhead, FileChangedUnseenAfterItsCheckIsConvertedAsItIsThen) {
  const std::string tail(20, 'z');
  struct change {
    const char* what;
    std::string content;
    std::string after;
  };
  const change changes[] = {
      {"other breaks", "\n\n\r\n" + tail, "\r\n\r\n\r\n" + tail},
      {"now clean", "ab\r\n" + tail, "ab\r\n" + tail},
  };
  for (const change& c : changes) {
    for (const auto& [chunk, jobs] : {std::pair{std::size_t{8}, 1u},
                                      {std::size_t{8}, 2u},
                                      {rewrite::k_chunk_size, 1u},
                                      {rewrite::k_chunk_size, 2u}}) {
      SCOPED_TRACE(std::string(c.what) + ", chunk " + std::to_string(chunk) + ", jobs " +
                   std::to_string(jobs));
      fake_file_system fs;
      fs.add_file("a.txt", "a\n");
      fs.add_file("b.txt", "x\ny\n" + tail);
      fs.set_most_per_read(4);
      fs.before_each_rewrite([&fs, &c, jobs](const std::string& path) {
        if (path == "a.txt" && jobs > 1) {
          // The walk is held here while the workers go on.
          for (int i = 0; i < 10'000 && fs.count_calls("read b.txt") == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else if (path == "b.txt") {
          fs.change_file_within_a_tick("b.txt", c.content);
        }
      });
      rewrite::conversion_options options;
      options.chunk_size = chunk;
      const outcome o = run_on(fs, {}, jobs, options);
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(fs.content("b.txt"), c.after);
      const bool converted = c.content != c.after;
      EXPECT_EQ(o.out, converted ? "fixed: a.txt\nfixed: b.txt\nTotal: 2 fichier(s) converti(s).\n"
                                 : "fixed: a.txt\nTotal: 1 fichier(s) converti(s).\n");
      EXPECT_EQ(fs.count_calls("read b.txt"), converted && chunk != 8 ? 1u : 2u);
    }
  }
}

TEST(RunAhead, ClosedOutputEndsTheRunWithoutWaitingForTheWorkers) {
  for (int writes : {0, 1, 5}) {
    SCOPED_TRACE(writes);
    fake_file_system alone;
    add_random_tree(alone, 7);
    fake_console con_alone;
    con_alone.fail_output_after(writes);
    const int status_alone = run(std::get<run_settings>(cli::parse_command_line(
                                     std::vector<std::string>{"tocrlf", "--jobs=1"})),
                                 alone, con_alone);
    fake_file_system fs;
    add_random_tree(fs, 7);
    fake_console con;
    con.fail_output_after(writes);
    const int status = run(std::get<run_settings>(cli::parse_command_line(
                               std::vector<std::string>{"tocrlf", "--jobs=8"})),
                           fs, con);
    EXPECT_EQ(status, status_alone);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(con.out, con_alone.out);
    EXPECT_EQ(con.err, con_alone.err);
    EXPECT_EQ(fs.files(), alone.files());
  }
}

// However deep and wide the tree, workers hold only a bounded number of
// directories open ahead of the walk.
TEST(RunAhead, DirectoriesHeldOpenAreBounded) {
  // Three directories a level, far more than may be held ahead.
  const auto add_deep_tree = [](fake_file_system& fs) {
    std::string path = ".";
    for (int depth = 0; depth < 600; ++depth) {
      const std::string prefix = path == "." ? "" : path + "/";
      for (int i = 0; i < 3; ++i) fs.add_directory(prefix + "w" + std::to_string(i));
      path = prefix + "w0";
    }
  };
  fake_file_system fs;
  add_deep_tree(fs);
  const outcome o = run_on(fs, {"--dry-run"}, 8);
  EXPECT_EQ(o.status, 0);
  fake_file_system alone;
  add_deep_tree(alone);
  run_on(alone, {"--dry-run"}, 1);
  // One per level with work left, as on one thread, and a fixed number
  // ahead: 256 listed, and one being listed by each worker.
  EXPECT_LE(fs.most_open_directories(), alone.most_open_directories() + 256 + 8);
}

TEST(RunAhead, DirectoriesOfManyEntriesHeldAheadAreFewer) {
  // Each listing held ahead keeps its entries: 48 directories of 2,000
  // entries are more than may be held ahead at once.
  const auto add_wide_tree = [](fake_file_system& fs) {
    for (int d = 0; d < 48; ++d) {
      std::string dir = "d";
      dir += std::to_string(d);
      fs.add_directory(dir);
      for (int i = 0; i < 2000; ++i) fs.add_file(dir + "/f" + std::to_string(i) + ".md", "x\n");
    }
  };
  fake_file_system fs;
  add_wide_tree(fs);
  EXPECT_EQ(run_on(fs, {"--dry-run"}, 8).status, 0);
  fake_file_system alone;
  add_wide_tree(alone);
  run_on(alone, {"--dry-run"}, 1);
  // 32,768 entries listed ahead: 17 of these directories, and one being
  // listed by each worker.
  EXPECT_LE(fs.most_open_directories(), alone.most_open_directories() + 17 + 8);
}

}  // namespace
}  // namespace tree
