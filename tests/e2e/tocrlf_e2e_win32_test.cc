// The built tocrlf.exe run as a child process on real trees, and its version
// resource read back.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winver.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "platform/win32_error.h"
#include "platform/win32_handle.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "text/utf16.h"

namespace {

using test_support::child_options;
using test_support::child_result;
using test_support::file_information;
using test_support::long_path;
using test_support::make_directories;
using test_support::read_file;
using test_support::run_tocrlf;
using test_support::temp_dir;
using test_support::write_file;

const std::string k_synopsis =
    "usage : tocrlf [-h] [--ext EXT] [--exclude EXCLUDE] [--dry-run] [--backup] [--jobs N] "
    "[--check] [--text] [--ignore-gitattributes] [--version] [root]\r\n"
    "   ou : tocrlf [options] --files PATH [PATH ...]\r\n"
    "   ou : tocrlf [options] --files-from LIST [--null] [PATH ...]\r\n";

// The lines of `out`, each of which must end with CR LF.
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  for (std::size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    EXPECT_TRUE(nl > pos && out[nl - 1] == '\r')
        << "line without CR LF: " << out.substr(pos, nl - pos);
    lines.push_back(out.substr(pos, nl > pos ? nl - pos - 1 : 0));
  }
  EXPECT_TRUE(out.empty() || out.back() == '\n') << "unfinished line: " << out;
  return lines;
}

