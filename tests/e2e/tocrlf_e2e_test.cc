// SPDX-License-Identifier: MIT
// The built program run as a child process on real trees: the cases of
// both systems, each written once, its expected output turned into this
// system's form. What only one system has is in tocrlf_e2e_posix_test.cc
// and tocrlf_e2e_win32_test.cc.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/tocrlf_e2e.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace e2e {
namespace {

using std::literals::operator""s;

// The program names itself without a suffix on every system.
const std::string k_synopsis =
    "usage : tocrlf [-h] [--ext EXT] [--exclude EXCLUDE] [--dry-run] [--backup] [--jobs N] "
    "[--check] [--text] [--ignore-gitattributes] [--version] [root]\n"
    "   ou : tocrlf [options] --files PATH [PATH ...]\n"
    "   ou : tocrlf [options] --files-from LIST [--null] [PATH ...]\n";

// These totals are kept with a plain "\n" and go through native() wherever they are compared, so
// the same constant serves both systems.
const std::string k_none_converted = "Total: 0 fichier(s) converti(s).\n";
const std::string k_none_to_convert = "Total: 0 fichier(s) à convertir.\n";
const std::string k_one_to_convert = "Total: 1 fichier(s) à convertir.\n";

TEST_F(Tocrlf, HelpGoesToStandardOutput) {
  const child_result r = run({"--help"});
  EXPECT_EQ(r.exit_status, 0);
  // Only the opening of the help and one option line further down are pinned; the rest of the
  // option list can change without touching this test.
  EXPECT_TRUE(r.out.starts_with(native_lines(k_synopsis + "\nConvertir LF/CR en CRLF\n"))) << r.out;
  EXPECT_NE(r.out.find(native_lines("  --backup           Sauvegarde .bak avant écriture\n")),
            std::string::npos);
  EXPECT_FALSE(lines_of(r.out).empty());  // each line ended as this system ends them
  EXPECT_EQ(r.err, "");
}

TEST_F(Tocrlf, UsageErrorTouchesNoFile) {
  // A file with a bare LF is a candidate for any run that gets as far as the tree, so finding it
  // unchanged at the end shows that a refused command line stops before any conversion.
  put("a.txt", "a\n");
  // The first element spells out its type so that the braced list can be deduced; the others then
  // convert to it. "--ex" could begin both --ext and --exclude, unlike the abbreviations "--c" and
  // "--v" accepted elsewhere, and the "=" cases give a value to a flag that takes none.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"one", "two"},
                                               {"--ex", "x"},
                                               {"--dry-run=1"},
                                               {"--nope"},
                                               {"--check=x"},
                                               {"--version=1"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const child_result r = run(args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(native_lines(k_synopsis) + "tocrlf: erreur : ")) << r.err;
    // k_synopsis accounts for three lines, so a count of 4 leaves exactly one for the error
    // message.
    EXPECT_EQ(lines_of(r.err).size(), 4u);  // the synopsis, then the problem
  }
  EXPECT_EQ(read_file(at("a.txt")), "a\n");
}

TEST_F(Tocrlf, VersionGoesToStandardOutputWhateverFollows) {
  put("a.txt", "a\n");
  // Each row but the first holds something that would otherwise be a usage error: an unknown
  // option after the abbreviated "--v", or two roots. Asking for the version wins over both, and
  // over an earlier --dry-run.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"},
                                               {"--v", "--bogus"},
                                               {"--dry-run", "--version", "a", "b"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const child_result r = run(args);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, native("tocrlf " TOCRLF_VERSION "\n"));
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(read_file(at("a.txt")), "a\n");
}

TEST_F(Tocrlf, CheckFailsTheJobOnlyWhenFilesNeedConverting) {
  // The clean file matches the default extension and the dirty one does not, so the choice of
  // --ext alone decides whether a row finds work: with .cmd there is one file to convert, without
  // it none.
  put("clean.txt", "a\r\n");
  put("sub/a.cmd", "@echo off\n:label\ngoto label\n");
  struct row {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  // Shared by four rows because --check and --dry-run print the same text; they differ in the exit
  // status, 3 against 0.
  const std::string dirty = "would fix: sub/a.cmd\nTotal: 1 fichier(s) à convertir.\n";
  const row rows[] = {
      {{"--check", "--ext=.cmd"}, 3, dirty},
      {{"--c", "--backup", "--ext=.cmd"}, 3, dirty},
      {{"--dry-run", "--check", "--ext=.cmd"}, 3, dirty},
      {{"--dry-run", "--ext=.cmd"}, 0, dirty},
      {{"--check"}, 0, k_none_to_convert},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.args));
    const child_result result = run(r.args);
    EXPECT_EQ(result.exit_status, r.status);
    EXPECT_EQ(result.out, native(r.out));
    EXPECT_EQ(result.err, "");
  }
  // The rows all reuse this one file, so none of them may convert it. The row with --backup must
  // leave no .bak either, as --check writes nothing.
  EXPECT_EQ(read_file(at("sub/a.cmd")), "@echo off\n:label\ngoto label\n");
  EXPECT_FALSE(exists(at("sub/a.cmd.bak")));

