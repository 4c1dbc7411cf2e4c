// SPDX-License-Identifier: MIT
#include "cli/run.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string_view>

#include "tests/lineend/crlf_reference.h"
#include "tests/support/fake_file_system.h"

namespace cli {
namespace {

using test_support::fake_console;
using test_support::fake_file_system;
using test_support::native;
using test_support::native_paths;
using test_support::settings_for;
using op = fake_file_system::operation;

struct run_result {
  int status;
  std::string out;
  std::string err;
};

run_result run_with(fake_file_system& fs, std::vector<std::string> args,
                    int output_writes_before_failure = -1,
                    rewrite::conversion_options options = {}) {
  fake_console con;
  con.fail_output_after(output_writes_before_failure);
  options.interrupt_signal = options.interrupt_signal ? options.interrupt_signal : [] { return 0; };
  const int status = run(settings_for(std::move(args)), fs, con, options);
  return {status, con.out, con.err};
}

// The plain three-replacement conversion of `in`, in the code units its
// byte order mark names.
std::string reference(const std::string& in) {
  const lineend::byte_buffer bytes(in.begin(), in.end());
  const lineend::text_encoding encoding = lineend::detect_encoding(bytes);
  const lineend::byte_buffer out =
      encoding == lineend::text_encoding::bytes
          ? lineend::testing_reference::three_pass_reference(bytes)
          : lineend::testing_reference::three_pass_unit_reference(bytes, encoding);
  return std::string(out.begin(), out.end());
}

void add_mixed_tree(fake_file_system& fs) {
  fs.add_file("lf.txt", "a\nb\n");
  fs.add_file("clean.txt", "a\r\nb\r\n");
  fs.add_file("empty.txt", "");
  fs.add_directory("sub");
  fs.add_file("sub/cr.txt", "a\rb");
}

TEST(Run, RealRunRewritesWhatNeedsItAndCountsIt) {
  fake_file_system fs;
  add_mixed_tree(fs);
  const run_result r = run_with(fs, {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, native("fixed: lf.txt\nfixed: sub/cr.txt\nTotal: 2 fichier(s) converti(s).\n"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(fs.content("lf.txt"), "a\r\nb\r\n");
  EXPECT_EQ(fs.content("sub/cr.txt"), "a\r\nb");
  EXPECT_EQ(fs.calls_starting("write "),
            (std::vector<std::string>{"write lf.txt", "write sub/cr.txt"}));
  EXPECT_TRUE(fs.calls_starting("backup ").empty());
}

// Standard output on a pipe, each write kept apart.
class piped_console final : public platform::console {
 public:
  std::error_code write_out(std::string_view text) override {
    writes.emplace_back(text);
    return {};
  }
  void write_err(std::string_view) override {}
  bool output_is_terminal() override { return false; }
  bool error_is_terminal() override { return false; }
  bool output_is_error_terminal() override { return false; }
  std::size_t error_terminal_width() override { return 0; }

  std::vector<std::string> writes;
};

// A real run's line is out once its file is written, before the next is
// touched; a dry run, which writes no file, gathers its lines.
TEST(Run, OnlyADryRunGathersItsLines) {
  for (const bool dry_run : {false, true}) {
    SCOPED_TRACE(dry_run ? "dry run" : "real run");
    fake_file_system fs;
    add_mixed_tree(fs);
    piped_console con;
    rewrite::conversion_options options;
    options.interrupt_signal = [] { return 0; };
    run(settings_for(dry_run ? std::vector<std::string>{"--dry-run"} : std::vector<std::string>{}),
        fs, con, options);
    const std::string label = dry_run ? "would fix: " : "fixed: ";
    const std::string lines = native(label + "lf.txt\n" + label + "sub/cr.txt\n");
    const std::string summary =
        dry_run ? "Total: 2 fichier(s) à convertir.\n" : "Total: 2 fichier(s) converti(s).\n";
    const std::vector<std::string> expected =
        dry_run ? std::vector<std::string>{lines, summary}
                : std::vector<std::string>{native(label + "lf.txt\n"),
                                           native(label + "sub/cr.txt\n"), summary};
    EXPECT_EQ(con.writes, expected);
  }
}

TEST(Run, DryRunWritesNothingEvenWithBackup) {
  fake_file_system fs;
  add_mixed_tree(fs);
  const run_result r = run_with(fs, {"--dry-run", "--backup"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            native("would fix: lf.txt\nwould fix: sub/cr.txt\nTotal: 2 fichier(s) à convertir.\n"));
  EXPECT_EQ(fs.content("lf.txt"), "a\nb\n");
  EXPECT_TRUE(fs.calls_starting("write ").empty());
  EXPECT_TRUE(fs.calls_starting("backup ").empty());
}

TEST(Run, CheckTellsCleanFromDirtyFromFailedByItsStatus) {
  struct row {
    std::string name;
    bool dirty;
    std::vector<std::string> args;
    bool read_fails;
    int status;
    std::string out;
  };
  const std::string dirty_out =
      native("would fix: lf.txt\nwould fix: sub/cr.txt\n") + "Total: 2 fichier(s) à convertir.\n";
  const row rows[] = {
      {"clean tree", false, {"--check"}, false, 0, "Total: 0 fichier(s) à convertir.\n"},
      {"dirty tree", true, {"--check"}, false, 3, dirty_out},
      {"with --backup", true, {"--backup", "--check"}, false, 3, dirty_out},
      {"with --dry-run", true, {"--check", "--dry-run"}, false, 3, dirty_out},
      {"failure", true, {"--check"}, true, 1, native("would fix: lf.txt\n")},
      {"dry run alone", true, {"--dry-run"}, false, 0, dirty_out},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fake_file_system fs;
    if (r.dirty) {
      add_mixed_tree(fs);
    } else {
      fs.add_file("clean.txt", "a\r\n");
    }
    if (r.read_fails) fs.inject(op::read, "sub/cr.txt", std::errc::io_error);
    const run_result result = run_with(fs, r.args);
    EXPECT_EQ(result.status, r.status);
    EXPECT_EQ(result.out, r.out);
    EXPECT_EQ(result.err.empty(), !r.read_fails) << result.err;
    EXPECT_TRUE(fs.calls_starting("write ").empty());
    EXPECT_TRUE(fs.calls_starting("backup ").empty());
  }
}

TEST(Run, EmptyRunSummaries) {
  fake_file_system fs;
  EXPECT_EQ(run_with(fs, {}).out, "Total: 0 fichier(s) converti(s).\n");
  EXPECT_EQ(run_with(fs, {"--dry-run"}).out, "Total: 0 fichier(s) à convertir.\n");
}

TEST(Run, BackupHoldsTheOriginalAndComesBeforeTheWrite) {
  fake_file_system fs;
  add_mixed_tree(fs);
  const run_result r = run_with(fs, {"--backup"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(fs.content("lf.txt.bak"), "a\nb\n");
  EXPECT_EQ(fs.content("sub/cr.txt.bak"), "a\rb");
  EXPECT_FALSE(fs.exists("clean.txt.bak"));
  std::vector<std::string> order;
  for (const std::string& c : fs.calls())
    if (c.starts_with("backup ") || c.starts_with("write ")) order.push_back(c);
  EXPECT_EQ(order,
            (std::vector<std::string>{"backup lf.txt lf.txt.bak", "write lf.txt",
                                      "backup sub/cr.txt sub/cr.txt.bak", "write sub/cr.txt"}));
}

TEST(Run, FilesWithAByteOrderMarkAreConvertedInTheirOwnCodeUnits) {
  using std::literals::operator""s;
  fake_file_system fs;
  // Already CR LF: as bytes, each 0x0D and 0x0A would look lone.
  fs.add_file("notepad.txt",
              "\xFF\xFE"
              "a\0\r\0\n\0b\0\r\0\n\0"s);
  fs.add_file("big_endian.txt", "\xFE\xFF\0a\0\r\0\n"s);
  fs.add_file("powershell.txt",
              "\xFF\xFE"
              "a\0\n\0b\0\n\0"s);
  fs.add_file("utf32.txt", "\0\0\xFE\xFF\0\0\0\r\0\0\0a"s);
  // No mark: bytes, and a NUL among them makes the file binary, left alone.
  fs.add_file("no_mark.txt", "a\0\n\0"s);
  const run_result r = run_with(fs, {"--backup"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, native("fixed: powershell.txt\nfixed: utf32.txt\n") +
                       "Total: 2 fichier(s) converti(s).\n");
  EXPECT_EQ(r.err, native("tocrlf: fichier binaire ignoré : no_mark.txt\n"));
  EXPECT_EQ(fs.content("powershell.txt"),
            "\xFF\xFE"
            "a\0\r\0\n\0b\0\r\0\n\0"s);
  EXPECT_EQ(fs.content("powershell.txt.bak"),
            "\xFF\xFE"
            "a\0\n\0b\0\n\0"s);
  EXPECT_EQ(fs.content("utf32.txt"), "\0\0\xFE\xFF\0\0\0\r\0\0\0\n\0\0\0a"s);
  EXPECT_EQ(fs.content("no_mark.txt"), "a\0\n\0"s);
  EXPECT_FALSE(fs.exists("no_mark.txt.bak"));
  EXPECT_EQ(fs.calls_starting("write "),
            (std::vector<std::string>{"write powershell.txt", "write utf32.txt"}));
}

// A check has its answer for a file at its first lone break and reads no
// further than it takes to know the file is not binary, whether the file
// is read ahead or by the pass, in a real run too, which converts the file
// whole from what its rewrite reads. Reads here give a byte each, so the
// reads are the bytes read: a dry run goes by the first read that comes
// back short, while a real run, which knows the file's length, reads the
// bytes that tell a binary file.
TEST(Run, ChecksStopReadingAFileAtItsFirstLoneBreak) {
  struct row {
    std::vector<std::string> args;
    std::string out;
    int status;
    // Of dirty.txt: "a\n" and 9,000 more bytes. The first check is made
    // once four bytes, the longest byte order mark, are in.
    std::size_t least_reads;
    std::size_t most_reads;
  };
  const std::string dry = native("would fix: dirty.txt\n") + "Total: 1 fichier(s) à convertir.\n";
  const std::string fixed = native("fixed: dirty.txt\n") + "Total: 1 fichier(s) converti(s).\n";
  const row rows[] = {
      {{"--dry-run", "--jobs", "1"}, dry, 0, 4, 4}, {{"--dry-run", "--jobs", "2"}, dry, 0, 4, 4},
      {{"--check", "--jobs", "2"}, dry, 3, 4, 4},   {{"--jobs", "1"}, fixed, 0, 8000, 8000},
      {{"--jobs", "2"}, fixed, 0, 8000, 8000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.args));
    fake_file_system fs;
    const std::string dirty = "a\n" + std::string(9000, 'b');
    fs.add_file("dirty.txt", dirty);
    fs.add_file("clean.txt", std::string(20, 'c') + "\r\n");
    fs.set_most_per_read(1);
    std::map<std::string, std::size_t> reads;
    fs.at_each_step([&](const std::string& path, std::string_view what) {
      if (what == "read") ++reads[path];
    });
    const run_result result = run_with(fs, r.args);
    EXPECT_EQ(result.status, r.status);
    EXPECT_EQ(result.out, r.out);
    EXPECT_EQ(result.err, "");
    EXPECT_GE(reads["dirty.txt"], r.least_reads);
    EXPECT_LE(reads["dirty.txt"], r.most_reads);
    EXPECT_EQ(fs.content("dirty.txt"), r.out == fixed ? reference(dirty) : dirty);
    // Clean to its end: read through.
    EXPECT_GE(reads["clean.txt"], 22u);
  }
}

// An entry that vanished or changed kind since its directory was listed is
// passed over silently, whatever its kind: a directory gone or made a file
// or a link before the walk opens it, a file made a socket before it is
// read.
TEST(Run, EntryThatVanishesOrChangesKindDuringTheWalkIsPassedOver) {
  struct row {
    op operation;
    std::string path;
    std::errc error;
  };
  const row rows[] = {
      {op::open, "sub", std::errc::no_such_file_or_directory},
      {op::open, "sub", std::errc::not_a_directory},
      {op::open, "sub", std::errc::too_many_symbolic_link_levels},
      {op::read, "sub/cr.txt", std::errc::no_such_device_or_address},
  };
  for (const row& r : rows) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{}, {"--dry-run"}, {"--jobs=2"}}) {
      SCOPED_TRACE(r.path + " " + std::make_error_code(r.error).message() + " " +
                   testing::PrintToString(args));
      fake_file_system fs;
      add_mixed_tree(fs);
      fs.inject(r.operation, r.path, r.error);
      const run_result result = run_with(fs, args);
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.out,
                args == std::vector<std::string>{"--dry-run"}
                    ? native("would fix: lf.txt\n") + "Total: 1 fichier(s) à convertir.\n"
                    : native("fixed: lf.txt\n") + "Total: 1 fichier(s) converti(s).\n");
      EXPECT_EQ(fs.content("sub/cr.txt"), "a\rb");
    }
  }
}

// A link to its own backup's name, whatever the jobs: passed over with a
// note once its backup is made, never reported fixed.
TEST(Run, LinkToItsOwnBackupIsPassedOverWithANote) {
  for (const char* jobs : {"--jobs=1", "--jobs=2"}) {
    SCOPED_TRACE(jobs);
    fake_file_system fs;
    fs.add_file("a.txt.bak", "orig\n");
    fs.add_link("a.txt", "a.txt.bak");
    const run_result result = run_with(fs, {"--backup", jobs});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Total: 0 fichier(s) converti(s).\n");
    EXPECT_EQ(result.err, native("tocrlf: conversion ignorée pour a.txt : c'est un lien vers sa "
                                 "propre sauvegarde a.txt.bak\n"));
    EXPECT_EQ(fs.content("a.txt.bak"), "orig\n");
  }
}

// The note of a rewrite that stopped part way, the first of its run.
std::string left_in_progress(const std::string& path) {
  return "tocrlf: la conversion de " + native(path) +
         " est restée en cours ; la prochaine exécution la finira d'après records/0.record\n";
}

// A failure at any operation ends the run at once: its report names the
// operation, the path and the reason; no summary; lines of files already
// done stay printed; nothing is written after a failed backup.
TEST(Run, EachFailureEndsTheRunWithItsReport) {
  struct row {
    op operation;
    std::string path;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    std::string second_file_after;  // sub/cr.txt's content once the run ended
  };
  const auto report = [](std::string what, std::string path) {
    return "tocrlf: " + what + " " + native(path) + " : " +
           std::make_error_code(std::errc::io_error).message() + "\n";
  };
  const row rows[] = {
      {op::list, "sub", {}, "fixed: lf.txt\n", report("parcours impossible de", "sub"), "a\rb"},
      {op::list, ".", {}, "", report("parcours impossible de", "."), "a\rb"},
      {op::open, "sub", {}, "fixed: lf.txt\n", report("parcours impossible de", "sub"), "a\rb"},
      {op::status,
       "sub/cr.txt",
       {},
       "fixed: lf.txt\n",
       report("examen impossible de", "sub/cr.txt"),
       "a\rb"},
      {op::status, ".", {}, "", report("examen impossible de", "."), "a\rb"},
      {op::read,
       "sub/cr.txt",
       {"--dry-run"},
       "would fix: lf.txt\n",
       report("lecture impossible de", "sub/cr.txt"),
       "a\rb"},
      {op::backup,
       "sub/cr.txt",
       {"--backup"},
       "fixed: lf.txt\n",
       report("sauvegarde impossible vers", "sub/cr.txt.bak"),
       "a\rb"},
      // The file opened for its rewrite before it is backed up: a failure
      // there leaves no backup; one while writing keeps it.
      {op::write,
       "sub/cr.txt",
       {"--backup"},
       "fixed: lf.txt\n",
       report("écriture impossible de", "sub/cr.txt"),
       "a\rb"},
      {op::write_chunk,
       "sub/cr.txt",
       {"--backup"},
       "fixed: lf.txt\n",
       report("écriture impossible de", "sub/cr.txt") + left_in_progress("sub/cr.txt"),
       "a\rb"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.err);
    fake_file_system fs;
    add_mixed_tree(fs);
    fs.inject(r.operation, r.path, std::errc::io_error);
    const run_result result = run_with(fs, r.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, r.out);
    EXPECT_EQ(result.err, r.err);
    EXPECT_EQ(fs.content("sub/cr.txt"), r.second_file_after);
    if (r.operation == op::backup) {
      EXPECT_TRUE(fs.calls_starting("write sub/").empty());
    }
    EXPECT_EQ(fs.exists("sub/cr.txt.bak"), r.operation == op::write_chunk);
    if (r.operation == op::write_chunk) {
      EXPECT_EQ(fs.content("sub/cr.txt.bak"), "a\rb");
    }
  }
}

// A link whose target lies outside the tree, whether the walk sees it so
// or it became one after its status was taken, is passed over without a
// line, a count, a backup or a write, and the run goes on.
// A file that leads out of the tree, or that is gone by the time it is
// opened (its kind may come from its directory's listing), is passed over
// like an entry whose status found it so.
TEST(Run, FileThatLeadsOutOfTheTreeOrIsGoneIsPassedOverSilently) {
  struct row {
    op operation;  // the first call that finds sub/cr.txt leading out
    std::vector<std::string> args;
    std::string out;
    std::error_code error = platform::file_error::outside_tree;
  };
  const std::string one_fixed = native("fixed: lf.txt\n") + "Total: 1 fichier(s) converti(s).\n";
  const std::string one_to_fix =
      native("would fix: lf.txt\n") + "Total: 1 fichier(s) à convertir.\n";
  const row rows[] = {
      {op::status, {}, one_fixed},
      {op::status, {"--dry-run"}, one_to_fix},
      {op::read, {"--backup"}, one_fixed},
      {op::read, {"--dry-run"}, one_to_fix},
      // Swapped before the rewrite opens it: nothing is backed up, since the
      // backup is copied through the rewrite's own descriptor.
      {op::write, {"--backup"}, one_fixed},
      {op::read, {}, one_fixed, std::make_error_code(std::errc::no_such_file_or_directory)},
      {op::read,
       {"--dry-run"},
       one_to_fix,
       std::make_error_code(std::errc::no_such_file_or_directory)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.args) + " " +
                 std::to_string(static_cast<int>(r.operation)));
    fake_file_system fs;
    add_mixed_tree(fs);
    fs.inject(r.operation, "sub/cr.txt", r.error);
    const run_result result = run_with(fs, r.args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, r.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(fs.content("sub/cr.txt"), "a\rb");
    EXPECT_FALSE(fs.exists("sub/cr.txt.bak"));
    const std::vector<std::string> after = fs.calls_starting("write sub/");
    EXPECT_EQ(after.empty(), r.operation != op::write);
  }
}

TEST(Run, PermissionFailureOfAStatusEndsTheRunEvenInAnExcludedDirectory) {
  fake_file_system fs;
  fs.add_directory(".git");
  fs.add_file(".git/secret.txt", "a\n");
  fs.inject(op::status, ".git/secret.txt", std::errc::permission_denied);
  const run_result r = run_with(fs, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tocrlf: examen impossible de " + native(".git/secret.txt") + " : " +
                       std::make_error_code(std::errc::permission_denied).message() + "\n");
}

TEST(Run, FailedOutputEndsTheRunAfterTheFileWasWritten) {
  for (int writes : {0, 1, 2}) {
    SCOPED_TRACE(writes);
    fake_file_system fs;
    add_mixed_tree(fs);
    const run_result r = run_with(fs, {}, writes);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tocrlf: écriture impossible sur la sortie standard : " +
                         std::make_error_code(std::errc::broken_pipe).message() + "\n");
    // The line that failed was for a file already rewritten; nothing after it is.
    EXPECT_EQ(fs.content("lf.txt"), "a\r\nb\r\n");
    EXPECT_EQ(fs.content("sub/cr.txt"), writes == 0 ? "a\rb" : "a\r\nb");
    EXPECT_EQ(r.out.find("Total"), std::string::npos);
  }
}

std::string random_text(std::mt19937& rng, std::size_t size, int break_per_mille) {
  std::string text(size, 'a');
  for (char& c : text) {
    const bool is_break = static_cast<int>(rng() % 1000) < break_per_mille;
    c = is_break ? (rng() % 2 ? '\r' : '\n') : static_cast<char>('a' + rng() % 26);
  }
  return text;
}

// Chunks of 8 bytes: files of up to 7 bytes are read in one go, longer ones
// are checked 8 bytes at a time and converted 8 at a time from the end.
// Reads hand over 3 bytes at most.
TEST(Run, ConvertsFilesLongerThanAChunkExactly) {
  struct row {
    const char* what;
    std::string content;
  };
  std::mt19937 rng(20261219);
  const row rows[] = {
      {"a pair cut where a chunk ends", "ab\r\ncdefghi"},
      {"a lone CR at a chunk's end", "abc\rdefghijk"},
      {"a lone LF at a chunk's start", "abcd\nefghijk"},
      {"lone breaks in the first and last byte", "\nabcdefghijklmnopq\r"},
      {"one byte less than a chunk", "a\nb\rcde"},
      {"a chunk", "a\nb\rcdef"},
      {"one byte more than a chunk", "a\nb\rcdefg"},
      {"all LF", std::string(50, '\n')},
      {"all CR", std::string(50, '\r')},
      {"clean but for the last byte", "ab\r\ncd\r\nef\r\ngh\r\nij\r"},
      {"random, sparse breaks", random_text(rng, 3000, 30)},
      {"random, dense breaks", random_text(rng, 3000, 600)},
      // UTF-16LE and UTF-32BE with their marks: chunks cut at unit
      // boundaries, a pair of units across one, a partial unit at the end.
      {"UTF-16LE", std::string("\xff\xfe"
                               "a\0\r\0\n\0b\0\n\0\n\0\r\0c\0\r\0",
                               20) +
                       "x"},
      {"UTF-32BE", std::string("\0\0\xfe\xff"
                               "\0\0\0a\0\0\0\r\0\0\0\n\0\0\0\n\0\0\0\r",
                               24) +
                       "yz"},
  };
  rewrite::conversion_options options;
  options.chunk_size = 8;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fake_file_system fs;
    fs.set_most_per_read(3);
    fs.add_file("f.txt", r.content);
    const std::string converted = reference(r.content);
    const bool needs_it = converted != r.content;
    const std::string dry_out = needs_it ? "would fix: f.txt\nTotal: 1 fichier(s) à convertir.\n"
                                         : "Total: 0 fichier(s) à convertir.\n";
    const std::string real_out = needs_it ? "fixed: f.txt\nTotal: 1 fichier(s) converti(s).\n"
                                          : "Total: 0 fichier(s) converti(s).\n";
    EXPECT_EQ(run_with(fs, {"--dry-run"}, -1, options).out, dry_out);
    const run_result real = run_with(fs, {"--backup"}, -1, options);
    EXPECT_EQ(real.out, real_out);
    EXPECT_EQ(real.err, "");
    EXPECT_EQ(fs.content("f.txt"), converted);
    EXPECT_EQ(fs.exists("f.txt.bak"), needs_it);
    if (needs_it) {
      EXPECT_EQ(fs.content("f.txt.bak"), r.content);
    }
  }
}

// Whether `state`, a file part way through its rewrite, still holds every
// line of `original`: an unconverted start of it, then anything, then the
// conversion of the rest, together covering the whole of its conversion.
testing::AssertionResult keeps_every_line(const std::string& state, const std::string& original) {
  const std::string converted = reference(original);
  if (state.size() != converted.size())
    return testing::AssertionFailure()
           << "length " << state.size() << ", want " << converted.size();
  std::size_t start = 0;
  while (start < original.size() && state[start] == original[start]) ++start;
  std::size_t end = 0;
  while (end < converted.size() &&
         state[state.size() - 1 - end] == converted[converted.size() - 1 - end])
    ++end;
  // A CR at the end of the start may pair with the byte after it.
  while (start > 0 && original[start - 1] == '\r') --start;
  const std::size_t covered = reference(original.substr(0, start)).size() + end;
  if (covered < converted.size())
    return testing::AssertionFailure() << "the old start (" << start << " bytes) and the new end ("
                                       << end << " bytes) leave out text";
  return testing::AssertionSuccess();
}

TEST(Run, RewriteStoppedAfterAnyChunkKeepsEveryLineOfTheOriginal) {
  std::mt19937 rng(20261220);
  for (const int break_per_mille : {20, 200, 700, 1000}) {
    SCOPED_TRACE(break_per_mille);
    const std::string original = random_text(rng, 2000, break_per_mille);
    fake_file_system fs;
    fs.add_file("f.txt", original);
    rewrite::conversion_options options;
    options.chunk_size = 32;
    ASSERT_EQ(run_with(fs, {}, -1, options).status, 0);
    ASSERT_GE(fs.rewrite_states().size(), 2000u / 32);
    for (std::size_t i = 0; i < fs.rewrite_states().size(); ++i)
      ASSERT_TRUE(keeps_every_line(fs.rewrite_states()[i], original)) << "after write " << i + 1;
    EXPECT_EQ(fs.content("f.txt"), reference(original));
  }
}

// A write that fails part way through a file converted from its end ends
// the run with the file's record kept; the next run finishes it, and its
// backup stays the original.
TEST(Run, FailedChunkWriteLeavesTheFileForTheNextRunToFinish) {
  std::mt19937 rng(20261221);
  const std::string original = random_text(rng, 500, 300);
  fake_file_system fs;
  fs.add_file("f.txt", original);
  int writes = 0;
  fs.after_each_write([&](const std::string& path) {
    if (++writes == 3) fs.inject(op::write_chunk, path, std::errc::io_error);
  });
  rewrite::conversion_options options;
  options.chunk_size = 32;
  const run_result r = run_with(fs, {"--backup"}, -1, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tocrlf: écriture impossible de f.txt : " +
                       std::make_error_code(std::errc::io_error).message() + "\n" +
                       left_in_progress("f.txt"));
  EXPECT_TRUE(keeps_every_line(fs.content("f.txt"), original));
  EXPECT_EQ(fs.records.names(), std::vector<std::string>{"0.record"});

  fs.after_each_write(nullptr);
  fs.inject(op::write_chunk, "f.txt", std::error_code{});
  const run_result again = run_with(fs, {"--backup"}, -1, options);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "fixed: f.txt\nTotal: 1 fichier(s) converti(s).\n");
  EXPECT_EQ(fs.content("f.txt"), reference(original));
  EXPECT_EQ(fs.content("f.txt.bak"), original);
  EXPECT_TRUE(fs.records.names().empty());
}

// Where no room can be reserved, a full disk meets the part of a write
// past the old end, which goes first: the file is cut back to its
// original, whole, and needs no record; the run ends with the report.
TEST(Run, FullDiskWithoutReservationLeavesTheOriginalWhole) {
  // Of one chunk, and converted from its end; its conversion a third
  // longer, more than the disk has room for.
  for (const std::size_t lines : {std::size_t{7}, std::size_t{170}}) {
    for (const std::size_t room : {std::size_t{0}, lines / 2}) {
      const std::size_t size = 3 * lines;
      SCOPED_TRACE(std::to_string(size) + " bytes, room for " + std::to_string(room) + " more");
      std::string original;
      for (std::size_t i = 0; i < lines; ++i) original += "ab\n";
      fake_file_system fs;
      fs.add_file("f.txt", original);
      fs.refuse_reservations();
      fs.fill_disk_at(size + room);
      rewrite::conversion_options options;
      options.chunk_size = 32;
      const run_result r = run_with(fs, {"--backup"}, -1, options);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "tocrlf: écriture impossible de f.txt : " +
                           std::make_error_code(std::errc::no_space_on_device).message() + "\n");
      EXPECT_EQ(fs.content("f.txt"), original);
      EXPECT_EQ(fs.content("f.txt.bak"), original);
      EXPECT_TRUE(fs.records.names().empty());
    }
  }
}

