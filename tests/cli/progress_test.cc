// SPDX-License-Identifier: MIT
#include "cli/progress.h"

#include <gtest/gtest.h>

#include "cli/run.h"
#include "tests/support/fake_file_system.h"
#include "tests/support/terminal_screen.h"

namespace cli {
namespace {

using namespace std::chrono_literals;
using test_support::final_screen;

// Where the console's standard output goes.
enum class output_to {
  the_terminal,  // the terminal the error stream is on
  a_file,        // a file, the error stream being a terminal
  no_terminal,   // neither stream is a terminal
};

// The streams as a user sees them: `screen` is all that reaches the
// terminal, standard output included when it goes there.
class terminal_console final : public platform::console {
 public:
  explicit terminal_console(output_to where = output_to::the_terminal) : m_where(where) {}
  std::error_code write_out(std::string_view text) override {
    // Fails before anything is recorded, so a refused write leaves the texts and out_writes as
    // they were.
    if (out_failure) return out_failure;
    if (m_where == output_to::the_terminal) screen += text;
    out += text;
    both += text;
    ++out_writes;
    return {};
  }
  // Goes to `screen` whatever m_where is, so `screen` says something about a terminal only when
  // the error stream is one.
  void write_err(std::string_view text) override {
    screen += text;
    err += text;
    both += text;
  }
  bool output_is_terminal() override { return m_where == output_to::the_terminal; }
  bool error_is_terminal() override { return m_where != output_to::no_terminal; }
  // The same test as output_is_terminal: the one terminal here is the error stream's, so output on
  // a terminal is on that one.
  bool output_is_error_terminal() override { return m_where == output_to::the_terminal; }
  std::size_t error_terminal_width() override { return width; }

  std::string screen;
  std::string out;
  std::string err;
  std::string both;  // both streams, in the order written
  // Successful writes, not lines: a batch of two lines counts once.
  int out_writes = 0;
  std::error_code out_failure;  // what writes to standard output fail with
  std::size_t width = 80;