  // Could not read is not "not clean".
  const unreadable_file unreadable(at("sub/a.cmd"));
  ASSERT_TRUE(unreadable.is_made());
  const child_result failed = run({"--check", "--ext=.cmd"});
  // Status 1 keeps a read failure apart from the 3 that means files need converting, and no total
  // is printed that could pass for a result.
  EXPECT_EQ(failed.exit_status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, report("lecture impossible de sub/a.cmd", unreadable_file::reason()));
}

TEST_F(Tocrlf, ConvertsATreeInPlace) {
  // Between them the files cover each line ending: LF alone, a mix with CRLF, CR alone, nothing to
  // do, and no content at all. "mixed.TXT" also needs the extension to match whatever its case,
  // and "other.csv" falls outside the default extensions.
  put("lf.txt", "one\ntwo\n");
  put("mixed.TXT", "a\r\nb\rc\nd");
  put("clean.txt", "a\r\nb\r\n");
  put("empty.txt", "");
  put("other.csv", "x\n");
  put("sub/deep/cr.txt", "x\ry\r");
  // Each of these ends in .txt and holds a bare LF, so the name of its directory is the only thing
  // that keeps it from being converted.
  const std::vector<std::string> excluded = {".git/objects/pack.txt", ".git/in.txt", ".venv/in.txt",
                                             "__pycache__/in.txt"};
  for (const std::string& name : excluded) put(name, "no\n");
  // "hard.link" has no matching extension and is never a candidate itself. Its content can change
  // only if lf.txt is written in place; a new file renamed over lf.txt would leave this name with
  // the old bytes.
  ASSERT_TRUE(make_hard_link(at("hard.link"), at("lf.txt")));
  const file_identity lf_before = identity_of(at("lf.txt"));
  // Set after the file is written, since writing moves the time. A program that rewrote the clean
  // file with identical bytes would still be caught by the comparison at the end.
  set_write_time(at("clean.txt"), k_old_time);

  const child_result r = run({});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Total: 3 fichier(s) converti(s).");
  // The lines are sorted first, so the order of the walk is not part of this test. The extra
  // parentheses are needed because the preprocessor would split the macro's arguments at the
  // commas inside the braces.
  EXPECT_EQ(sorted_file_lines(r.out), (std::vector<std::string>{"fixed: lf.txt", "fixed: mixed.TXT",
                                                                native("fixed: sub/deep/cr.txt")}));

  // In mixed.TXT the existing CRLF is kept as it is, the CR and the LF alone each become one CRLF,
  // and the last line, which has no ending, is given none.
  const std::pair<std::string, std::string> contents[] = {
      {"lf.txt", "one\r\ntwo\r\n"},
      {"hard.link", "one\r\ntwo\r\n"},
      {"mixed.TXT", "a\r\nb\r\nc\r\nd"},
      {"sub/deep/cr.txt", "x\r\ny\r\n"},
      {"empty.txt", ""},
      {"other.csv", "x\n"},
  };
  for (const auto& [name, content] : contents) EXPECT_EQ(read_file(at(name)), content) << name;
  for (const std::string& name : excluded) EXPECT_EQ(read_file(at(name)), "no\n") << name;
  EXPECT_EQ(identity_of(at("lf.txt")), lf_before);
  EXPECT_EQ(write_time(at("clean.txt")), k_old_time) << "a clean file was rewritten";
}

