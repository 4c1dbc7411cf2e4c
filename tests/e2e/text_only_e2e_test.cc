// SPDX-License-Identifier: MIT
// Only text is rewritten: files that look binary by their content, and
// files a git work tree declares binary or LF, are left as they are, on
// real trees and in every mode.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using std::literals::operator""s;
using namespace test_support;

class TocrlfTextOnly : public testing::Test {
 protected:
  child_result run(const std::vector<std::string>& args, const std::string& stdin_path = {}) {
    give_to_child(m_dir.path());
    child_options options;
    options.working_directory = m_dir.path();
    options.stdin_path = stdin_path;
    return run_tocrlf(args, options);
  }
  std::string at(const std::string& relative) const { return m_dir / relative; }
  // Creates the folders on the way to the file; a name without a slash goes straight into the
  // tree's top.
  void put(const std::string& relative, const std::string& content) {
    const std::size_t slash = relative.rfind('/');
    if (slash != std::string::npos) make_directories(m_dir.path(), relative.substr(0, slash));
    write_file(at(relative), content);
  }
  // A git work tree as the tool sees one: a `.git` directory at its top,
  // with the repository's own attributes and config where given.
  void make_work_tree(const std::string& top, const std::string& info_attributes = {},
                      const std::string& config = {}) {
    // The directory alone marks the top of a work tree, so tests that need no attributes or config
    // of the repository pass none.
    make_directories(m_dir.path(), top + "/.git/info");
    if (!info_attributes.empty()) put(top + "/.git/info/attributes", info_attributes);
    if (!config.empty()) put(top + "/.git/config", config);
  }

  temp_dir m_dir;
};

// The lines of `text` that begin with `label`, without it, sorted: the
// order of the lines is the listing's.
std::string sorted_lines(const std::string& text, const std::string& label) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Only lines closed by an LF count; what follows the last one is not looked at.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    if (line.starts_with(label)) lines.push_back(line.substr(label.size()));
  }
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (const std::string& line : lines) joined += line + "\n";
  return joined;
}

// LF text with a NUL byte at `offset`.
std::string text_with_nul_at(std::size_t offset) {
  std::string s(offset + 10, 'x');
  // Line feeds stand at 40, 81, 122 and so on, every 41 bytes. The NUL is set after them, so that
  // none can overwrite it.
  for (std::size_t i = 40; i < s.size(); i += 41) s[i] = '\n';
  s[offset] = '\0';
  return s;
}

