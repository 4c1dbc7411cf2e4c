// SPDX-License-Identifier: MIT
// The built tocrlf.exe run as a child process on real trees: the cases only
// Windows has (its help request, its version resource read back, command
// lines in UTF-16, sharing modes, junctions, long paths, named files and
// lists as Windows programs write them).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winver.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32_error.h"
#include "platform/win32_handle.h"
#include "tests/e2e/tocrlf_e2e.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "text/utf16.h"

namespace e2e {
namespace {

using test_support::long_path;
using test_support::make_directories;

const std::string k_one_to_convert = native("Total: 1 fichier(s) à convertir.\n");

// The help request of Windows console programs, wherever it stands before
// `--`; after it, it is a root, and no folder can have that name.
TEST_F(Tocrlf, SlashQuestionMarkAsksForHelpBeforeTheDoubleDash) {
  const child_result help = run({"--help"});
  ASSERT_EQ(help.exit_status, 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"/?"}, {"/?", "docs"}, {"docs", "/?"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const child_result r = run(args);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, help.out);
    EXPECT_EQ(r.err, "");
  }
  const child_result root = run({"--", "/?"});
  EXPECT_EQ(root.exit_status, 1);
  EXPECT_EQ(root.out, "");
  EXPECT_EQ(root.err, "tocrlf: examen impossible de \\? : " +
                          platform::win32_error(ERROR_INVALID_NAME).message() + "\r\n");
}

// A string of the version resource's French, Unicode block; "(none)" when
// it is missing.
std::string version_string(const std::vector<char>& info, const std::wstring& name) {
  void* value = nullptr;
  UINT length = 0;
  if (!::VerQueryValueW(info.data(), (L"\\StringFileInfo\\040C04B0\\" + name).c_str(), &value,
                        &length))
    return "(none)";
  return text::to_utf8(static_cast<const wchar_t*>(value));
}

// "a.b.c.d" from the two halves of a fixed version.
std::string four_numbers(DWORD most, DWORD least) {
  return std::to_string(HIWORD(most)) + "." + std::to_string(LOWORD(most)) + "." +
         std::to_string(HIWORD(least)) + "." + std::to_string(LOWORD(least));
}

TEST_F(Tocrlf, VersionResourceHoldsTheVersionOfTheVersionOption) {
  const std::wstring exe = test_support::tocrlf_path();
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  ASSERT_NE(size, 0u) << platform::last_win32_error().message();
  std::vector<char> info(size);
  ASSERT_TRUE(::GetFileVersionInfoW(exe.c_str(), 0, size, info.data()))
      << platform::last_win32_error().message();

  const child_result version = run({"--version"});
  ASSERT_EQ(version.exit_status, 0);
  ASSERT_TRUE(version.out.starts_with("tocrlf ") && version.out.ends_with("\r\n")) << version.out;
  const std::string shown = version.out.substr(7, version.out.size() - 9);
  EXPECT_EQ(shown, TOCRLF_VERSION);
  EXPECT_EQ(version_string(info, L"FileVersion"), shown);
  EXPECT_EQ(version_string(info, L"ProductVersion"), shown);
  // The numbers Explorer shows: the same, padded to four.
  std::string padded = shown;
  while (std::count(padded.begin(), padded.end(), '.') < 3) padded += ".0";
  void* value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", &value, &length));
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(four_numbers(fixed->dwFileVersionMS, fixed->dwFileVersionLS), padded);
  EXPECT_EQ(four_numbers(fixed->dwProductVersionMS, fixed->dwProductVersionLS), padded);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  // The description is the help screen's, the line after the synopsis
  // and its blank line.
  const std::vector<std::string> help = lines_of(run({"--help"}).out);
  const auto blank = std::find(help.begin(), help.end(), "");
  ASSERT_TRUE(blank != help.end() && blank + 1 != help.end());
  EXPECT_EQ(version_string(info, L"FileDescription"), blank[1]);
  EXPECT_EQ(version_string(info, L"ProductName"), "tocrlf");
  EXPECT_EQ(version_string(info, L"InternalName"), "tocrlf");
  EXPECT_EQ(version_string(info, L"OriginalFilename"), "tocrlf.exe");

  // One language: French with the Unicode code page.
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", &value, &length));
  ASSERT_EQ(length, 2 * sizeof(WORD));
  EXPECT_EQ(static_cast<const WORD*>(value)[0], 0x040C);
  EXPECT_EQ(static_cast<const WORD*>(value)[1], 1200);
}

TEST_F(Tocrlf, NonAsciiRootAndExtensionsComeThroughTheCommandLine) {
  // ẋ (U+1E8B) upper-cases to Ẋ (U+1E8A), outside Latin-1.
  put("été/x.tẋt", "a\n");
  put("été/Y.TẊT", "a\n");
  put("été/z.txt", "a\n");
  const child_result r = run({"--dry-run", "--ext", ".tẋt", "été"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines.back(), "Total: 2 fichier(s) \xC3\xA0 convertir.");
  lines.pop_back();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"would fix: \xC3\xA9t\xC3\xA9\\Y.T\xE1\xBA\x8AT",
                                             "would fix: \xC3\xA9t\xC3\xA9\\x.t\xE1\xBA\x8Bt"}));

  put("notes.TXT", "a\n");
  put("b.txt", "a\n");
  const child_result upper = run({"--dry-run", "--ext", ".TXT", "--exclude", "été"});
  EXPECT_TRUE(upper.out.find("would fix: notes.TXT\r\n") != std::string::npos) << upper.out;
  EXPECT_TRUE(upper.out.find("would fix: b.txt\r\n") != std::string::npos) << upper.out;
  EXPECT_TRUE(upper.out.ends_with("Total: 2 fichier(s) \xC3\xA0 convertir.\r\n")) << upper.out;
}