TEST(Run, InterruptEndsTheRunOnceTheFileBeingWrittenIsDone) {
  fake_file_system fs;
  add_mixed_tree(fs);
  int signal = 0;
  fs.after_each_write([&](const std::string&) { signal = 15; });
  rewrite::conversion_options options;
  options.interrupt_signal = [&] { return signal; };
  const run_result r = run_with(fs, {}, -1, options);
  EXPECT_EQ(r.status, 143);
  EXPECT_EQ(r.out, "fixed: lf.txt\n");
  EXPECT_EQ(r.err, "tocrlf: exécution interrompue par le signal 15\n");
  EXPECT_EQ(fs.content("lf.txt"), "a\r\nb\r\n");
  EXPECT_EQ(fs.content("sub/cr.txt"), "a\rb");
}

TEST(Run, InterruptStopsADryRunOrACheckAtOnce) {
  for (const char* mode : {"--dry-run", "--backup"}) {
    SCOPED_TRACE(mode);
    fake_file_system fs;
    // Clean until its end, so that a dry run reads it through too.
    std::string long_text;
    for (int i = 0; i < 50; ++i) long_text += "\r\n";
    long_text += "\n";
    fs.add_file("long.txt", long_text);
    add_mixed_tree(fs);
    rewrite::conversion_options options;
    options.chunk_size = 8;
    // Comes while the first file, longer than the buffer, is being checked.
    int calls = 0;
    options.interrupt_signal = [&] { return ++calls > 1 ? 2 : 0; };
    const run_result r = run_with(fs, {mode}, -1, options);
    EXPECT_EQ(r.status, 130);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tocrlf: exécution interrompue par le signal 2\n");
    EXPECT_EQ(fs.content("long.txt"), long_text);
    EXPECT_TRUE(fs.calls_starting("backup ").empty());
    EXPECT_TRUE(fs.calls_starting("write ").empty());
  }
}

}  // namespace
}  // namespace cli