TEST_F(TocrlfTextOnly, BinaryFilesAreLeftAloneInEveryMode) {
  // The two offsets lie on either side of the limit: a NUL at 7999 is the last of the first 8000
  // bytes and makes the file binary, one at 8000 is past them and leaves it text.
  const std::string nul_in_probe = text_with_nul_at(7999);
  const std::string nul_past_probe = text_with_nul_at(8000);
  // UTF-16LE without a byte order mark, as a script saved so: 0D 00 0A 00.
  const std::string unmarked_utf16 = "#\0\r\0\n\0a\0\n\0"s;
  // Longer than the run's one-mebibyte chunk, so converted from its end.
  std::string long_binary(3 * 1024 * 1024 / 2, '\n');
  long_binary[5] = '\0';
  put("a/nul-in-probe.txt", nul_in_probe);
  put("a/nul-past-probe.txt", nul_past_probe);
  put("a/unmarked-utf16.txt", unmarked_utf16);
  put("a/long-binary.txt", long_binary);
  // Already in CR LF, so there is nothing to convert, but it is still noted as binary.
  put("a/clean-binary.txt", "\0\r\n"s);
  // The byte order mark makes it text, although half of its bytes are NUL.
  put("a/utf16.txt",
      "\xFF\xFE"
      "a\0\n\0"s);
  // This mark begins with the two bytes of the UTF-16 one, so a check for the shorter mark alone
  // would take the file for UTF-16.
  put("a/utf32.txt",
      "\xFF\xFE\0\0"
      "a\0\0\0\n\0\0\0"s);
  put("a/plain.txt", "p\n");
  const std::string notes =
      "tocrlf: fichier binaire ignoré : a/clean-binary.txt\n"
      "tocrlf: fichier binaire ignoré : a/long-binary.txt\n"
      "tocrlf: fichier binaire ignoré : a/nul-in-probe.txt\n"
      "tocrlf: fichier binaire ignoré : a/unmarked-utf16.txt\n";
  const std::string texts = "a/nul-past-probe.txt\na/plain.txt\na/utf16.txt\na/utf32.txt\n";
  for (const std::string jobs : {"1", "2"}) {
    SCOPED_TRACE("--jobs " + jobs);
    // None of these modes writes, not even with --backup, so all of them and both job counts see
    // the same tree.
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{"--dry-run"}, {"--check"}, {"--dry-run", "--backup"}}) {
      std::vector<std::string> args = mode;
      args.insert(args.end(), {"--jobs", jobs, "a"});
      const child_result r = run(args);
      EXPECT_EQ(r.exit_status, mode[0] == "--check" ? 3 : 0) << r.err;
      // Compared as sorted lines, since the order of the notes is not what this test fixes.
      EXPECT_EQ(sorted_lines(r.err, "tocrlf: fichier binaire ignoré : "),
                sorted_lines(notes, "tocrlf: fichier binaire ignoré : "));
      EXPECT_EQ(sorted_lines(r.out, "would fix: "), texts);
      EXPECT_TRUE(r.out.ends_with("Total: 4 fichier(s) à convertir.\n")) << r.out;
    }
  }
  // A run that writes, with the output compared exactly: the notes follow the order of the names,
  // even with two jobs.
  const child_result named =
      run({"--files", "a/long-binary.txt", "a/plain.txt", "a/unmarked-utf16.txt", "--jobs", "2"});
  EXPECT_EQ(named.exit_status, 0) << named.err;
  EXPECT_EQ(named.err,
            "tocrlf: fichier binaire ignoré : a/long-binary.txt\n"
            "tocrlf: fichier binaire ignoré : a/unmarked-utf16.txt\n");
  EXPECT_EQ(named.out, "fixed: a/plain.txt\nTotal: 1 fichier(s) converti(s).\n");

  const child_result real = run({"--backup", "--jobs", "1", "a"});
  EXPECT_EQ(real.exit_status, 0) << real.err;
  EXPECT_EQ(sorted_lines(real.err, "tocrlf: fichier binaire ignoré : "),
            sorted_lines(notes, "tocrlf: fichier binaire ignoré : "));
  // plain.txt is absent because the run before, by name, has already converted it.
  EXPECT_EQ(sorted_lines(real.out, "fixed: "), "a/nul-past-probe.txt\na/utf16.txt\na/utf32.txt\n");
  EXPECT_EQ(read_file(at("a/nul-in-probe.txt")), nul_in_probe);
  EXPECT_EQ(read_file(at("a/unmarked-utf16.txt")), unmarked_utf16);
  EXPECT_EQ(read_file(at("a/long-binary.txt")), long_binary);
  // A file that is passed over gets no backup.
  EXPECT_FALSE(std::filesystem::exists(at("a/long-binary.txt.bak")));
  EXPECT_FALSE(std::filesystem::exists(at("a/nul-in-probe.txt.bak")));
  // The CR goes in as a whole UTF-16 unit, 0D 00, before the line feed's 0A 00. A single byte
  // would shift everything after it.
  EXPECT_EQ(read_file(at("a/utf16.txt")),
            "\xFF\xFE"
            "a\0\r\0\n\0"s);
  // One CR for each line feed of text_with_nul_at(8000): they stand at 40 + 41k below 8010, so k
  // runs from 0 to 194, which makes 195.
  EXPECT_EQ(read_file(at("a/nul-past-probe.txt")).size(), nul_past_probe.size() + 195);
}