// The output is UTF-8, and a file receives the same bytes as a pipe.
TEST_F(Tocrlf, DryRunCountsWhatARealRunConverts) {
  put("a.txt", "a\n");
  put("b/c.txt", "c\r");
  put("b/clean.txt", "\r\n");
  const std::string dry_out =
      native("would fix: a.txt\nwould fix: b/c.txt\nTotal: 2 fichier(s) à convertir.\n");
  // --backup is given as well to show that --dry-run overrides it: no .bak may appear.
  const child_result dry = run({"--dry-run", "--backup"});
  EXPECT_EQ(dry.exit_status, 0);
  EXPECT_EQ(dry.out, dry_out);
  EXPECT_EQ(read_file(at("a.txt")), "a\n");
  EXPECT_FALSE(exists(at("a.txt.bak")));

  // The log goes in a directory of its own, so that it does not become part of the tree being
  // walked.
  const test_support::temp_dir elsewhere;
  child_options to_file;
  to_file.stdout_path = elsewhere / "out.log";
  write_file(to_file.stdout_path, "");
  EXPECT_EQ(run({"--dry-run"}, to_file).exit_status, 0);
  EXPECT_EQ(read_file(to_file.stdout_path), dry_out);

  // Run on the same tree after the dry runs, which must have left both files to convert. The
  // second real run then finds nothing, so converting twice equals converting once.
  const child_result real = run({});
  EXPECT_EQ(real.out, native("fixed: a.txt\nfixed: b/c.txt\nTotal: 2 fichier(s) converti(s).\n"));
  EXPECT_EQ(run({}).out, native(k_none_converted));
}