// A file that another program holds so that it cannot be written now (open
// for writing, as by a program that logs to it; for reading, sharing only
// reading; for deleting alone) fails the run untouched. The system answers
// all three alike, so the report says the file is in use, not who has it.
TEST_F(Tocrlf, FileHeldSoThatItCannotBeWrittenFailsTheRunUntouched) {
  struct holder {
    const char* what;
    DWORD access;
    DWORD share;
  };
  const holder holders[] = {
      {"a writer", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
      {"a reader that shares only reading", GENERIC_READ, FILE_SHARE_READ},
      {"a handle for deleting alone", DELETE,
       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
  };
  for (const holder& h : holders) {
    SCOPED_TRACE(h.what);
    put("held.txt", "one\ntwo\n");
    // Sharing modes are checked per handle, so this process counts as
    // another program.
    const platform::unique_handle held(::CreateFileW(long_path(at("held.txt")).c_str(), h.access,
                                                     h.share, nullptr, OPEN_EXISTING,
                                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held.is_open()) << platform::last_win32_error().message();
    {
      // Only a system that keeps writers out of a rewrite can show the report.
      const platform::unique_handle excluding(
          ::CreateFileW(long_path(at("held.txt")).c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (excluding.is_open())
        GTEST_SKIP() << "sharing modes are not enforced here: a handle that shares reads only "
                        "opened while another held the file";
    }
    // The holder lets others read: a dry run lists it.
    put("a.txt", "a\n");
    const child_result dry = run({"--dry-run"});
    EXPECT_EQ(dry.exit_status, 0);
    EXPECT_EQ(
        dry.out,
        "would fix: a.txt\r\nwould fix: held.txt\r\nTotal: 2 fichier(s) \xC3\xA0 convertir.\r\n");
    EXPECT_EQ(dry.err, "");

    for (const bool backup : {false, true}) {
      SCOPED_TRACE(backup ? "--backup" : "no backup");
      put("a.txt", "a\n");
      const child_result r =
          run(backup ? std::vector<std::string>{"--backup"} : std::vector<std::string>{});
      EXPECT_EQ(outcome_of(r), (outcome{1, "fixed: a.txt\r\n",
                                        report("écriture impossible de held.txt",
                                               "le fichier est utilisé par un autre programme et "
                                               "ne peut pas être écrit maintenant")}));
      EXPECT_EQ(read_file(at("held.txt")), "one\ntwo\n");
      EXPECT_FALSE(exists(at("held.txt.bak")));
      EXPECT_EQ(read_file(at("a.txt")), "a\r\n");
      EXPECT_EQ(exists(at("a.txt.bak")), backup);
      if (backup) ::DeleteFileW(long_path(at("a.txt.bak")).c_str());
    }
  }
}

TEST_F(Tocrlf, StandardOutputInsideTheTreeIsPassedOver) {
  // A log that earlier output went to, whose lines are not CR LF: any
  // conversion would change it.
  const std::string earlier = "earlier\nlines\n";
  const std::string note =
      "tocrlf: conversion ignorée pour report.txt : c'est la sortie de cette exécution\r\n";
  struct row {
    std::vector<std::string> args;
    std::string out;
    std::string converted;
  };
  const row rows[] = {
      {{"--dry-run"},
       "would fix: a.txt\r\nwould fix: z.txt\r\nTotal: 2 fichier(s) \xC3\xA0 convertir.\r\n",
       "a\n"},
      {{"--backup"},
       "fixed: a.txt\r\nfixed: z.txt\r\nTotal: 2 fichier(s) converti(s).\r\n",
       "a\r\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.args));
    put("a.txt", "a\n");
    put("z.txt", "a\n");
    put("report.txt", earlier);
    child_options into_tree;
    into_tree.stdout_path = at("report.txt");
    const child_result result = run(r.args, into_tree);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, note);
    EXPECT_EQ(read_file(at("report.txt")), earlier + r.out);
    EXPECT_FALSE(exists(at("report.txt.bak")));
    EXPECT_EQ(read_file(at("a.txt")), r.converted);
    EXPECT_EQ(read_file(at("z.txt")), r.converted);
  }
}

enum class link_kind { symlink, junction };

void PrintTo(link_kind kind, std::ostream* os) {
  *os << (kind == link_kind::symlink ? "symlink" : "junction");
}

class TocrlfLink : public Tocrlf, public testing::WithParamInterface<link_kind> {};

TEST_P(TocrlfLink, ToAnAncestorIsNotEntered) {
  put("sub/notes.txt", "a\n");
  const auto make = [&](const std::string& link) {
    return GetParam() == link_kind::symlink
               ? test_support::make_directory_symlink(link, m_dir.path())
               : test_support::make_junction(link, m_dir.path());
  };
  // One link where the walk would descend, one whose name is a candidate's.
  if (!make(at("sub\\up")) || !make(at("loop.txt")))
    GTEST_SKIP() << "the system made no link of this kind (Wine makes no junction)";
  const child_result r = run({"--dry-run"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "would fix: sub\\notes.txt\r\nTotal: 1 fichier(s) \xC3\xA0 convertir.\r\n");
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, TocrlfLink,
                         testing::Values(link_kind::symlink, link_kind::junction),
                         [](const testing::TestParamInfo<link_kind>& info) {
                           return info.param == link_kind::symlink ? "Symlink" : "Junction";
                         });

TEST_F(Tocrlf, ConvertsPathsLongerThanTheOldLimit) {
  std::string relative;
  for (char c = 'a'; c < 'f'; ++c) relative += std::string(70, c) + "\\";
  relative += "deep.txt";
  put(relative, "a\n");
  ASSERT_GT(at(relative).size(), 300u);
  const child_result r = run({"--backup"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "fixed: " + relative + "\r\nTotal: 1 fichier(s) converti(s).\r\n");
  EXPECT_EQ(read_file(at(relative)), "a\r\n");
  EXPECT_EQ(read_file(at(relative + ".bak")), "a\n");
}

// Named paths, run from "work" with a tree beside it: what the paths lead
// to, and how they are shown.
class TocrlfNamed : public Tocrlf {
 protected:
  void SetUp() override {
    put("work\\a.txt", "a\n");
    put("work\\notes.md", "n\n");
    put("work\\sub\\b.txt", "b\n");
    put("work\\docs\\c.txt", "c\n");
    put("work\\docs\\d.csv", "d\n");
    put("other\\o.txt", "o\n");
  }
  child_result run_in_work(const std::vector<std::string>& args, child_options options = {}) {
    options.working_directory = at("work");
    return run(args, options);
  }
};

TEST_F(TocrlfNamed, APathIsShownAsTypedAndTakenWhereverItLies) {
  const std::string drive = m_dir.path().substr(0, 2);
  ASSERT_EQ(drive[1], ':') << m_dir.path();
  struct row {
    std::string typed;
    std::string shown;
  };
  const row rows[] = {
      {"sub\\b.txt", "sub\\b.txt"},
      {"sub/b.txt", "sub\\b.txt"},
      {".\\sub//b.txt", "sub\\b.txt"},
      // Any name, once named.
      {"notes.md", "notes.md"},
      {at("work\\a.txt"), at("work\\a.txt")},
      {m_dir.path() + "/work//a.txt", at("work\\a.txt")},
      // The drive's own current directory, which is the run's.
      {drive + "notes.md", drive + "notes.md"},
      // Out of the working directory: a file that is no link lies anywhere,
      // whatever the case it is named in.
      {"..\\other\\o.txt", "..\\other\\o.txt"},
      {"../OTHER/O.TXT", "..\\OTHER\\O.TXT"},
      {at("other\\o.txt"), at("other\\o.txt")},
      // A directory is walked as a root is, its selection by suffix.
      {"docs", "docs\\c.txt"},
      {"docs\\", "docs\\c.txt"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.typed);
    const child_result result = run_in_work({"--dry-run", "--files", r.typed});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "would fix: " + r.shown + "\r\n" + k_one_to_convert);
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(TocrlfNamed, NamedFilesAreConvertedOnceInTheOrderGiven) {
  const child_result r = run_in_work({"--backup", "--files", "notes.md", "sub/b.txt",
                                      "..\\other\\o.txt", "docs", "sub\\b.txt", "docs\\c.txt"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "fixed: notes.md\r\nfixed: sub\\b.txt\r\nfixed: ..\\other\\o.txt\r\n"
            "fixed: docs\\c.txt\r\nTotal: 4 fichier(s) converti(s).\r\n");
  const std::pair<std::string, std::string> contents[] = {
      {"work\\notes.md", "n\r\n"}, {"work\\sub\\b.txt", "b\r\n"}, {"work\\docs\\c.txt", "c\r\n"},
      {"other\\o.txt", "o\r\n"},   {"other\\o.txt.bak", "o\n"},   {"work\\docs\\d.csv", "d\n"},
      {"work\\a.txt", "a\n"},
  };
  for (const auto& [name, content] : contents) EXPECT_EQ(read_file(at(name)), content) << name;
}

TEST_F(TocrlfNamed, AListComesFromAFileOrStandardInputAfterTheWords) {
  using std::literals::operator""s;
  put("work\\sp ace.txt", "s\n");
  // As a Windows editor may save a list: a byte order mark, CR LF lines;
  // an empty line.
  const std::string by_lines = "\xEF\xBB\xBFsp ace.txt\r\n\r\nsub\\b.txt\r\n..\\other\\o.txt\r\n";
  const std::string by_nul = "sp ace.txt\0sub/b.txt\0..\\other\\o.txt"s;
  struct row {
    const char* how;
    std::vector<std::string> args;
    std::string list;
    bool on_standard_input;
    bool through_pipe;
  };
  const row rows[] = {
      {"file", {"--files-from", "..\\names.lst"}, by_lines, false, false},
      {"standard input, a file", {"--files-from", "-"}, by_lines, true, false},
      {"standard input, a pipe", {"--files-from", "-"}, by_lines, true, true},
      {"a pipe, NUL-separated", {"--files-from", "-", "--null"}, by_nul, true, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.how);
    write_file(at("names.lst"), r.list);
    child_options options;
    if (r.on_standard_input) options.stdin_path = at("names.lst");
    options.stdin_through_pipe = r.through_pipe;
    std::vector<std::string> args = {"--dry-run"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    args.push_back("notes.md");
    const child_result result = run_in_work(args, options);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out,
              "would fix: notes.md\r\nwould fix: sp ace.txt\r\nwould fix: sub\\b.txt\r\n"
              "would fix: ..\\other\\o.txt\r\nTotal: 4 fichier(s) \xC3\xA0 convertir.\r\n");
  }
}

// The bytes of `text` in UTF-16LE after its byte order mark, as Windows
// PowerShell 5 writes a file with `>`.
std::string utf16le_with_mark(const std::string& text) {
  std::wstring units(1, L'\uFEFF');
  units += text::to_wide(text);
  std::string bytes;
  for (const wchar_t unit : units) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

TEST_F(TocrlfNamed, AUtf16ListGivesNamesBeyondAscii) {
  put("work\\\xC3\xA9t\xC3\xA9.txt", "e\n");
  put("work\\sp ace.txt", "s\n");
  write_file(at("names.lst"),
             utf16le_with_mark("\xC3\xA9t\xC3\xA9.txt\r\nsp ace.txt\r\n\r\nsub\\b.txt\r\n"));
  struct row {
    const char* how;
    std::string list;
    bool on_standard_input;
    bool through_pipe;
  };
  const row rows[] = {
      {"file", "..\\names.lst", false, false},
      {"standard input, a file", "-", true, false},
      {"standard input, a pipe", "-", true, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.how);
    child_options options;
    if (r.on_standard_input) options.stdin_path = at("names.lst");
    options.stdin_through_pipe = r.through_pipe;
    const child_result result = run_in_work({"--dry-run", "--files-from", r.list}, options);
    EXPECT_EQ(outcome_of(result),
              (outcome{0,
                       "would fix: \xC3\xA9t\xC3\xA9.txt\r\nwould fix: sp ace.txt\r\n"
                       "would fix: sub\\b.txt\r\nTotal: 3 fichier(s) \xC3\xA0 convertir.\r\n",
                       ""}));
  }
}

// Named files are examined and read ahead by the workers, a batch for each
// run of names in one directory: however many workers, the files are
// reported in the order of the list, once each.
TEST_F(TocrlfNamed, ANamedListGivesTheSameRunWhateverTheWorkers) {
  constexpr int k_directories = 4;
  constexpr int k_files = 12;
  const auto name_of = [](int d, int f) {
    std::string name = "d";
    name += std::to_string(d);
    name += "\\f";
    name += std::to_string(f);
    return name + ".txt";
  };
  // Every third file needs nothing.
  const auto needs_converting = [](int d, int f) { return (d + f) % 3 != 0; };
  std::string list;
  std::set<std::string> seen;
  std::string expected;
  int converted = 0;
  for (int f = 0; f < k_files; ++f) {
    // Runs of one, two and three names in a directory, in turn; a name
    // comes again in a later run.
    for (int d = 0; d < k_directories; ++d) {
      for (int n = 0; n <= (f + d) % 3 && f + n < k_files; ++n) {
        const std::string name = name_of(d, f + n);
        list += name + "\n";
        if (seen.insert(name).second && needs_converting(d, f + n)) {
          expected += "fixed: " + name + "\r\n";
          ++converted;
        }
      }
    }
  }
  expected += "Total: " + std::to_string(converted) + " fichier(s) converti(s).\r\n";
  write_file(at("names.lst"), list);
  for (const std::string jobs : {"1", "4"}) {
    SCOPED_TRACE("--jobs " + jobs);
    const std::string tree = "tree" + jobs + "\\";
    for (int d = 0; d < k_directories; ++d)
      for (int f = 0; f < k_files; ++f)
        put(tree + name_of(d, f), needs_converting(d, f) ? "x\n" : "x\r\n");
    child_options options;
    options.working_directory = at(tree);
    options.stdin_path = at("names.lst");
    options.stdin_through_pipe = true;
    const child_result result = run({"--jobs", jobs, "--files-from", "-"}, options);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, expected);
    for (int d = 0; d < k_directories; ++d)
      for (int f = 0; f < k_files; ++f)
        EXPECT_EQ(read_file(at(tree + name_of(d, f))), "x\r\n") << name_of(d, f);
  }
}

TEST_F(TocrlfNamed, AMissingPathOrListEndsTheRunWithItsReport) {
  const std::string not_found = platform::win32_error(ERROR_FILE_NOT_FOUND).message();
  const std::string no_path = platform::win32_error(ERROR_PATH_NOT_FOUND).message();
  struct row {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  const row rows[] = {
      {{"--files", "notes.md", "gone.txt", "docs"},
       "fixed: notes.md\r\n",
       "tocrlf: examen impossible de gone.txt : " + not_found},
      {{"--files", "notes.md", "nowhere/gone.txt", "docs"},
       "fixed: notes.md\r\n",
       "tocrlf: examen impossible de nowhere\\gone.txt : " + not_found},
      {{"--files", "nowhere\\deeper\\gone.txt"},
       "",
       "tocrlf: examen impossible de nowhere\\deeper\\gone.txt : " + no_path},
      {{"--files-from", "gone.lst", "notes.md"},
       "",
       "tocrlf: lecture impossible de la liste gone.lst : " + not_found},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.args));
    put("work\\notes.md", "n\n");
    const child_result result = run_in_work(r.args);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, r.out);
    EXPECT_EQ(result.err, r.err + "\r\n");
    EXPECT_EQ(read_file(at("work\\docs\\c.txt")), "c\n");
  }
}

// A list from a pipe whose writer waits, or from the console, where nothing
// is typed: the run waits for more paths until Ctrl-C. (Ctrl-Break and the
// closing of the console end the wait the same way, but Wine generates
// neither.)
TEST_F(TocrlfNamed, AnInterruptEndsTheWaitForMorePaths) {
  struct row {
    const char* how;
    std::vector<std::string> args;
  };
  const row rows[] = {
      {"a pipe", {"--files-from", "-", "notes.md"}},
      {"the console", {"--files-from", "CONIN$", "notes.md"}},
  };
  // Neither reaches the 64 KiB that are looked through before the list's
  // first name.
  write_file(at("names.lst"), "a.txt\r\n");
  for (const row& r : rows) {
    SCOPED_TRACE(r.how);
    put("work\\notes.md", "n\n");
    child_options options;
    options.stdin_path = at("names.lst");
    options.stdin_through_pipe = true;
    options.stdin_left_open = true;
    options.console_event_after_lines = 1;
    options.console_event = CTRL_C_EVENT;
    const child_result result = run_in_work(r.args, options);
    EXPECT_EQ(outcome_of(result), (outcome{130, "fixed: notes.md\r\n",
                                           "tocrlf: ex\xC3\xA9"
                                           "cution interrompue par le signal 2\r\n"}));
    EXPECT_EQ(read_file(at("work\\a.txt")), "a\n");
  }
}

// Under Wine a FIFO of the host is a pipe that PeekNamedPipe refuses, and
// so is a pipe of the host on standard input (`printf ... | wine
// tocrlf.exe`): the list is read with reads that wait.
TEST_F(TocrlfNamed, AListFromAPipeThatCannotBeLookedIntoIsReadToItsEnd) {
  // Longer than a pipe holds; empty lines name nothing.
  std::string list = "notes.md\r\nsub\\b.txt\r\n";
  while (list.size() <= 100000) list += "\r\n";
  struct row {
    const char* how;
    std::string fifo;
    bool on_standard_input;
  };
  const row rows[] = {
      {"as the list", "list.fifo", false},
      {"on standard input", "input.fifo", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.how);
    if (!test_support::make_host_fifo(at(r.fifo), list))
      GTEST_SKIP() << "no FIFO of a host here (only under Wine)";
    child_options options;
    if (r.on_standard_input) options.stdin_path = at(r.fifo);
    const child_result result = run_in_work(
        {"--dry-run", "--files-from", r.on_standard_input ? "-" : "..\\" + r.fifo}, options);
    EXPECT_EQ(outcome_of(result),
              (outcome{0,
                       "would fix: notes.md\r\nwould fix: sub\\b.txt\r\nTotal: 2 fichier(s) "
                       "\xC3\xA0 convertir.\r\n",
                       ""}));
  }
}

// What `cmd /u /c dir /b > list.txt` writes: UTF-16 without a byte order
// mark, which holds a NUL in its first name.
TEST_F(TocrlfNamed, AUtf16ListWithoutItsMarkEndsTheRunBeforeAnyName) {
  std::string unmarked = utf16le_with_mark("notes.md\r\na.txt\r\n");
  unmarked.erase(0, 2);
  write_file(at("names.lst"), unmarked);
  const child_result result = run_in_work({"--files-from", "..\\names.lst"});
  EXPECT_EQ(outcome_of(result),
            (outcome{1, "",
                     "tocrlf: lecture impossible de la liste ..\\names.lst : elle contient un "
                     "octet NUL (donnez --null, ou une liste UTF-16 avec sa marque d'ordre des "
                     "octets)\r\n"}));
  EXPECT_EQ(read_file(at("work\\notes.md")), "n\n");
}

TEST_F(TocrlfNamed, ANamedLinkIsFollowedOnlyInsideTheWorkingDirectory) {
  if (!test_support::make_file_symlink(at("work\\out.txt"), at("other\\o.txt")) ||
      !test_support::make_file_symlink(at("work\\in.txt"), at("work\\sub\\b.txt")) ||
      !test_support::make_file_symlink(at("other\\beside.txt"), at("other\\o.txt")) ||
      !test_support::make_directory_symlink(at("work\\docs_link"), at("work\\docs")))
    GTEST_SKIP() << "the system made no symbolic link";
  // A link out, one outside that leads beside itself, and one to a
  // directory are passed over; only the link inside is converted, by the
  // name it was given.
  const child_result r = run_in_work(
      {"--backup", "--files", "out.txt", "..\\other\\beside.txt", "docs_link", "in.txt"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "fixed: in.txt\r\nTotal: 1 fichier(s) converti(s).\r\n");
  EXPECT_EQ(read_file(at("work\\sub\\b.txt")), "b\r\n");
  EXPECT_EQ(read_file(at("other\\o.txt")), "o\n");
  EXPECT_EQ(read_file(at("work\\docs\\c.txt")), "c\n");
  EXPECT_FALSE(exists(at("work\\out.txt.bak")));
  EXPECT_FALSE(exists(at("other\\beside.txt.bak")));
}

// Only text is rewritten: a file that looks binary is noted and left
// alone, and so, silently, is one its work tree declares binary or LF,
// whatever case the names are written in where the repository ignores
// case, as git on Windows sets it.
TEST_F(Tocrlf, BinaryFilesAndWhatTheWorkTreeDeclaresAreLeftAlone) {
  using std::literals::operator""s;
  make_directories(m_dir.path(), "repo\\.git");
  put("repo\\.git\\config", "[core]\r\n\tignorecase = true\r\n");
  put("repo\\.gitattributes", "*.SH eol=lf\r\n*.dat binary\r\n");
  put("repo\\sub\\please.sh", "echo\n");
  put("repo\\sub\\data.dat", "d\n");
  put("repo\\sub\\tool.txt", "MZ\0\n"s);
  put("repo\\sub\\unmarked.txt", "a\0\r\0\n\0"s);
  put("repo\\sub\\notes.txt", "n\n");
  for (const char* jobs : {"1", "2"}) {
    SCOPED_TRACE(jobs);
    const child_result dry = run({"--dry-run", "--jobs", jobs, "--ext=.sh,.dat,.txt", "repo\\sub"});
    EXPECT_EQ(dry.exit_status, 0);
    EXPECT_EQ(dry.out,
              "would fix: repo\\sub\\notes.txt\r\nTotal: 1 fichier(s) \xC3\xA0 convertir.\r\n");
    std::vector<std::string> notes = lines_of(dry.err);
    std::sort(notes.begin(), notes.end());
    EXPECT_EQ(notes, (std::vector<std::string>{
                         "tocrlf: fichier binaire ignor\xC3\xA9 : repo\\sub\\tool.txt",
                         "tocrlf: fichier binaire ignor\xC3\xA9 : repo\\sub\\unmarked.txt"}));
  }
  const child_result named =
      run({"--files", "repo\\sub\\please.sh", "repo/sub/tool.txt", "repo\\sub\\notes.txt"});
  EXPECT_EQ(named.exit_status, 0);
  EXPECT_EQ(named.out, "fixed: repo\\sub\\notes.txt\r\nTotal: 1 fichier(s) converti(s).\r\n");
  EXPECT_EQ(named.err, "tocrlf: fichier binaire ignor\xC3\xA9 : repo\\sub\\tool.txt\r\n");
  EXPECT_EQ(read_file(at("repo\\sub\\please.sh")), "echo\n");
  EXPECT_EQ(read_file(at("repo\\sub\\tool.txt")), "MZ\0\n"s);
  EXPECT_EQ(read_file(at("repo\\sub\\notes.txt")), "n\r\n");
  const child_result forced =
      run({"--text", "--ignore-gitattributes", "--ext=.sh,.dat,.txt", "repo\\sub"});
  EXPECT_EQ(forced.exit_status, 0);
  EXPECT_EQ(forced.err, "");
  EXPECT_EQ(lines_of(forced.out).back(), "Total: 4 fichier(s) converti(s).");
  EXPECT_EQ(read_file(at("repo\\sub\\tool.txt")), "MZ\0\r\n"s);
}

}  // namespace
}  // namespace e2e
