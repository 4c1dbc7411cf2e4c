// SPDX-License-Identifier: MIT
// The pass on files that another program writes while the run goes on:
// whatever the moment of that write, no byte of it is lost, and no file is
// reported converted unless it was converted whole.
#include "rewrite/file_converter.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "cli/run.h"
#include "tests/support/fake_file_system.h"

namespace rewrite {
namespace {

using cli::run;
using cli::run_settings;

using platform::writer_exclusion;
using test_support::fake_console;
using test_support::fake_file_system;
using test_support::native;
using test_support::settings_for;

// `text` with every CR LF pair made LF: what a writer meant, whatever of
// it was converted since.
std::string as_written(std::string text) {
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at))
    text.erase(at, 1);
  return text;
}

struct writer {
  const char* what;
  // What the other program makes of the file's content at that moment.
  std::string (*change)(const std::string& content);
};

const writer k_writers[] = {
    {"appends a line", [](const std::string& c) { return c + "new line\n"; }},
    {"cuts the last line",
     [](const std::string& c) { return c.substr(0, c.rfind('\n', c.size() - 2) + 1); }},
    {"rewrites it at the same length",
     [](const std::string& c) {
       std::string same = c;
       std::replace(same.begin(), same.end(), 'l', 'L');
       return same;
     }},
};

struct live_run {
  int status = 0;
  std::string out;
  std::string err;
  std::string final_content;
  std::string written;   // what the other program wrote
  std::string meant;     // the same, CR LF taken as LF
  bool changed = false;  // the other program's write came at all
  // It came in the instant around one of the rewrite's own writes: after
  // the look before it, or before the look after it.
  bool came_at_a_write = false;
  std::string original;
  // After a failed run, the same run again, with nothing changing the file.
  int rerun_status = 0;
  std::string rerun_err;
  std::string after_rerun;
};

// Whether the other program waits for a rewrite that keeps it out, or
// whether the system breaks that exclusion first, as it does once the
// program has waited out its break time.
enum class exclusion_break { none, by_the_system };

// A run over one LF file of ten lines that `w` changes at step `step` of the
// run's work on it (counted from the first).
live_run run_with_writer_at(std::size_t step, const writer& w, writer_exclusion exclusion,
                            std::vector<std::string> args, std::size_t chunk,
                            exclusion_break breaks = exclusion_break::none) {
  fake_file_system fs;
  std::string original;
  for (int i = 0; i < 10; ++i) original += "line " + std::to_string(i) + "\n";
  fs.add_file("f.txt", original);
  fs.set_writer_exclusion(exclusion);
  std::size_t steps = 0;
  std::string written = original;
  bool changed = false;
  bool came_at_a_write = false;
  std::string_view last_step;
  fs.at_each_step([&](const std::string& path, std::string_view what) {
    if (path != "f.txt") return;
    const bool follows_a_write = last_step == "write";
    last_step = what;
    if (steps++ != step) return;
    changed = true;
    came_at_a_write = what == "write" || (what == "state" && follows_a_write);
    if (breaks == exclusion_break::by_the_system) fs.break_exclusion("f.txt");
    // Applied now, or once a rewrite that keeps writers out lets it go.
    written = w.change(fs.content("f.txt"));
    fs.change_file("f.txt", written);
  });
  fake_console con;
  rewrite::conversion_options options;
  options.chunk_size = chunk;
  options.interrupt_signal = [] { return 0; };
  const int status = run(settings_for(args), fs, con, options);
  fs.at_each_step(nullptr);
  live_run r;
  r.status = status;
  r.out = con.out;
  r.err = con.err;
  r.final_content = fs.content("f.txt");
  r.written = written;
  r.meant = as_written(written);
  r.changed = changed;
  r.came_at_a_write = came_at_a_write;
  r.original = original;
  if (status != 0) {
    fake_console again;
    r.rerun_status = run(settings_for(args), fs, again, options);
    r.rerun_err = again.err;
    r.after_rerun = fs.content("f.txt");
  }
  return r;
}

// Whether writers are kept out: not at all, or until the system breaks the
// exclusion (a lease another program asked for and waited out), at the
// step where that program writes.
struct exclusion_case {
  const char* what;
  writer_exclusion exclusion;
  exclusion_break breaks;