// On POSIX the mode and the last-access time are kept too.
TEST_F(Tocrlf, BackupKeepsTheOriginalBytesAndTimes) {
  put("notes.txt", "one\ntwo");
  // A backup from an earlier run is already there, and must be replaced by the bytes the file has
  // just before this run.
  put("notes.txt.bak", "an older backup");
  set_write_time(at("notes.txt"), k_old_time);
#ifndef _WIN32
  ASSERT_EQ(::chmod(at("notes.txt").c_str(), 0640), 0);
  // An access time apart from the write time, so that neither stands in
  // for the other.
  const timespec access_only[2] = {{1200000000, 111}, {0, UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("notes.txt").c_str(), access_only, 0), 0);
#endif

  const child_result r = run({"--backup"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, native("fixed: notes.txt\nTotal: 1 fichier(s) converti(s).\n"));
  EXPECT_EQ(read_file(at("notes.txt")), "one\r\ntwo");
  EXPECT_EQ(read_file(at("notes.txt.bak")), "one\ntwo");
  EXPECT_EQ(write_time(at("notes.txt.bak")), k_old_time);
#ifndef _WIN32
  const struct stat backup = test_support::status_of(at("notes.txt.bak"));
  // The mask drops the file type bits of st_mode and keeps the permissions along with the set-id
  // and sticky bits.
  EXPECT_EQ(backup.st_mode & 07777, 0640u);
  EXPECT_EQ(backup.st_atim.tv_sec, test_support::status_of(at("notes.txt")).st_atim.tv_sec);
#endif

  // Nothing left to convert, so no new backup either.
  write_file(at("notes.txt.bak"), "kept");
  EXPECT_EQ(run({"--backup"}).out, native(k_none_converted));
  EXPECT_EQ(read_file(at("notes.txt.bak")), "kept");
}

TEST_F(Tocrlf, Utf16FilesAreConvertedInTheirOwnCodeUnits) {
  // As Notepad saves "Unicode", and as Windows PowerShell 5 writes with `>`.
  const std::string notepad =
      "\xFF\xFE"
      "a\0\r\0\n\0b\0\r\0\n\0"s;
  const std::string powershell =
      "\xFF\xFE"
      "o\0n\0e\0\n\0t\0w\0o\0\n\0"s;
  put("notepad.txt", notepad);
  put("powershell.txt", powershell);
  set_write_time(at("notepad.txt"), k_old_time);
  set_write_time(at("powershell.txt"), k_old_time);

  // In notepad.txt the bytes are 0D 00 0A 00, so a search byte by byte would find an LF with no CR
  // right before it. The file goes unlisted only if whole code units are compared.
  EXPECT_EQ(run({"--dry-run"}).out, native("would fix: powershell.txt\n" + k_one_to_convert));
  const child_result r = run({"--backup"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, native("fixed: powershell.txt\nTotal: 1 fichier(s) converti(s).\n"));

  EXPECT_EQ(read_file(at("notepad.txt")), notepad);
  EXPECT_EQ(write_time(at("notepad.txt")), k_old_time);
  EXPECT_FALSE(exists(at("notepad.txt.bak")));
  const std::string converted = read_file(at("powershell.txt"));
  // Each 0A 00 becomes 0D 00 0A 00, a full two-byte unit more. With two lines the file grows from
  // 18 to 22 bytes, the mark included; a single 0D byte would shift every unit after it.
  EXPECT_EQ(converted,
            "\xFF\xFE"
            "o\0n\0e\0\r\0\n\0t\0w\0o\0\r\0\n\0"s);
  EXPECT_EQ(utf8_from_utf16(converted), "one\r\ntwo\r\n");
  EXPECT_EQ(read_file(at("powershell.txt.bak")), powershell);
  EXPECT_EQ(write_time(at("powershell.txt.bak")), k_old_time);
}

TEST_F(Tocrlf, EntryPathsFollowTheRootAsTyped) {
  put("docs/sub/notes.txt", "a\n");
  struct row {
    std::string root;
    std::string shown;  // written with '/'
  };
  // A trailing separator, doubled separators and a leading "./" disappear from the shown path,
  // while ".." is kept as typed and an absolute root stays absolute.
  const std::vector<row> rows = {
      {"docs/", "docs/sub/notes.txt"},
      {at("docs"), at("docs") + "/sub/notes.txt"},
#ifdef _WIN32
      {"docs\\", "docs/sub/notes.txt"},
      {".\\docs//sub\\", "docs/sub/notes.txt"},
      {m_dir.path() + "/docs/", at("docs") + "/sub/notes.txt"},
      // A blank, and a backslash before the closing quote of the argument.
      {"sp ace\\", "sp ace/notes.txt"},
#else
      {"./docs//sub/", "docs/sub/notes.txt"},
      {".", "docs/sub/notes.txt"},
      {"docs/sub/../sub", "docs/sub/../sub/notes.txt"},
#endif
  };
#ifdef _WIN32
  // Made only where a row names it: on the other side the row "." walks the whole tree and would
  // list this file too, where one is expected.
  put("sp ace/notes.txt", "a\n");
#endif
  for (const row& r : rows) {
    SCOPED_TRACE(r.root);
    // --dry-run leaves the file unconverted, so every row finds the same one to list.
    const child_result result = run({"--dry-run", r.root});
    EXPECT_EQ(result.out, native("would fix: " + r.shown + "\n" + k_one_to_convert));
    EXPECT_EQ(result.err, "");
  }

  // From inside the tree, the paths are shown from the working directory.
  child_options in_docs;
  in_docs.working_directory = at("docs");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--dry-run"}, {"--dry-run", "."}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    EXPECT_EQ(run(args, in_docs).out, native("would fix: sub/notes.txt\n" + k_one_to_convert));
  }
  child_options in_sub;
  in_sub.working_directory = at("docs/sub");
  EXPECT_EQ(run({"--dry-run"}, in_sub).out, native("would fix: notes.txt\n" + k_one_to_convert));
}

TEST_F(Tocrlf, RootThatIsNoDirectoryGivesAnEmptyRunExceptUnderCheck) {
  // This file would be converted if met during a walk; given as the root it must be left alone,
  // which the last line of the test confirms.
  put("file.txt", "a\n");
#ifdef _WIN32
  const char* const deeper = "missing\\deeper";
#else
  const char* const deeper = "/missing/deeper";
#endif
  for (const char* root : {"missing", "file.txt", deeper}) {
    SCOPED_TRACE(root);
    const child_result real = run({root});
    // Without --check, a root that cannot be walked counts as a tree with no candidates: status 0,
    // a total of zero and no message.
    EXPECT_EQ(real.exit_status, 0);
    EXPECT_EQ(real.out, native(k_none_converted));
    EXPECT_EQ(real.err, "");
    const child_result dry = run({"--dry-run", root});
    EXPECT_EQ(dry.exit_status, 0);
    EXPECT_EQ(dry.out, native(k_none_to_convert));
    EXPECT_EQ(dry.err, "");
  }

  // A misspelt root must not pass a CI job.
  struct row {
    std::vector<std::string> args;
    std::string shown;   // written with '/'
    std::string reason;  // empty where the system says
  };
  const std::string no_directory = "ce n'est pas un répertoire";
  // Under --check the same kinds of root give status 1 and a message in place of the total. The
  // path in the message is the tidied one, so ".//missing/" is shown as "missing".
  const std::vector<row> rows = {
      {{"--check", "missing"}, "missing", text_of(failure::file_not_found)},
      {{"--check", "missing/deeper"}, "missing/deeper", text_of(failure::path_not_found)},
      {{"--check", "file.txt"}, "file.txt", no_directory},
#ifdef _WIN32
      // Nor a device name, which opens the device.
      {{"--check", "sub\\CON"}, "sub/CON", ""},
      {{"--check", "NUL"}, "NUL", ""},
      {{"--check", "COM1"}, "COM1", ""},
#else
      {{"--check", "--dry-run", ".//missing/"}, "missing", text_of(failure::file_not_found)},
      {{"--check", "/missing/deeper"}, "/missing/deeper", text_of(failure::path_not_found)},
      {{"--check", "/dev/null"}, "/dev/null", no_directory},
#endif
  };
  // The parent of "sub\CON" has to exist, so that the device name itself is what gets examined and
  // not an absent directory before it.
  test_support::make_directories(m_dir.path(), "sub");
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.args));
    const child_result check = run(r.args);
    EXPECT_EQ(check.exit_status, 1);
    EXPECT_EQ(check.out, "");
    const std::string what = "examen impossible de " + r.shown;
    // Where the wording comes from the system, only the part before it is compared, and the line
    // count shows that nothing else was printed.
    if (r.reason.empty()) {
      EXPECT_TRUE(check.err.starts_with(native("tocrlf: " + what + " : "))) << check.err;
      EXPECT_EQ(lines_of(check.err).size(), 1u) << check.err;
    } else {
      EXPECT_EQ(check.err, report(what, r.reason));
    }
  }
  EXPECT_EQ(read_file(at("file.txt")), "a\n");
}

