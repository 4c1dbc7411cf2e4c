#include "cli/progress.h"

#include <gtest/gtest.h>

#include "cli/run.h"
#include "tests/support/fake_file_system.h"
#include "tests/support/terminal_screen.h"

namespace cli {
namespace {

using namespace std::chrono_literals;
using test_support::final_screen;

// Standard output and error on one terminal, as a user sees them: a single
// stream of everything written.
class terminal_console final : public platform::console {
 public:
  explicit terminal_console(bool is_terminal = true) : m_is_terminal(is_terminal) {}
  std::error_code write_out(std::string_view text) override {
    stream += text;
    out += text;
    return {};
  }
  void write_err(std::string_view text) override {
    stream += text;
    err += text;
  }
  bool error_is_terminal() override { return m_is_terminal; }
  std::size_t error_terminal_width() override { return width; }

  std::string stream;
  std::string out;
  std::string err;
  std::size_t width = 80;

 private:
  bool m_is_terminal;
};

struct fake_clock {
  std::chrono::steady_clock::time_point now{};
  int reads = 0;
  progress_line::clock function() {
    return [this] {
      ++reads;
      return now;
    };
  }
};

void examine(progress_line& progress, int entries) {
  for (int i = 0; i < entries; ++i) progress.entry_examined();
}

TEST(ProgressLine, AppearsAfterASecondAndRedrawsAtMostTenTimesASecond) {
  terminal_console con;
  fake_clock clock;
  progress_line progress(con, clock.function());
  progress.directory_listed("docs/sub");
  clock.now += 900ms;
  examine(progress, 512);
  progress.candidate_done(true);
  EXPECT_EQ(con.err, "") << "drawn before a second had passed";

  clock.now += 100ms;
  progress.candidate_done(false);
  EXPECT_EQ(con.err, "\r512 entrées examinées, 2 fichiers lus, 1 à convertir : docs/sub");

  con.err.clear();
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
  const int reads_at_start = clock.reads;
  clock.now += 5s;
  examine(progress, 255);
  EXPECT_EQ(clock.reads, reads_at_start);
  EXPECT_EQ(con.err, "");
  examine(progress, 1);
  EXPECT_EQ(clock.reads, reads_at_start + 1);
  EXPECT_EQ(con.err, "\r256 entrées examinées, 0 fichiers lus, 0 à convertir : .");
}

TEST(ProgressLine, NeverDrawsWhenStandardErrorIsNoTerminal) {
  terminal_console con(false);
  fake_clock clock;
  progress_line progress(con, clock.function());
  clock.now += 1h;
  examine(progress, 100000);
  progress.candidate_done(true);
  EXPECT_EQ(progress.write_out("would fix: a.txt\n"), std::error_code());
  progress.write_err("tocrlf: report\n");
  EXPECT_EQ(con.stream, "would fix: a.txt\ntocrlf: report\n");
  EXPECT_EQ(clock.reads, 0);
}

// Lines and reports written while the status line shows: it is gone before
// each of them, and what is left on the screen is the plain output.
TEST(ProgressLine, IsErasedBeforeEveryLineSoTheScreenEndsAsThePlainOutput) {
  terminal_console con;
  fake_clock clock;
  progress_line progress(con, clock.function());
  progress.directory_listed("a-long-directory-name/with/some/depth");
  clock.now += 2s;
  progress.candidate_done(true);
  ASSERT_NE(con.err, "");
  EXPECT_EQ(progress.write_out("would fix: x\n"), std::error_code());
  clock.now += 1s;
  progress.directory_listed("b");  // a shorter line over the erased one
  progress.candidate_done(false);
  clock.now += 1s;
  progress.directory_listed("a-longer-name-again");
  progress.candidate_done(false);
  progress.write_err("tocrlf: lecture impossible de y : Permission denied\n");
  EXPECT_EQ(final_screen(con.stream),
            "would fix: x\ntocrlf: lecture impossible de y : Permission denied\n");
  EXPECT_EQ(con.out, "would fix: x\n");
}

TEST(ProgressLine, ShorterRedrawBlanksWhatTheLongerLineLeft) {
  terminal_console con;
  fake_clock clock;
  progress_line progress(con, clock.function());
  progress.directory_listed("a-long-directory-name");
  clock.now += 2s;
  progress.candidate_done(false);
  clock.now += 1s;
  progress.directory_listed("b");
  progress.candidate_done(false);
  EXPECT_EQ(final_screen(con.stream), "0 entrées examinées, 1 fichiers lus, 0 à convertir : b");
}

TEST(ProgressLine, IsCutToTheTerminalWidthAtACharacterBoundary) {
  terminal_console con;
  con.width = 60;
  fake_clock clock;
  progress_line progress(con, clock.function());
  progress.directory_listed("répertoire-très-long/qui/dépasse/la/largeur");
  clock.now += 2s;
  progress.candidate_done(false);
  // 59 columns: one short of the width, so the line never wraps.
  EXPECT_EQ(con.err, "\r0 entrées examinées, 1 fichiers lus, 0 à convertir : répert");
  EXPECT_EQ(columns_of(con.err.substr(1)), 59u);
}

TEST(StatusText, CutsWholeCharactersAndNeutralisesWhatWouldMoveTheCursor) {
  const progress_counts counts{7, 3, 1};
  const std::string prefix = "7 entrées examinées, 3 fichiers lus, 1 à convertir : ";
  const std::size_t full = columns_of(prefix);
  struct row {
    std::string directory;
    std::size_t width;
    std::string shown;  // after the prefix
  };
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
    EXPECT_LE(columns_of(text), r.width);
  }
  EXPECT_EQ(status_text(counts, "x", 40), "7 entrées examinées, 3 fichiers lus, 1 à");
  EXPECT_EQ(status_text(counts, "x", 0), "");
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
  candidate_scanner scanner = scan_candidates(fs, ".", exts, excl, &progress);
  clock.now += 2s;
  ASSERT_TRUE(scanner.next().has_value());
  const std::string first = "\r0 entrées examinées, 0 fichiers lus, 0 à convertir : .";
  EXPECT_EQ(con.err, first);
  clock.now += 1s;
  const std::optional<candidate> second = scanner.next();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->path, test_support::native("sub2/x.txt"));
  EXPECT_EQ(con.err, first + "\r603 entrées examinées, 0 fichiers lus, 0 à convertir : sub2");
}

}  // namespace
}  // namespace cli