  // Whether a write can meet the rewrite unguarded: in the instant around
  // one of its own writes, beyond what any look can tell, or end the run
  // as a change during conversion.
  bool lets_writers_in() const {
    return exclusion == writer_exclusion::not_excluded || breaks == exclusion_break::by_the_system;
  }
};

const exclusion_case k_exclusions[] = {
    {"excluded", writer_exclusion::excluded, exclusion_break::none},
    {"open", writer_exclusion::not_excluded, exclusion_break::none},
    {"excluded until the system breaks it", writer_exclusion::excluded,
     exclusion_break::by_the_system},
};

TEST(PassOnALiveTree, AWriteAtAnyStepIsNeverLost) {
  for (const writer& w : k_writers) {
    for (const exclusion_case& exclusion : k_exclusions) {
      for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
               {"--jobs=1"}, {"--jobs=2"}, {"--jobs=1", "--backup"}, {"--jobs=2", "--backup"}}) {
        for (const std::size_t chunk : {std::size_t{16}, k_chunk_size}) {
          for (std::size_t step = 0;; ++step) {
            SCOPED_TRACE(std::string(w.what) + ", " + testing::PrintToString(args) + ", " +
                         exclusion.what + ", chunk " + std::to_string(chunk) + ", step " +
                         std::to_string(step));
            const live_run r =
                run_with_writer_at(step, w, exclusion.exclusion, args, chunk, exclusion.breaks);
            if (!r.changed) break;
            EXPECT_EQ(r.final_content.find('\0'), std::string::npos);
            // Where nothing keeps writers out, a write in the instant
            // around one of the rewrite's own writes is beyond what any
            // look can tell from that write.
            if (exclusion.lets_writers_in() && r.came_at_a_write) continue;
            if (r.status != 0) {
              // Only where nothing keeps the writer out, and said so; where
              // the conversion stopped part way, with its record.
              EXPECT_TRUE(exclusion.lets_writers_in());
              EXPECT_EQ(r.status, 1);
              EXPECT_EQ(r.out, "");
              const std::string changed =
                  "tocrlf: conversion impossible de f.txt : le fichier a changé pendant la "
                  "conversion\n";
              EXPECT_TRUE(r.err == changed ||
                          r.err == changed +
                                       "tocrlf: la conversion de f.txt est restée en cours ; la "
                                       "prochaine exécution la finira d'après records/0.record\n")
                  << r.err;
              // The next run finishes it, with what the writer meant to
              // write, or leaves it as it is where the record no longer
              // fits it.
              if (r.rerun_status == 0) {
                EXPECT_EQ(as_written(r.after_rerun), as_written(w.change(r.original)));
              } else {
                EXPECT_EQ(r.rerun_status, 1);
                EXPECT_TRUE(r.rerun_err.starts_with(
                    "tocrlf: réparation impossible de f.txt : le fichier a changé depuis"))
                    << r.rerun_err;
                EXPECT_EQ(r.after_rerun, r.final_content);
              }
              continue;
            }
            EXPECT_EQ(r.out, "fixed: f.txt\nTotal: 1 fichier(s) converti(s).\n");
            EXPECT_EQ(as_written(r.final_content), r.meant);
          }
        }
      }
    }
  }
}

// A file that another program makes binary at any step is never converted
// once it is: it ends as that program wrote it, with the note when the run
// meets it binary.
TEST(PassOnALiveTree, AFileMadeBinaryAtAnyStepIsLeftAsWritten) {
  const writer binary = {"makes it binary",
                         [](const std::string& c) { return std::string(1, '\0') + c; }};
  for (const writer_exclusion exclusion :
       {writer_exclusion::excluded, writer_exclusion::not_excluded}) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--jobs=1"}, {"--jobs=2", "--backup"}}) {
      for (const std::size_t chunk : {std::size_t{16}, k_chunk_size}) {
        for (std::size_t step = 0;; ++step) {
          SCOPED_TRACE(testing::PrintToString(args) +
                       (exclusion == writer_exclusion::excluded ? ", excluded" : ", open") +
                       ", chunk " + std::to_string(chunk) + ", step " + std::to_string(step));
          const live_run r = run_with_writer_at(step, binary, exclusion, args, chunk);
          if (!r.changed) break;
          if (exclusion == writer_exclusion::not_excluded && r.came_at_a_write) continue;
          if (r.status != 0) {
            EXPECT_EQ(exclusion, writer_exclusion::not_excluded);
            EXPECT_EQ(r.status, 1);
            continue;
          }
          EXPECT_EQ(r.final_content, r.written);
          if (r.out.starts_with("Total: 0"))
            EXPECT_EQ(r.err, native("tocrlf: fichier binaire ignoré : f.txt\n"));
          else
            EXPECT_EQ(r.out, native("fixed: f.txt\n") + "Total: 1 fichier(s) converti(s).\n");
        }
      }
    }
  }
}