// A file with several names is converted once, by the first the walk
// meets, and the dry run lists and counts it so, at one job and several.
TEST_F(Tocrlf, DryRunListsAFileWithSeveralNamesOnce) {
  for (const std::string jobs : {"1", "4"}) {
    SCOPED_TRACE(jobs);
    // Each job count has its own tree, because the real run at the end of a pass converts
    // everything in it.
    const std::string root = "jobs" + jobs;
    put(root + "/a.txt", "a\n");
    put(root + "/b.txt", "b\n");
    put(root + "/sub/c.txt", "c\r\n");
    for (const std::string name : {"a", "b", "c"}) {
      // "a" and "b" sit at the root and get their second name in sub, while "c" has both names in
      // sub. As c is already clean, neither of its names may be listed.
      const std::string target = root + (name == "c" ? "/sub/" : "/") + name + ".txt";
      ASSERT_TRUE(make_hard_link(at(root + "/sub/" + name + "_too.txt"), at(target))) << target;
    }
#ifndef _WIN32
    // Symbolic links too, beside a name of their file and above it.
    ASSERT_EQ(::symlink("b_too.txt", at(root + "/sub/soft.txt").c_str()), 0);
    ASSERT_EQ(::symlink("../a.txt", at(root + "/sub/up.txt").c_str()), 0);
#endif
    // The two runs that write nothing come first; after the real one there would be nothing left
    // to list.
    const child_result dry = run({"--dry-run", "--jobs=" + jobs, root});
    const child_result check = run({"--check", "--jobs=" + jobs, root});
    const child_result real = run({"--jobs=" + jobs, root});
    EXPECT_EQ(real.exit_status, 0) << real.err;
    std::string as_dry_run = real.out;
    // The real output is reworded into what the dry run should print. "fixed: " is 7 characters
    // and its replacement 11, so the search resumes just past the text put in.
    for (std::size_t pos = as_dry_run.find("fixed: "); pos != std::string::npos;
         pos = as_dry_run.find("fixed: ", pos + 11))
      as_dry_run.replace(pos, 7, "would fix: ");
    as_dry_run.replace(as_dry_run.find("converti(s)."), 12, "à convertir.");
    // The raw texts are compared unsorted, so the dry run must also give the same order and choose
    // the same name for each file, with four jobs as with one.
    EXPECT_EQ(dry.out, as_dry_run);
    ASSERT_EQ(sorted_file_lines(dry.out).size(), 2u) << dry.out;
    EXPECT_TRUE(dry.out.ends_with(native("Total: 2 fichier(s) à convertir.\n"))) << dry.out;
    EXPECT_EQ(check.out, dry.out);
    EXPECT_EQ(check.exit_status, 3);
    // The second names show the converted bytes, so the links were kept and the file behind them
    // was written in place.
    EXPECT_EQ(read_file(at(root + "/sub/a_too.txt")), "a\r\n");
    EXPECT_EQ(read_file(at(root + "/sub/b_too.txt")), "b\r\n");
  }
}