TEST_F(TocrlfTextOnly, TextOptionConvertsBinaryFilesAsBytes) {
  put("list.txt", "a.txt\n");
  // Both files begin with a NUL and would be passed over as binary without --text. The NUL is
  // kept, and the lone CR of b.txt becomes CR LF like an LF.
  put("a.txt", "\0\n"s);
  put("b.txt", "\0\r"s);
  const child_result r = run({"--text", "--files-from", "list.txt", "b.txt"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "fixed: b.txt\nfixed: a.txt\nTotal: 2 fichier(s) converti(s).\n");
  EXPECT_EQ(read_file(at("a.txt")), "\0\r\n"s);
  EXPECT_EQ(read_file(at("b.txt")), "\0\r\n"s);
}

TEST_F(TocrlfTextOnly, WhatTheWorkTreeDeclaresIsLeftAlone) {
  make_work_tree("repo", "from-info.txt eol=lf\n");
  // The last matching line decides: crlf.sh matches *.sh and then its own line, so it is
  // converted. The leading slash ties a pattern to the folder of this file: repo/top-only.txt is
  // left, repo/src/top-only.txt is not.
  put("repo/.gitattributes",
      "* text=auto\n"
      "*.sh eol=lf\n"
      "*.dat binary\n"
      "docs/** -text\n"
      "/top-only.txt eol=lf\n"
      "crlf.sh eol=crlf\n");
  // A file deeper in the tree overrides those above it. "!eol" takes back the eol=lf of *.sh, so
  // undone.sh is left with text=auto and is converted, while b.sh beside it keeps the rule from
  // the top.
  put("repo/src/.gitattributes", "keep.txt -text\nundone.sh !eol\n");
  for (const char* name :
       {"repo/a.sh", "repo/a.dat", "repo/docs/x/d.txt", "repo/top-only.txt", "repo/from-info.txt",
        "repo/src/keep.txt", "repo/src/b.sh", "repo/crlf.sh", "repo/src/undone.sh",
        "repo/src/top-only.txt", "repo/plain.txt"})
    put(name, "l\n");
  const std::string converted =
      "repo/crlf.sh\nrepo/plain.txt\nrepo/src/top-only.txt\nrepo/src/undone.sh\n";
  const std::string exts = "--ext=.sh,.dat,.txt";
  // From the top, from a folder below it, and named one by one.
  EXPECT_EQ(sorted_lines(run({"--dry-run", exts, "repo"}).out, "would fix: "), converted);
  // The attributes above the named folder still apply: b.sh is held back by the repository's top
  // file, which lies outside repo/src.
  EXPECT_EQ(sorted_lines(run({"--dry-run", exts, "repo/src"}).out, "would fix: "),
            "repo/src/top-only.txt\nrepo/src/undone.sh\n");
  const child_result named = run({"--dry-run", "--files", "repo/a.sh", "repo/src/keep.txt",
                                  "repo/src/undone.sh", "repo/from-info.txt", "repo/a.dat"});
  // Files left alone because of attributes get no note, unlike those that look binary.
  EXPECT_EQ(named.err, "");
  EXPECT_EQ(named.out, "would fix: repo/src/undone.sh\nTotal: 1 fichier(s) à convertir.\n");
  // --ignore-gitattributes judges every file as outside a repository.
  const child_result ignoring = run({"--dry-run", exts, "--ignore-gitattributes", "repo"});
  // All eleven files are in LF, so without attributes each one is to be converted.
  EXPECT_TRUE(ignoring.out.ends_with("Total: 11 fichier(s) à convertir.\n")) << ignoring.out;

  const child_result real = run({exts, "--jobs", "2", "repo"});
  EXPECT_EQ(real.exit_status, 0) << real.err;
  EXPECT_EQ(real.err, "");
  EXPECT_EQ(sorted_lines(real.out, "fixed: "), converted);
  EXPECT_EQ(read_file(at("repo/a.sh")), "l\n");
  EXPECT_EQ(read_file(at("repo/docs/x/d.txt")), "l\n");
  EXPECT_EQ(read_file(at("repo/crlf.sh")), "l\r\n");
}

TEST_F(TocrlfTextOnly, EachWorkTreeHasItsOwnAttributes) {
  // A repository nested in another, a tree outside any, and a top whose
  // config makes its patterns match in any case.
  make_work_tree("outer");
  put("outer/.gitattributes", "*.txt eol=lf\n");
  make_work_tree("outer/inner");
  // The nested repository has its own .git, so the outer "*.txt eol=lf" stops at its top: i.txt is
  // converted, and only lf.txt is held back by the inner rule.
  put("outer/inner/.gitattributes", "lf.txt eol=lf\n");
  make_work_tree("folded", "", "[core]\n\tignorecase = true\n");
  // With ignorecase set, *.TXT covers f.txt. Without it the pattern would not match and the file
  // would be converted.
  put("folded/.gitattributes", "*.TXT eol=lf\n");
  // No .git stands above this folder, so its attributes file has no effect and l.txt is converted.
  put("loose/.gitattributes", "*.txt eol=lf\n");
  for (const char* name :
       {"outer/o.txt", "outer/inner/i.txt", "outer/inner/lf.txt", "folded/f.txt", "loose/l.txt"})
    put(name, "l\n");
  const child_result r = run({"--dry-run", "--jobs", "1"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out.find("outer/o.txt"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("lf.txt"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("folded/f.txt"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("would fix: outer/inner/i.txt\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("would fix: loose/l.txt\n"), std::string::npos) << r.out;
  // Of the five files only i.txt and l.txt are left to convert.
  EXPECT_TRUE(r.out.ends_with("Total: 2 fichier(s) à convertir.\n")) << r.out;
}

TEST_F(TocrlfTextOnly, AnAttributesFileThatCannotBeReadEndsTheRun) {
  make_work_tree("repo");
  put("repo/.gitattributes", "*.txt eol=lf\n");
  // Even an empty file counts here: the run cannot know what it holds, and it might change what is
  // to be done with the files below it.
  put("repo/sub/.gitattributes", "");
  put("repo/sub/a.txt", "a\n");
  give_to_child(m_dir.path());
  ASSERT_EQ(::chmod(at("repo/sub/.gitattributes").c_str(), 0), 0);
  const child_result r = run({"repo"});
  EXPECT_EQ(r.exit_status, 1);
  // The run ends before it converts or reports a file, instead of going on with the attributes it
  // could read.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tocrlf: lecture impossible de repo/sub/.gitattributes : Permission denied\n");
  EXPECT_EQ(read_file(at("repo/sub/a.txt")), "a\n");
}

}  // namespace