 private:
  output_to m_where;
};

// Replays the stream from its start on a new screen, so the row shows the sum of all overwriting
// so far and not just the last write.
std::string cursor_row(std::string_view stream) {
  test_support::terminal_screen screen;
  screen.feed(stream);
  return screen.cursor_row();
}

struct fake_clock {
  std::chrono::steady_clock::time_point now{};
  int reads = 0;
  // The returned function points back at this object, so the clock must outlive the progress_line
  // using it and stay where it is. The tests declare it first for that reason: it is destroyed
  // after.
  progress_line::clock function() {
    return [this] {
      ++reads;
      return now;
    };
  }
};

// One call per entry, since how many calls were made decides when the clock is read.
void examine(progress_line& progress, int entries) {
  for (int i = 0; i < entries; ++i) progress.entry_examined();
}

TEST(ProgressLine, AppearsAfterASecondAndRedrawsAtMostTenTimesASecond) {
  terminal_console con;
  fake_clock clock;
  progress_line progress(con, clock.function());
  progress.directory_listed("docs/sub");
  clock.now += 900ms;
  // 512 is twice 256, so the clock is consulted along the way, at 900 ms, and still nothing may be
  // drawn.
  examine(progress, 512);
  progress.candidate_done(true);
  EXPECT_EQ(con.err, "") << "drawn before a second had passed";

  // Exactly one second since the start: the limit itself counts as passed. One candidate_done is
  // enough to draw, with no run of entries needed. The two calls, one true and one false, give 2
  // files read and 1 to convert.
  clock.now += 100ms;
  progress.candidate_done(false);
  EXPECT_EQ(con.err, "\r512 entrées examinées, 2 fichiers lus, 1 à convertir : docs/sub");

  con.err.clear();
  // 256 more entries bring a clock read 99 ms after the last drawing, one short of the tenth. The
  // next millisecond completes it, and the following 256 entries draw 512 + 256 + 256 = 1024.
  clock.now += 99ms;
  examine(progress, 256);
  EXPECT_EQ(con.err, "") << "redrawn within a tenth of a second";
  clock.now += 1ms;
  examine(progress, 256);
  EXPECT_EQ(con.err, "\r1024 entrées examinées, 2 fichiers lus, 1 à convertir : docs/sub");
}

TEST(ProgressLine, ReadsTheClockEveryFewHundredEntriesOnly) {
  terminal_console con;
  fake_clock clock;
  progress_line progress(con, clock.function());
  // Taken after construction, so that a read made by the constructor is not counted against the
  // entries.
  const int reads_at_start = clock.reads;
  clock.now += 5s;
  // Five seconds have passed and a line is long due, yet 255 entries do not look at the clock. The
  // 256th does, once, and draws. With no directory told yet, the line shows ".".
  examine(progress, 255);
  EXPECT_EQ(clock.reads, reads_at_start);
  EXPECT_EQ(con.err, "");
  examine(progress, 1);
  EXPECT_EQ(clock.reads, reads_at_start + 1);
  EXPECT_EQ(con.err, "\r256 entrées examinées, 0 fichiers lus, 0 à convertir : .");
}

TEST(ProgressLine, NeverDrawsWhenStandardErrorIsNoTerminal) {
  terminal_console con(output_to::no_terminal);
  fake_clock clock;
  progress_line progress(con, clock.function());
  clock.now += 1h;
  // Enough entries for 390 clock reads at one per 256, and an hour gone by: the zero reads
  // expected below show that the clock is not consulted at all here, not even at construction.
  examine(progress, 100000);
  progress.candidate_done(true);
  EXPECT_EQ(progress.write_out("would fix: a.txt\n"), std::error_code());
  progress.write_err("tocrlf: report\n");
  EXPECT_EQ(con.out, "would fix: a.txt\n");
  EXPECT_EQ(con.err, "tocrlf: report\n");
  EXPECT_EQ(clock.reads, 0);
}

// Output lines between two ticks: the status line stays on the cursor's
// row with its last figures, under the lines when they share the terminal,
// and nothing of it goes into the output.
TEST(ProgressLine, StaysShownThroughOutputLinesBetweenTwoTicks) {
  for (const output_to where : {output_to::the_terminal, output_to::a_file}) {
    SCOPED_TRACE(where == output_to::the_terminal ? "output on the terminal" : "output to a file");
    terminal_console con(where);
    fake_clock clock;
    progress_line progress(con, clock.function());
    progress.directory_listed("docs");
    clock.now += 900ms;
    // Written at 900 ms, before any status line exists: there is nothing to erase or put back, so
    // the error stream must stay empty.
    ASSERT_EQ(progress.write_out("would fix: docs/early.txt\n"), std::error_code());
    progress.candidate_done(true);
    EXPECT_EQ(con.err, "") << "drawn or erased in the first second";

    clock.now += 1s;
    progress.candidate_done(true);
    const std::string status = "0 entrées examinées, 2 fichiers lus, 2 à convertir : docs";
    ASSERT_EQ(cursor_row(con.screen), status);
    std::string lines = "would fix: docs/early.txt\n";
    // The clock stands still throughout the loop. Each line must put the same status text back,
    // although the counts behind it keep growing.
    for (int i = 0; i < 50; ++i) {
      const std::string line = "would fix: docs/" + std::to_string(i) + ".txt\n";
      ASSERT_EQ(progress.write_out(line), std::error_code());
      lines += line;
      progress.candidate_done(true);  // new figures wait for the next tenth
      ASSERT_EQ(cursor_row(con.screen), status) << "after line " << i;
    }
    EXPECT_EQ(con.out, lines);

    clock.now += 100ms;
    progress.candidate_done(false);
    // 2 candidates before the loop and 50 in it, all to convert, then one that is not: 53 read, 52
    // to convert.
    const std::string later = "0 entrées examinées, 53 fichiers lus, 52 à convertir : docs";
    EXPECT_EQ(final_screen(con.screen), (where == output_to::the_terminal ? lines : "") + later);
  }
}

// The summary after the end of the walk, or a failure report, with the
// status line shown: it is gone first, and the screen ends as the plain
// output, a longer line earlier blanked too.
TEST(ProgressLine, IsErasedBeforeTheSummaryAndAFailureReport) {
  for (const output_to where : {output_to::the_terminal, output_to::a_file}) {
    for (const bool failure : {false, true}) {
      SCOPED_TRACE(std::string(where == output_to::the_terminal ? "on the terminal" : "to a file") +
                   (failure ? ", failure" : ", summary"));
      terminal_console con(where);
      fake_clock clock;
      progress_line progress(con, clock.function());
      // The long name makes the first status line longer than the one drawn for "b" a second
      // later, so leftovers of it would show on the final screen.
      progress.directory_listed("a-long-directory-name/with/some/depth");
      clock.now += 2s;
      progress.candidate_done(true);
      ASSERT_EQ(progress.write_out("would fix: x\n"), std::error_code());
      clock.now += 1s;
      progress.directory_listed("b");
      progress.candidate_done(false);
      // Makes sure a status line is on screen at this point; without one, the erasure checked
      // below would prove nothing.
      ASSERT_NE(cursor_row(con.screen), "");
      std::string plain = where == output_to::the_terminal ? "would fix: x\n" : "";
      if (failure) {
        // No walk_finished on this path: write_err has to clear the status line by itself.
        progress.write_err("tocrlf: lecture impossible de y : Permission denied\n");
        plain += "tocrlf: lecture impossible de y : Permission denied\n";
      } else {
        progress.walk_finished();
        // Enough time for a redraw, so that when candidate_done draws nothing below, the end of
        // the walk is the reason and not the tenth of a second.
        clock.now += 1s;
        ASSERT_EQ(progress.write_out("Total: 1 fichier(s) à convertir.\n"), std::error_code());
        progress.candidate_done(false);  // nothing after the walk draws again
        if (where == output_to::the_terminal) plain += "Total: 1 fichier(s) à convertir.\n";
      }
      EXPECT_EQ(final_screen(con.screen), plain);
    }
  }
}

TEST(ProgressLine, ShorterRedrawBlanksWhatTheLongerLineLeft) {
  terminal_console con;
  fake_clock clock;
  progress_line progress(con, clock.function());
  progress.directory_listed("a-long-directory-name");
  clock.now += 2s;
  progress.candidate_done(false);
  clock.now += 1s;
  // 20 columns shorter than the name before it, which the redraw has to blank. The screen is
  // compared, not the bytes, so the way of blanking is left open.
  progress.directory_listed("b");
  progress.candidate_done(false);
  EXPECT_EQ(final_screen(con.screen), "0 entrées examinées, 1 fichiers lus, 0 à convertir : b");
}

TEST(ProgressLine, IsCutToTheTerminalWidthAtACharacterBoundary) {
  terminal_console con;
  con.width = 60;
  fake_clock clock;
  progress_line progress(con, clock.function());
  // The text before the directory takes 53 columns, which leaves 6 of the 59 for "répert".
  // Accented letters take two bytes but one column, so a cut counted in bytes would fall
  // elsewhere.
  progress.directory_listed("répertoire-très-long/qui/dépasse/la/largeur");
  clock.now += 2s;
  progress.candidate_done(false);
  // 59 columns: one short of the width, so the line never wraps.
  EXPECT_EQ(con.err, "\r0 entrées examinées, 1 fichiers lus, 0 à convertir : répert");
  // Skips the leading carriage return, which is no part of the text.
  EXPECT_EQ(columns_of(con.err.substr(1)), 59u);
}

TEST(StatusText, CutsWholeCharactersAndNeutralisesWhatWouldMoveTheCursor) {
  const progress_counts counts{7, 3, 1};
  const std::string prefix = "7 entrées examinées, 3 fichiers lus, 1 à convertir : ";
  // Row widths are given relative to this, so each says how many columns are left for the
  // directory.
  const std::size_t full = columns_of(prefix);
  struct row {
    std::string directory;
    // Columns for the whole text, prefix included.
    std::size_t width;
    std::string shown;  // after the prefix
  };
  // With 3 columns left, "日本" keeps its first character and leaves one column empty, as half a
  // wide character cannot be shown. An escape sequence loses only its ESC byte: the "[2J" after it
  // is plain text by then. A C1 control is one valid character of two bytes, so it gives one mark,
  // where invalid bytes give one each.
  const row rows[] = {
      {"", 200, "."},
      {"docs", 200, "docs"},
      {"new\nline/tab\there/esc\x1b[2J", 200, "new?line/tab?here/esc?[2J"},
      {"caf\xe9/\xff", 200, "caf?/?"},           // not UTF-8: one mark per byte
      {"\xc2\x85next-line", 200, "?next-line"},  // C1 control
      {"été", full + 2, "ét"},
      {"日本", full + 3, "日"},  // a wide character takes two columns
      {"日本", full + 4, "日本"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.directory);
    const std::string text = status_text(counts, r.directory, r.width);
    EXPECT_EQ(text, prefix + r.shown);
    // Not an equality: a short directory or a wide character that does not fit leaves columns
    // unused.
    EXPECT_LE(columns_of(text), r.width);
  }
  // The prefix is cut like the rest: 37 columns up to the space after "lus,", then "1 à" makes 40.
  // The width given is used in full here; the spare last column is kept by progress_line.
  EXPECT_EQ(status_text(counts, "x", 40), "7 entrées examinées, 3 fichiers lus, 1 à");
  EXPECT_EQ(status_text(counts, "x", 0), "");
}

// Gathered only where batching is allowed and standard output is no
// terminal; either way, the streams end the same, in the same order.
TEST(ProgressLine, GathersOutputLinesUntilAReportOrTheEndOfTheWalk) {
  for (const output_to where :
       {output_to::the_terminal, output_to::a_file, output_to::no_terminal}) {
    for (const output_batching batching : {output_batching::none, output_batching::allowed}) {
      SCOPED_TRACE(testing::Message() << "output to " << static_cast<int>(where) << ", batching "
                                      << static_cast<int>(batching));
      const bool gathers = batching == output_batching::allowed && where != output_to::the_terminal;
      terminal_console con(where);
      fake_clock clock;
      progress_line progress(con, clock.function(), batching);
      ASSERT_EQ(progress.write_out("would fix: a\n"), std::error_code());
      ASSERT_EQ(progress.write_out("would fix: b\n"), std::error_code());
      EXPECT_EQ(con.out, gathers ? "" : "would fix: a\nwould fix: b\n");
      // The clock never moves in this test, so no status line mixes with the report and both
      // streams can be compared exactly.
      progress.write_err("tocrlf: conversion ignorée pour c\n");
      EXPECT_EQ(con.both, "would fix: a\nwould fix: b\ntocrlf: conversion ignorée pour c\n");
      ASSERT_EQ(progress.write_out("would fix: d\n"), std::error_code());
      progress.walk_finished();
      EXPECT_EQ(con.out, "would fix: a\nwould fix: b\nwould fix: d\n");
      ASSERT_EQ(progress.write_out("Total: 3 fichier(s) à convertir.\n"), std::error_code());
      EXPECT_EQ(con.out,
                "would fix: a\nwould fix: b\nwould fix: d\nTotal: 3 fichier(s) à convertir.\n")
          << "the summary waited";
      // Gathered: "a" and "b" together ahead of the report, "d" at the end of the walk, then the
      // summary. Otherwise each of the three lines and the summary is a write of its own.
      EXPECT_EQ(con.out_writes, gathers ? 3 : 4);
    }
  }
}

TEST(ProgressLine, WritesAFullBatchAtOnce) {
  terminal_console con(output_to::no_terminal);
  fake_clock clock;
  progress_line progress(con, clock.function(), output_batching::allowed);
  // 112 bytes, so the 16 KiB expected below take at least 147 lines.
  const std::string line = "would fix: " + std::string(100, 'n') + "\n";
  std::string written;
  while (con.out_writes == 0) {
    ASSERT_EQ(progress.write_out(line), std::error_code());
    written += line;
    // Ends the loop at 1 MiB if no write ever comes.
    ASSERT_LT(written.size(), 1u << 20) << "never written";
  }
  // The line that filled the batch goes out with it; none is held back.
  EXPECT_EQ(con.out, written);
  EXPECT_GE(written.size(), 16u * 1024) << "a batch of a few lines";
}

// A failed write of gathered lines is told by the next line or the summary,
// as a failed line was, once: the report names it.
TEST(ProgressLine, TellsAFailedBatchAtTheNextWrite) {
  const std::error_code broken = std::make_error_code(std::errc::broken_pipe);
  for (const bool at_report : {true, false}) {
    SCOPED_TRACE(at_report ? "written before a report" : "written at the end of the walk");
    terminal_console con(output_to::no_terminal);
    fake_clock clock;
    progress_line progress(con, clock.function(), output_batching::allowed);
    ASSERT_EQ(progress.write_out("would fix: a\n"), std::error_code());
    // Set after the line was accepted: its write_out reported success while the line was only
    // held, so the error can arise no earlier than the flush below.
    con.out_failure = broken;
    if (at_report)
      progress.write_err("tocrlf: conversion ignorée pour b\n");
    else
      progress.walk_finished();
    EXPECT_EQ(progress.write_out("Total: 1 fichier(s) à convertir.\n"), broken);
    // Output works again, so an error returned by the next line could only be the old one
    // repeated.
    con.out_failure = {};
    EXPECT_EQ(progress.write_out("next\n"), std::error_code()) << "told twice";
  }
}

TEST(ProgressLine, TheWalkTellsItsEntriesAndDirectory) {
  test_support::fake_file_system fs;
  fs.add_directory("sub");
  fs.add_directory("sub2");
  for (int i = 0; i < 600; ++i) fs.add_file("sub/" + std::to_string(i) + ".dat", "");
  fs.add_file("sub/lf.txt", "a\n");
  fs.add_file("sub2/x.txt", "a\n");
  terminal_console con;
  fake_clock clock;
  progress_line progress(con, clock.function());
  const name_set exts = {".txt"};
  const name_set excl;
  // Nothing is walked yet: the first drawing comes from next(), after the clock has moved. The
  // scanner is handed a pointer to `progress`, which is declared before it and so outlives it.
  candidate_scanner scanner = scan_candidates(fs, ".", exts, excl, &progress);
  clock.now += 2s;
  ASSERT_TRUE(scanner.next().has_value());
  const std::string first = "\r0 entrées examinées, 0 fichiers lus, 0 à convertir : .";
  EXPECT_EQ(con.err, first);
  // Lets the second next() draw again. It does so on listing sub2: the 2 entries of the root and
  // the 601 of sub make 603, with x.txt not yet counted. Files read stay at 0, since the scanner
  // finds candidates without reporting any as done.
  clock.now += 1s;
  const std::optional<rewrite::candidate> second = scanner.next();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->path, test_support::native("sub2/x.txt"));
  EXPECT_EQ(con.err, first + "\r603 entrées examinées, 0 fichiers lus, 0 à convertir : sub2");
}

}  // namespace
}  // namespace cli