TEST_F(Tocrlf, LinksThatLeadOutOfTheRootArePassedOver) {
  put("outside.txt", "out\n");
  put("tree/in.txt", "in\n");
  put("tree/sub/inner.txt", "inner\n");
  // Making symbolic links can require a privilege on Windows, so a refusal skips the test and does
  // not fail it.
  if (!make_file_link(at("tree/abs_out.txt"), at("outside.txt")) ||
      !make_file_link(at("tree/abs_in.txt"), at("tree/sub/inner.txt")))
    GTEST_SKIP() << "the system made no file symbolic link";
  std::vector<std::string> roots = {"tree"};
  std::vector<std::string> links_out = {"tree/abs_out.txt"};
#ifndef _WIN32
  // Relative links, out of the root and beside it, and a root that is a
  // link itself, which the real run goes through.
  put("sibling/s.txt", "sibling\n");
  ASSERT_EQ(::symlink("../outside.txt", at("tree/rel_out.txt").c_str()), 0);
  ASSERT_EQ(::symlink("../sibling/s.txt", at("tree/sub/sibling.txt").c_str()), 0);
  ASSERT_EQ(::symlink("tree", at("tree_link").c_str()), 0);
  // roots.back() is used for the real run below, which therefore goes through this link on POSIX
  // and through "tree" itself elsewhere.
  roots.push_back("tree_link");
  links_out.insert(links_out.end(), {"tree/rel_out.txt", "tree/sub/sibling.txt"});
#endif

  // The link inside is taken before the file it leads to, which is then
  // clean: listed once, by the name the real run converts it by, through
  // the last root.
  struct pass {
    std::vector<std::string> args;
    std::string label;
    std::string summary;
  };
  std::vector<pass> passes;
  for (const std::string& root : roots)
    passes.push_back({{"--dry-run", root}, "would fix: ", "Total: 2 fichier(s) à convertir.\n"});
  // The real run is last, since it leaves nothing for a dry run to list. It takes --backup so that
  // converting a link would show as a .bak file beside it.
  passes.push_back({{"--backup", roots.back()}, "fixed: ", "Total: 2 fichier(s) converti(s).\n"});
  for (const pass& p : passes) {
    SCOPED_TRACE(testing::PrintToString(p.args));
    const std::string& root = p.args.back();
    const child_result r = run(p.args);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sorted_file_lines(r.out),
              (std::vector<std::string>{native(p.label + root + "/abs_in.txt"),
                                        native(p.label + root + "/in.txt")}));
    EXPECT_TRUE(r.out.ends_with(native(p.summary))) << r.out;
  }
  EXPECT_EQ(read_file(at("tree/sub/inner.txt")), "inner\r\n");
  // The backup is named after the link by which the file was reached, yet it must be a regular
  // file holding the old bytes and not a second link.
  EXPECT_TRUE(S_ISREG(test_support::status_of(at("tree/abs_in.txt.bak")).st_mode));
  EXPECT_EQ(read_file(at("outside.txt")), "out\n");
#ifndef _WIN32
  EXPECT_EQ(read_file(at("sibling/s.txt")), "sibling\n");
#endif
  for (const std::string& link : links_out) EXPECT_FALSE(exists(at(link) + ".bak")) << link;
}

TEST_F(Tocrlf, UnlistableDirectoryIsSkippedSilently) {
  put("locked/hidden.txt", "a\n");
  put("open/seen.txt", "a\n");
  if (!allow_listing(at("locked"), false))
    GTEST_SKIP() << "no directory can be made unlistable here (only Wine run unprivileged can)";
  // Both runs finish and listing is allowed again before anything is checked, so a failed
  // expectation cannot leave the directory locked, and hidden.txt can be read at the end.
  const child_result dry = run({"--dry-run"});
  const child_result real = run({});
  ASSERT_TRUE(allow_listing(at("locked"), true));
  // Status, output and error text are compared as one value: the skipped directory must show in
  // none of them.
  EXPECT_EQ(outcome_of(dry),
            (outcome{0, native("would fix: open/seen.txt\n" + k_one_to_convert), ""}));
  EXPECT_EQ(outcome_of(real),
            (outcome{0, native("fixed: open/seen.txt\nTotal: 1 fichier(s) converti(s).\n"), ""}));
  EXPECT_EQ(read_file(at("locked/hidden.txt")), "a\n");
}