TEST(PassOnALiveTree, AFileThatKeepsChangingIsReportedNotConverted) {
  fake_file_system fs;
  fs.add_file("f.txt", "a\n");
  fs.add_file("g.txt", "b\n");
  // A new line each time the run looks at f.txt's state.
  fs.at_each_step([&fs](const std::string& path, std::string_view what) {
    if (path == "f.txt" && what == "state") fs.append_to_file("f.txt", "x\n");
  });
  fs.set_writer_exclusion(writer_exclusion::not_excluded);
  fake_console con;
  rewrite::conversion_options options;
  options.interrupt_signal = [] { return 0; };
  const int status = run(settings_for({"--jobs=1"}), fs, con, options);
  fs.at_each_step(nullptr);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(con.out, "");
  EXPECT_EQ(con.err,
            "tocrlf: conversion impossible de f.txt : le fichier a changé pendant la conversion\n");
  EXPECT_EQ(fs.content("f.txt").find('\r'), std::string::npos);
  EXPECT_EQ(fs.content("g.txt"), "b\n");
}

TEST(PassOnALiveTree, AFileOpenForWritingElsewhereEndsTheRunUntouched) {
  fake_file_system fs;
  fs.add_file("a.txt", "a\n");
  fs.add_file("b.log.txt", "b\n");
  fs.hold_open_for_writing("b.log.txt");
  fake_console con;
  rewrite::conversion_options options;
  options.interrupt_signal = [] { return 0; };
  const int status = run(settings_for({"--backup"}), fs, con, options);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(con.out, "fixed: a.txt\n");
  EXPECT_EQ(con.err,
            "tocrlf: écriture impossible de b.log.txt : le fichier est ouvert en écriture par un "
            "autre programme\n");
  EXPECT_EQ(fs.content("b.log.txt"), "b\n");
  EXPECT_FALSE(fs.exists("b.log.txt.bak"));
}

TEST(PassOnALiveTree, TheRunsOwnOutputIsPassedOverWithANote) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--jobs=1"}, {"--jobs=2"}, {"--dry-run"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    fake_file_system fs;
    fs.add_file("a.txt", "a\n");
    fs.add_directory("out");
    fs.add_file("out/report.txt", "fixed: x\n");
    fs.add_file("z.txt", "z\n");
    fake_console con;
    rewrite::conversion_options options;
    options.interrupt_signal = [] { return 0; };
    options.run_outputs = {fs.identity_of("out/report.txt")};
    const run_settings settings = settings_for(args);
    const int status = run(settings, fs, con, options);
    EXPECT_EQ(status, 0);
    const std::string label = settings.dry_run ? "would fix: " : "fixed: ";
    EXPECT_EQ(con.out, label + "a.txt\n" + label + "z.txt\nTotal: 2 fichier(s) " +
                           (settings.dry_run ? "à convertir" : "converti(s)") + ".\n");
    EXPECT_EQ(con.err, "tocrlf: conversion ignorée pour " + native("out/report.txt") +
                           " : c'est la sortie de cette exécution\n");
    EXPECT_EQ(fs.content("out/report.txt"), "fixed: x\n");
  }
}

}  // namespace
}  // namespace rewrite