bool exists(const std::string& path) {
  return ::GetFileAttributesW(long_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

unsigned long long write_time(const std::string& path) {
  return test_support::as_ticks(file_information(path).ftLastWriteTime);
}

class Tocrlf : public testing::Test {
 protected:
  child_result run(const std::vector<std::string>& args, child_options options = {}) {
    if (options.working_directory.empty()) options.working_directory = m_dir.path();
    return run_tocrlf(args, options);
  }
  std::string at(const std::string& relative) const { return m_dir.path() + "\\" + relative; }
  void put(const std::string& relative, const std::string& content) {
    const std::size_t slash = relative.find_last_of("/\\");
    if (slash != std::string::npos) make_directories(m_dir.path(), relative.substr(0, slash));
    write_file(at(relative), content);
  }

  temp_dir m_dir;
};

TEST_F(Tocrlf, HelpAndUsageErrorsNameTheProgramWithoutItsSuffix) {
  const child_result help = run({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_TRUE(help.out.starts_with(k_synopsis + "\r\nConvertir LF/CR en CRLF\r\n")) << help.out;
  EXPECT_NE(help.out.find("  --backup           Sauvegarde .bak avant écriture\r\n"),
            std::string::npos);
  lines_of(help.out);
  EXPECT_EQ(help.err, "");
  // The help request of Windows console programs, wherever it stands before `--`.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"/?"}, {"/?", "docs"}, {"docs", "/?"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const child_result r = run(args);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, help.out);
    EXPECT_EQ(r.err, "");
  }
  // After `--` it is a root, and no folder can have that name.
  const child_result root = run({"--", "/?"});
  EXPECT_EQ(root.exit_status, 1);
  EXPECT_EQ(root.out, "");
  EXPECT_EQ(root.err, "tocrlf: examen impossible de \\? : " +
                          platform::win32_error(ERROR_INVALID_NAME).message() + "\r\n");

  put("a.txt", "a\n");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"one", "two"},
                                               {"--ex", "x"},
                                               {"--nope"},
                                               {"--check=x"},
                                               {"--version=1"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const child_result r = run(args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(k_synopsis + "tocrlf: erreur : ")) << r.err;
    EXPECT_EQ(lines_of(r.err).size(), 4u);  // the synopsis, then the problem
  }
  EXPECT_EQ(read_file(at("a.txt")), "a\n");
}

TEST_F(Tocrlf, VersionGoesToStandardOutputWhateverFollows) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"},
                                               {"--v", "--bogus"},
                                               {"--dry-run", "--version", "a", "b"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const child_result r = run(args);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "tocrlf " TOCRLF_VERSION "\r\n");
    EXPECT_EQ(r.err, "");
  }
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

TEST_F(Tocrlf, CheckFailsTheJobOnlyWhenFilesNeedConverting) {
  put("clean.txt", "a\r\n");
  put("sub/a.cmd", "@echo off\n:label\ngoto label\n");
  struct row {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const std::string dirty = "would fix: sub\\a.cmd\r\nTotal: 1 fichier(s) à convertir.\r\n";
  const row rows[] = {
      {{"--check", "--ext=.cmd"}, 3, dirty},
      {{"--c", "--backup", "--ext=.cmd"}, 3, dirty},
      {{"--dry-run", "--check", "--ext=.cmd"}, 3, dirty},
      {{"--dry-run", "--ext=.cmd"}, 0, dirty},
      {{"--check"}, 0, "Total: 0 fichier(s) à convertir.\r\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.args));
    const child_result result = run(r.args);
    EXPECT_EQ(result.exit_status, r.status);
    EXPECT_EQ(result.out, r.out);
    EXPECT_EQ(result.err, "");
  }
  EXPECT_EQ(read_file(at("sub/a.cmd")), "@echo off\n:label\ngoto label\n");
  EXPECT_FALSE(exists(at("sub/a.cmd.bak")));

  // Could not read is not "not clean": a file held open without sharing.
  const HANDLE held = ::CreateFileW(long_path(at("sub/a.cmd")).c_str(), GENERIC_READ, 0, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const child_result failed = run({"--check", "--ext=.cmd"});
  ::CloseHandle(held);
  EXPECT_EQ(failed.exit_status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "tocrlf: lecture impossible de sub\\a.cmd : " +
                            platform::win32_error(ERROR_SHARING_VIOLATION).message() + "\r\n");
}

TEST_F(Tocrlf, ConvertsATreeInPlace) {
  put("lf.txt", "one\ntwo\n");
  put("mixed.TXT", "a\r\nb\rc\nd");
  put("clean.txt", "a\r\nb\r\n");
  put("empty.txt", "");
  put("other.csv", "x\n");
  put("sub/deep/cr.txt", "x\ry\r");
  for (const char* excluded : {".git", ".venv", "__pycache__"})
    put(std::string(excluded) + "/in.txt", "no\n");
  ASSERT_TRUE(::CreateHardLinkW(long_path(at("hard.link")).c_str(), long_path(at("lf.txt")).c_str(),
                                nullptr));
  const BY_HANDLE_FILE_INFORMATION lf_before = file_information(at("lf.txt"));
  constexpr unsigned long long k_old_time = 126000000000000000ULL;
  test_support::set_file_times(at("clean.txt"), k_old_time);

  const child_result r = run({});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines = lines_of(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Total: 3 fichier(s) converti(s).");
  lines.pop_back();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"fixed: lf.txt", "fixed: mixed.TXT",
                                             "fixed: sub\\deep\\cr.txt"}));

  EXPECT_EQ(read_file(at("lf.txt")), "one\r\ntwo\r\n");
  EXPECT_EQ(read_file(at("hard.link")), "one\r\ntwo\r\n");
  EXPECT_EQ(read_file(at("mixed.TXT")), "a\r\nb\r\nc\r\nd");
  EXPECT_EQ(read_file(at("sub/deep/cr.txt")), "x\r\ny\r\n");
  EXPECT_EQ(read_file(at("empty.txt")), "");
  EXPECT_EQ(read_file(at("other.csv")), "x\n");
  for (const char* excluded : {".git", ".venv", "__pycache__"})
    EXPECT_EQ(read_file(at(std::string(excluded) + "/in.txt")), "no\n") << excluded;
  const BY_HANDLE_FILE_INFORMATION lf_after = file_information(at("lf.txt"));
  EXPECT_EQ(lf_after.nFileIndexLow, lf_before.nFileIndexLow);
  EXPECT_EQ(lf_after.nFileIndexHigh, lf_before.nFileIndexHigh);
  EXPECT_EQ(write_time(at("clean.txt")), k_old_time) << "a clean file was rewritten";
}

// A file with several names is converted once, by the first the walk
// meets, and the dry run lists and counts it so, at one job and several.
TEST_F(Tocrlf, DryRunListsAFileWithHardLinksOnce) {
  for (const std::string jobs : {"1", "4"}) {
    SCOPED_TRACE(jobs);
    const std::string root = "jobs" + jobs;
    put(root + "\\a.txt", "a\n");
    put(root + "\\b.txt", "b\n");
    put(root + "\\sub\\c.txt", "c\r\n");
    for (const char* name : {"a", "b", "c"}) {
      const std::string link = root + "\\sub\\" + name + "_too.txt";
      const std::string target = root + (name[0] == 'c' ? "\\sub\\" : "\\") + name + ".txt";
      ASSERT_TRUE(
          ::CreateHardLinkW(long_path(at(link)).c_str(), long_path(at(target)).c_str(), nullptr));
    }
    const child_result dry = run({"--dry-run", "--jobs=" + jobs, root});
    const child_result check = run({"--check", "--jobs=" + jobs, root});
    const child_result real = run({"--jobs=" + jobs, root});
    EXPECT_EQ(real.exit_status, 0) << real.err;
    std::string as_dry_run = real.out;
    for (std::size_t at = as_dry_run.find("fixed: "); at != std::string::npos;
         at = as_dry_run.find("fixed: ", at + 11))
      as_dry_run.replace(at, 7, "would fix: ");
    as_dry_run.replace(as_dry_run.find("converti(s)."), 12, "\xC3\xA0 convertir.");
    EXPECT_EQ(dry.out, as_dry_run);
    EXPECT_TRUE(dry.out.ends_with("Total: 2 fichier(s) \xC3\xA0 convertir.\r\n")) << dry.out;
    EXPECT_EQ(check.out, dry.out);
    EXPECT_EQ(check.exit_status, 3);
    EXPECT_EQ(read_file(at(root + "\\sub\\b_too.txt")), "b\r\n");
  }
}

TEST_F(Tocrlf, DryRunCountsWhatARealRunConvertsInUtf8) {
  put("a.txt", "a\n");
  put("b/c.txt", "c\r");
  put("b/clean.txt", "\r\n");
  const std::string dry_out =
      "would fix: a.txt\r\nwould fix: b\\c.txt\r\nTotal: 2 fichier(s) \xC3\xA0 convertir.\r\n";
  const child_result dry = run({"--dry-run", "--backup"});
  EXPECT_EQ(dry.exit_status, 0);
  EXPECT_EQ(dry.out, dry_out);
  EXPECT_EQ(read_file(at("a.txt")), "a\n");
  EXPECT_FALSE(exists(at("a.txt.bak")));

  // A file receives the same bytes as a pipe.
  temp_dir elsewhere;
  child_options to_file;
  to_file.stdout_path = elsewhere / "out.log";
  EXPECT_EQ(run({"--dry-run"}, to_file).exit_status, 0);
  EXPECT_EQ(read_file(to_file.stdout_path), dry_out);

  const child_result real = run({});
  EXPECT_EQ(real.out, "fixed: a.txt\r\nfixed: b\\c.txt\r\nTotal: 2 fichier(s) converti(s).\r\n");
  EXPECT_EQ(run({}).out, "Total: 0 fichier(s) converti(s).\r\n");
}

TEST_F(Tocrlf, EntryPathsFollowTheRootAsTyped) {
  put("docs/sub/notes.txt", "a\n");
  put("sp ace/notes.txt", "a\n");
  struct row {
    std::string root;
    std::string path;
  };
  const row rows[] = {
      {"docs/", "docs\\sub\\notes.txt"},
      {"docs\\", "docs\\sub\\notes.txt"},
      {".\\docs//sub\\", "docs\\sub\\notes.txt"},
      {m_dir.path() + "\\docs", m_dir.path() + "\\docs\\sub\\notes.txt"},
      {m_dir.path() + "/docs/", m_dir.path() + "\\docs\\sub\\notes.txt"},
      // A blank, and a backslash before the closing quote of the argument.
      {"sp ace\\", "sp ace\\notes.txt"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.root);
    const child_result result = run({"--dry-run", r.root});
    EXPECT_EQ(result.out,
              "would fix: " + r.path + "\r\nTotal: 1 fichier(s) \xC3\xA0 convertir.\r\n");
    EXPECT_EQ(result.err, "");
  }
  child_options in_docs;
  in_docs.working_directory = at("docs");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--dry-run"}, {"--dry-run", "."}}) {
    EXPECT_EQ(run(args, in_docs).out,
              "would fix: sub\\notes.txt\r\nTotal: 1 fichier(s) \xC3\xA0 convertir.\r\n");
  }
}

TEST_F(Tocrlf, RootThatIsNoDirectoryGivesAnEmptyRunExceptUnderCheck) {
  put("file.txt", "a\n");
  for (const char* root : {"missing", "file.txt", "missing\\deeper"}) {
    SCOPED_TRACE(root);
    const child_result real = run({root});
    EXPECT_EQ(real.exit_status, 0);
    EXPECT_EQ(real.out, "Total: 0 fichier(s) converti(s).\r\n");
    EXPECT_EQ(real.err, "");
    const child_result dry = run({"--dry-run", root});
    EXPECT_EQ(dry.exit_status, 0);
    EXPECT_EQ(dry.out, "Total: 0 fichier(s) \xC3\xA0 convertir.\r\n");
    EXPECT_EQ(dry.err, "");
  }
  // A misspelt root must not pass a CI job, nor a device name, which opens
  // the device: the reason is then the system's, or that it is no folder.
  struct row {
    std::string root;
    std::string reason;  // empty where the system says
  };
  const row rows[] = {
      {"missing", platform::win32_error(ERROR_FILE_NOT_FOUND).message()},
      {"missing/deeper", platform::win32_error(ERROR_PATH_NOT_FOUND).message()},
      {"file.txt", "ce n'est pas un r\xC3\xA9pertoire"},
      {"sub\\CON", ""},
      {"NUL", ""},
      {"COM1", ""},
  };
  make_directories(m_dir.path(), "sub");
  for (const row& r : rows) {
    SCOPED_TRACE(r.root);
    const child_result check = run({"--check", r.root});
    EXPECT_EQ(check.exit_status, 1);
    EXPECT_EQ(check.out, "");
    std::string shown = r.root;
    std::replace(shown.begin(), shown.end(), '/', '\\');
    const std::string report = "tocrlf: examen impossible de " + shown + " : ";
    if (r.reason.empty()) {
      EXPECT_TRUE(check.err.starts_with(report)) << check.err;
      EXPECT_EQ(std::count(check.err.begin(), check.err.end(), '\n'), 1) << check.err;
    } else {
      EXPECT_EQ(check.err, report + r.reason + "\r\n");
    }
  }
  EXPECT_EQ(read_file(at("file.txt")), "a\n");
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

TEST_F(Tocrlf, BackupKeepsTheOriginalBytesAndTime) {
  put("notes.txt", "one\ntwo");
  put("notes.txt.bak", "an older backup");
  constexpr unsigned long long k_time = 129000000001234567ULL;
  test_support::set_file_times(at("notes.txt"), k_time);

  const child_result r = run({"--backup"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "fixed: notes.txt\r\nTotal: 1 fichier(s) converti(s).\r\n");
  EXPECT_EQ(write_time(at("notes.txt.bak")), k_time);
  EXPECT_EQ(read_file(at("notes.txt")), "one\r\ntwo");
  EXPECT_EQ(read_file(at("notes.txt.bak")), "one\ntwo");

  // Nothing left to convert, so no new backup either.
  write_file(at("notes.txt.bak"), "kept");
  EXPECT_EQ(run({"--backup"}).out, "Total: 0 fichier(s) converti(s).\r\n");
  EXPECT_EQ(read_file(at("notes.txt.bak")), "kept");
}

TEST_F(Tocrlf, Utf16FilesAreConvertedInTheirOwnCodeUnits) {
  using std::literals::operator""s;
  // As Notepad saves "Unicode", and as Windows PowerShell 5 writes with `>`.
  const std::string notepad =
      "\xFF\xFE"
      "a\0\r\0\n\0b\0\r\0\n\0"s;
  const std::string powershell =
      "\xFF\xFE"
      "o\0n\0e\0\n\0t\0w\0o\0\n\0"s;
  put("notepad.txt", notepad);
  put("powershell.txt", powershell);
  constexpr unsigned long long k_time = 129000000001234567ULL;
  test_support::set_file_times(at("notepad.txt"), k_time);
  test_support::set_file_times(at("powershell.txt"), k_time);

  EXPECT_EQ(run({"--dry-run"}).out,
            "would fix: powershell.txt\r\nTotal: 1 fichier(s) \xC3\xA0 convertir.\r\n");
  const child_result r = run({"--backup"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "fixed: powershell.txt\r\nTotal: 1 fichier(s) converti(s).\r\n");

  EXPECT_EQ(read_file(at("notepad.txt")), notepad);
  EXPECT_EQ(write_time(at("notepad.txt")), k_time);
  EXPECT_FALSE(exists(at("notepad.txt.bak")));
  EXPECT_EQ(read_file(at("powershell.txt")),
            "\xFF\xFE"
            "o\0n\0e\0\r\0\n\0t\0w\0o\0\r\0\n\0"s);
  EXPECT_EQ(read_file(at("powershell.txt.bak")), powershell);
  EXPECT_EQ(write_time(at("powershell.txt.bak")), k_time);
}

TEST_F(Tocrlf, ReadOnlyCandidateFailsTheRunAfterItsBackup) {
  if (!test_support::read_only_is_enforced())
    GTEST_SKIP() << "the read-only attribute stops no write here (Wine run as root)";
  put("ro.txt", "a\n");
  ASSERT_TRUE(::SetFileAttributesW(long_path(at("ro.txt")).c_str(), FILE_ATTRIBUTE_READONLY));
  const std::string report = "tocrlf: écriture impossible de ro.txt : " +
                             platform::win32_error(ERROR_ACCESS_DENIED).message() + "\r\n";
  for (const bool backup : {false, true}) {
    SCOPED_TRACE(backup ? "--backup" : "no backup");
    const child_result r =
        run(backup ? std::vector<std::string>{"--backup"} : std::vector<std::string>{});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, report);
    EXPECT_EQ(read_file(at("ro.txt")), "a\n");
    EXPECT_EQ(exists(at("ro.txt.bak")), backup);
  }
  EXPECT_EQ(read_file(at("ro.txt.bak")), "a\n");
  EXPECT_TRUE(::GetFileAttributesW(long_path(at("ro.txt.bak")).c_str()) & FILE_ATTRIBUTE_READONLY);
}

TEST_F(Tocrlf, FileHeldOpenForWritingFailsTheRunUntouched) {
  put("held.txt", "one\ntwo\n");
  // Held open for writing, as by a program that logs to it. Sharing modes
  // are checked per handle, so this process counts as another program.
  const platform::unique_handle writer(
      ::CreateFileW(long_path(at("held.txt")).c_str(), GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(writer.is_open()) << platform::last_win32_error().message();
  {
    // Only a system that keeps writers out of a rewrite can show the report.
    const platform::unique_handle excluding(
        ::CreateFileW(long_path(at("held.txt")).c_str(), GENERIC_READ | GENERIC_WRITE,
                      FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (excluding.is_open())
      GTEST_SKIP() << "sharing modes are not enforced here: a handle that shares reads only "
                      "opened while a writer held the file";
  }
  // The writer lets others read: a dry run lists it.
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
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "fixed: a.txt\r\n");
    EXPECT_EQ(r.err,
              "tocrlf: écriture impossible de held.txt : le fichier est ouvert en écriture par un "
              "autre programme\r\n");
    EXPECT_EQ(read_file(at("held.txt")), "one\ntwo\n");
    EXPECT_FALSE(exists(at("held.txt.bak")));
    EXPECT_EQ(read_file(at("a.txt")), "a\r\n");
    EXPECT_EQ(exists(at("a.txt.bak")), backup);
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

TEST_F(Tocrlf, DirectoryThatCannotBeListedIsSkippedSilently) {
  put("locked/hidden.txt", "a\n");
  put("open/seen.txt", "a\n");
  if (!test_support::set_listing_allowed(at("locked"), false))
    GTEST_SKIP() << "no directory can be made unlistable here (only Wine run unprivileged can)";
  const child_result r = run({"--dry-run"});
  ASSERT_TRUE(test_support::set_listing_allowed(at("locked"), true));
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "would fix: open\\seen.txt\r\nTotal: 1 fichier(s) \xC3\xA0 convertir.\r\n");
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

TEST_F(Tocrlf, FileLinksThatLeadOutOfTheRootArePassedOver) {
  put("outside.txt", "out\n");
  put("tree\\in.txt", "in\n");
  put("tree\\sub\\inner.txt", "inner\n");
  if (!test_support::make_file_symlink(at("tree\\out.txt"), at("outside.txt")) ||
      !test_support::make_file_symlink(at("tree\\in_link.txt"), at("tree\\sub\\inner.txt")))
    GTEST_SKIP() << "the system made no file symbolic link";

  // The link inside is taken before the file it leads to, which is then
  // clean: listed once, by the name the real run converts it by.
  const child_result dry = run({"--dry-run", "tree"});
  EXPECT_EQ(dry.exit_status, 0);
  EXPECT_EQ(dry.err, "");
  std::vector<std::string> lines = lines_of(dry.out);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines,
            (std::vector<std::string>{"Total: 2 fichier(s) \xC3\xA0 convertir.",
                                      "would fix: tree\\in.txt", "would fix: tree\\in_link.txt"}));

  const child_result real = run({"--backup", "tree"});
  EXPECT_EQ(real.exit_status, 0);
  EXPECT_EQ(real.err, "");
  lines = lines_of(real.out);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"Total: 2 fichier(s) converti(s).",
                                             "fixed: tree\\in.txt", "fixed: tree\\in_link.txt"}));
  EXPECT_EQ(read_file(at("tree\\sub\\inner.txt")), "inner\r\n");
  EXPECT_EQ(read_file(at("outside.txt")), "out\n");
  EXPECT_FALSE(exists(at("tree\\out.txt.bak")));
  EXPECT_TRUE(exists(at("tree\\in_link.txt.bak")));
}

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

TEST_F(Tocrlf, ClosedStandardOutputIsReported) {
  // Enough output to fill a pipe's buffer, so the run is still writing
  // when the reader goes.
  const std::string long_name(200, 'n');
  auto name = [&](int i) { return long_name + std::to_string(i) + ".txt"; };
  const int k_files = 400;
  for (int i = 0; i < k_files; ++i) put(name(i), "a\n");
  child_options closing;
  closing.stdout_lines_before_close = 1;
  const child_result r = run({}, closing);
  EXPECT_EQ(r.exit_status, 1);
  const std::string prefix = "tocrlf: écriture impossible sur la sortie standard : ";
  const std::vector<std::string> reports = {
      prefix + platform::win32_error(ERROR_NO_DATA).message() + "\r\n",
      prefix + platform::win32_error(ERROR_BROKEN_PIPE).message() + "\r\n"};
  EXPECT_TRUE(r.err == reports[0] || r.err == reports[1]) << r.err;
  int converted = 0;
  for (int i = 0; i < k_files; ++i) {
    const std::string content = read_file(at(name(i)));
    EXPECT_TRUE(content == "a\n" || content == "a\r\n") << "half-written: " << content;
    converted += content == "a\r\n";
  }
  EXPECT_LT(converted, k_files) << "the run went on after its output failed";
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

const std::string k_one_to_convert = "Total: 1 fichier(s) \xC3\xA0 convertir.\r\n";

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
  EXPECT_EQ(read_file(at("work\\notes.md")), "n\r\n");
  EXPECT_EQ(read_file(at("work\\sub\\b.txt")), "b\r\n");
  EXPECT_EQ(read_file(at("work\\docs\\c.txt")), "c\r\n");
  EXPECT_EQ(read_file(at("other\\o.txt")), "o\r\n");
  EXPECT_EQ(read_file(at("other\\o.txt.bak")), "o\n");
  EXPECT_EQ(read_file(at("work\\docs\\d.csv")), "d\n");
  EXPECT_EQ(read_file(at("work\\a.txt")), "a\n");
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
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out,
              "would fix: \xC3\xA9t\xC3\xA9.txt\r\nwould fix: sp ace.txt\r\n"
              "would fix: sub\\b.txt\r\nTotal: 3 fichier(s) \xC3\xA0 convertir.\r\n");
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
    EXPECT_EQ(result.exit_status, 130);
    EXPECT_EQ(result.out, "fixed: notes.md\r\n");
    EXPECT_EQ(result.err,
              "tocrlf: ex\xC3\xA9"
              "cution interrompue par le signal 2\r\n");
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
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out,
              "would fix: notes.md\r\nwould fix: sub\\b.txt\r\nTotal: 2 fichier(s) \xC3\xA0 "
              "convertir.\r\n");
  }
}

// What `cmd /u /c dir /b > list.txt` writes: UTF-16 without a byte order
// mark, which holds a NUL in its first name.
TEST_F(TocrlfNamed, AUtf16ListWithoutItsMarkEndsTheRunBeforeAnyName) {
  std::string unmarked = utf16le_with_mark("notes.md\r\na.txt\r\n");
  unmarked.erase(0, 2);
  write_file(at("names.lst"), unmarked);
  const child_result result = run_in_work({"--files-from", "..\\names.lst"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "tocrlf: lecture impossible de la liste ..\\names.lst : elle contient un octet NUL "
            "(donnez --null, ou une liste UTF-16 avec sa marque d'ordre des octets)\r\n");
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