TEST_F(Tocrlf, ReadOnlyCandidateFailsTheRunAfterItsBackup) {
#ifdef _WIN32
  if (!test_support::read_only_is_enforced())
    GTEST_SKIP() << "the read-only attribute stops no write here (Wine run as root)";
#endif
  put("ro.txt", "a\n");
  ASSERT_TRUE(make_read_only(at("ro.txt")));
  // The pass without --backup has to come first, since the .bak made by the other one stays and
  // would break the check that none exists.
  for (const bool backup : {false, true}) {
    SCOPED_TRACE(backup ? "--backup" : "no backup");
    const child_result r =
        run(backup ? std::vector<std::string>{"--backup"} : std::vector<std::string>{});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, report("écriture impossible de ro.txt", text_of(failure::access_denied)));
    EXPECT_EQ(read_file(at("ro.txt")), "a\n");
    // The backup is made before the write is tried, so it remains even though the conversion then
    // fails.
    EXPECT_EQ(exists(at("ro.txt.bak")), backup);
  }
  EXPECT_EQ(read_file(at("ro.txt.bak")), "a\n");
  EXPECT_TRUE(is_read_only(at("ro.txt.bak")));
}

TEST_F(Tocrlf, FailingStandardOutputIsReported) {
  // Enough output to overflow a pipe's buffer, so the closed pipe is seen.
  const std::string long_name(200, 'n');
  auto name = [&](int i) { return long_name + std::to_string(i) + ".txt"; };
  // Each line is over 210 bytes, so 400 of them come to about 85,000, more than the 64 KiB a Linux
  // pipe holds by default.
  const int k_files = 400;
  for (int i = 0; i < k_files; ++i) put(name(i), "a\n");
  // Besides counting, this checks that every file is either untouched or fully converted, so
  // stopping early must not cut a write in half.
  auto count_converted = [&] {
    int converted = 0;
    for (int i = 0; i < k_files; ++i) {
      const std::string content = read_file(at(name(i)));
      EXPECT_TRUE(content == "a\n" || content == "a\r\n") << "half-written: " << content;
      converted += content == "a\r\n";
    }
    return converted;
  };
  const std::string what = "écriture impossible sur la sortie standard";

#ifndef _WIN32
  child_options full;
  // On Linux every write to this device fails as if the disk were full, which makes the failure
  // certain from the first line.
  full.stdout_path = "/dev/full";
  const child_result on_full = run({}, full);
  EXPECT_EQ(on_full.signal, 0);
  EXPECT_EQ(on_full.exit_status, 1);
  EXPECT_EQ(on_full.err, report(what, "No space left on device"));
  // One and not zero: a file is converted before its line is printed, so the first is done by the
  // time the failure is seen.
  EXPECT_EQ(count_converted(), 1) << "the run went on after its first line failed";
#endif

  child_options closing;
  closing.stdout_lines_before_close = 1;
  const child_result on_pipe = run({}, closing);
  // By default, writing to a closed pipe raises SIGPIPE on POSIX and ends the process, so no
  // signal here means that the program got the error back and could report it.
  EXPECT_EQ(on_pipe.signal, 0) << "killed by a signal instead of reporting";
  EXPECT_EQ(on_pipe.exit_status, 1);
  // A closed pipe can be described by more than one system text, so the message has to equal any
  // one of the reports built from them.
  std::vector<std::string> reports;
  for (const std::string& reason : closed_pipe_texts()) reports.push_back(report(what, reason));
  EXPECT_NE(std::find(reports.begin(), reports.end(), on_pipe.err), reports.end()) << on_pipe.err;
  // How many files are done before the failure shows depends on buffering and timing, so only an
  // upper bound is checked.
  EXPECT_LT(count_converted(), k_files) << "the run went on after its output failed";
}

}  // namespace
}  // namespace e2e