namespace rewrite {
namespace {

using test_support::fake_console;
using test_support::fake_file_system;
using test_support::native;
using test_support::settings_for;

struct counted_run {
  int status;
  std::string out;
  std::vector<std::string> backups;
};

counted_run run_counting(void (*make_tree)(fake_file_system&), std::vector<std::string> args) {
  fake_file_system fs;
  make_tree(fs);
  fake_console con;
  rewrite::conversion_options options;
  options.interrupt_signal = [] { return 0; };
  const int status = run(settings_for(std::move(args)), fs, con, options);
  return {status, con.out, fs.calls_starting("backup ")};
}

// The real run's output as the dry run words it.
std::string as_dry_run(std::string out) {
  for (std::size_t at = out.find("fixed: "); at != std::string::npos; at = out.find("fixed: ", at))
    out.replace(at, 7, "would fix: "), at += 11;
  const std::size_t total = out.find("converti(s).");
  if (total != std::string::npos) out.replace(total, 12, "à convertir.");
  return out;
}

// A file with several names, by links or hard links, is converted once by
// the real run, by the first name the walk meets; the dry run and --check
// list and count it so, at one job and several.
TEST(PassCountsOneFileOnce, DryRunAndCheckSayWhatTheRealRunDoes) {
  struct row {
    const char* name;
    void (*make_tree)(fake_file_system&);
    std::size_t count;  // files the real run converts
  };
  const row rows[] = {
      {"link before its target",
       [](fake_file_system& fs) {
         fs.add_link("a.txt", "b.txt");
         fs.add_file("b.txt", "b\n");
       },
       1},
      {"link after its target",
       [](fake_file_system& fs) {
         fs.add_file("a.txt", "a\n");
         fs.add_link("b.txt", "a.txt");
       },
       1},
      {"link in a directory visited first",
       [](fake_file_system& fs) {
         fs.add_directory("d");
         fs.add_file("d/t.txt", "t\n");
         fs.add_link("l.txt", "d/t.txt");
       },
       1},
      {"target in a directory visited first",
       [](fake_file_system& fs) {
         fs.add_directory("d");
         fs.add_link("d/l.txt", "t.txt");
         fs.add_directory("e");
         fs.add_file("e/u.txt", "u\n");
         fs.add_file("t.txt", "t\n");
       },
       2},
      {"a chain of two links",
       [](fake_file_system& fs) {
         fs.add_file("a.txt", "a\n");
         fs.add_link("b.txt", "c.txt");
         fs.add_link("c.txt", "a.txt");
       },
       1},
      {"hard links across directories",
       [](fake_file_system& fs) {
         fs.add_file("a.txt", "a\n");
         fs.add_directory("d");
         fs.add_hard_link("d/a.txt", "a.txt");
         fs.add_hard_link("z.txt", "a.txt");
         fs.add_file("other.txt", "o\r");
       },
       2},
      {"a clean file with two names",
       [](fake_file_system& fs) {
         fs.add_file("a.txt", "a\r\n");
         fs.add_hard_link("b.txt", "a.txt");
         fs.add_link("c.txt", "a.txt");
       },
       0},
  };
  for (const row& r : rows) {
    for (const char* jobs : {"--jobs=1", "--jobs=2"}) {
      for (const std::vector<std::string>& mode :
           std::vector<std::vector<std::string>>{{}, {"--backup"}}) {
        SCOPED_TRACE(std::string(r.name) + ", " + jobs + " " + testing::PrintToString(mode));
        std::vector<std::string> args = mode;
        args.push_back(jobs);
        const counted_run real = run_counting(r.make_tree, args);
        args.push_back("--dry-run");
        const counted_run dry = run_counting(r.make_tree, args);
        args.back() = "--check";
        const counted_run check = run_counting(r.make_tree, args);
        EXPECT_EQ(real.status, 0);
        EXPECT_EQ(dry.out, as_dry_run(real.out));
        EXPECT_NE(dry.out.find("Total: " + std::to_string(r.count) + " "), std::string::npos)
            << dry.out;
        EXPECT_EQ(check.out, dry.out);
        EXPECT_EQ(check.status, r.count > 0 ? 3 : 0);
        EXPECT_EQ(real.backups.size(), mode.empty() ? 0 : r.count);
      }
    }
  }
}

}  // namespace
}  // namespace rewrite
