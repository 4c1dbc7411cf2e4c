// SPDX-License-Identifier: MIT
// attributes_of against `git check-attr` itself, on repositories built for the purpose: a fixed
// one and random ones. POSIX only: git is run through the shell.
#ifndef _WIN32

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstddef>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gitattr/attributes.h"
#include "tests/support/temp_dir.h"

namespace {

using gitattr::attribute_state;
using gitattr::line_ending_attributes;
using gitattr::macro_definitions;
using gitattr::rule_file;
using kind = attribute_state::kind;

// As check-attr -z prints a state. A test never uses "set", "unset" or "unspecified" as a value.
std::string describe(const attribute_state& a) {
  switch (a.state) {
    case kind::unspecified: return "unspecified";
    case kind::set: return "set";
    case kind::unset: return "unset";
    case kind::value: return a.value;
  }
  // Reached only by a state outside the four kinds, since the switch has no default case.
  return "?";
}

// differences() compares this as plain text with what git_answers() builds from git's fields, so
// both must keep the same wording, order and punctuation.
std::string describe(const line_ending_attributes& a) {
  return "text: " + describe(a.text) + ", eol: " + describe(a.eol);
}

// git run in `work_tree` with nothing of this process's environment but PATH: no system, user or
// inherited configuration, no GIT_DIR. Standard input from `input_path` when given. Returns the
// standard output, or nothing when git could not run or failed.
std::optional<std::string> run_git(const std::string& work_tree, const std::string& home,
                                   const std::string& args, const std::string& input_path = "") {
  // The outer shell expands $PATH before env -i empties the environment, so git is still found.
  // The folders stand in single quotes and may hold spaces, but not a single quote; `args` goes in
  // unquoted so that the shell splits it into words.
  std::string command = "cd '" + work_tree + "' && env -i PATH=\"$PATH\" HOME='" + home +
                        "' XDG_CONFIG_HOME='" + home + "' GIT_CONFIG_NOSYSTEM=1 LC_ALL=C git " +
                        args + " 2>/dev/null";
  if (!input_path.empty()) command += " <'" + input_path + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  // Appending by count keeps the NUL bytes that check-attr -z puts between its fields; appending
  // the buffer as a C string would cut the output at the first one.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = ::pclose(pipe);
  // The status is that of the whole shell command, so a failed cd, a git that is not found (exit
  // 127) and an error from git itself all end here, as does a shell stopped by a signal.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// A fresh repository whose attributes files the test writes, each also parsed for attributes_of.
class repository {
 public:
  // False when git cannot be run here.
  bool init() {
    // run_git() puts this path between single quotes, and a quote within it would end them early.
    // Such a folder counts as one where git cannot run, and the tests are skipped.
    if (m_root.path().find('\'') != std::string::npos) return false;
    // The work tree has to exist before the first git call, which begins with a cd into it.
    test_support::make_directories(m_root.path(), "work");
    if (!git("init -q")) return false;
    // What git init puts under .git depends on its templates, so the folder that
    // write_info_attributes() writes to is made here in any case.
    test_support::make_directories(m_work, ".git/info");
    return true;
  }

  // The .gitattributes of `dir` ("" for the top).
  void write_attributes(const std::string& dir, const std::string& text) {
    test_support::make_directories(m_work, dir);
    test_support::write_file(m_work + "/" + (dir.empty() ? "" : dir + "/") + ".gitattributes",
                             text);
    // Git takes [attr] definitions from the top .gitattributes and from .git/info/attributes, but
    // not from a .gitattributes further down.
    const macro_definitions macros =
        dir.empty() ? macro_definitions::honoured : macro_definitions::ignored;
    // The key is the folder relative to the work tree, without a trailing slash, which is the form
    // our_answer() cuts out of a path. A second call for the same folder replaces its rules, while
    // the listing keeps both texts.
    m_files.insert_or_assign(dir, rule_file::parse(text, dir, macros));
    m_listing += "--- " + (dir.empty() ? "" : dir + "/") + ".gitattributes\n" + text + "\n";
  }

  void write_info_attributes(const std::string& text) {
    test_support::write_file(m_work + "/.git/info/attributes", text);
    // The empty folder makes patterns relative to the top of the work tree, as git reads this
    // file.
    m_info = rule_file::parse(text, "", macro_definitions::honoured);
    m_listing += "--- .git/info/attributes\n" + text + "\n";
  }

  // The setting stays in the repository's config and nothing here takes it back, so a comparison
  // that respects case has to run before this call.
  bool set_ignore_case() { return git("config core.ignorecase true").has_value(); }

  // The files as written, for a failure's message.
  const std::string& listing() const { return m_listing; }

  // check-attr's answer for each path, or nothing when git failed.
  std::optional<std::vector<std::string>> git_answers(const std::vector<std::string>& paths) {
    std::string input;
    // The NUL is added as a char; as the string literal "\0" it would be empty and add nothing.
    // The paths need not exist, since check-attr goes by name alone.
    for (const std::string& path : paths) input += path + '\0';
    const std::string input_path = m_root / "paths";
    test_support::write_file(input_path, input);
    // Pointing core.attributesFile at an empty file keeps out a user-level attributes file, whose
    // rules our_answer() would know nothing of.
    const std::optional<std::string> out =
        git("-c core.attributesFile=/dev/null check-attr -z --stdin text eol", input_path);
    if (!out) return std::nullopt;
    // Each answer is "path NUL attribute NUL state NUL", text before eol for each path.
    std::vector<std::string> fields;
    for (std::size_t start = 0, end; (end = out->find('\0', start)) != std::string::npos;
         start = end + 1) {
      fields.push_back(out->substr(start, end - start));
    }
    // Two answers of three fields make six for each path, so 300 paths must give 1800 fields. Any
    // other count means the output was not understood.
    if (fields.size() != paths.size() * 6) return std::nullopt;
    std::vector<std::string> answers;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      // f[0] to f[2] hold the path, "text" and its state, f[3] to f[5] the path, "eol" and its
      // state.
      const std::string* f = &fields[i * 6];
      if (f[0] != paths[i] || f[1] != "text" || f[3] != paths[i] || f[4] != "eol") {
        return std::nullopt;
      }
      answers.push_back("text: " + f[2] + ", eol: " + f[5]);
    }
    return answers;
  }

  // Ours, from the files that apply to `path` as git picks them.
  std::string our_answer(std::string_view path, bool ignore_case) const {
    std::vector<const rule_file*> files;
    // Collects the files from the top down, in git's order of rising precedence. The first pass
    // takes the empty prefix, the top folder; for "a/b/k.c" the next ones take "a" and "a/b", and
    // then no slash is left. Folders without a file are passed over.
    for (std::size_t slash = 0; slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
      const auto file = m_files.find(std::string(path.substr(0, slash)));
      if (file != m_files.end()) files.push_back(&file->second);
    }
    // Goes last because git lets .git/info/attributes override every .gitattributes.
    if (m_info) files.push_back(&*m_info);
    return describe(gitattr::attributes_of(path, files, ignore_case));
  }

  // Lines "path: ours | git's" for the paths where the two differ; empty when all agree.
  std::string differences(const std::vector<std::string>& paths, bool ignore_case) {
    const std::optional<std::vector<std::string>> theirs = git_answers(paths);
    // A text that is not empty, so that a failed git fails the test instead of passing for
    // agreement.
    if (!theirs) return "git check-attr failed";
    std::string report;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const std::string ours = our_answer(paths[i], ignore_case);
      if (ours != (*theirs)[i]) report += paths[i] + ": " + ours + " | git: " + (*theirs)[i] + "\n";
    }
    return report;
  }

 private:
  std::optional<std::string> git(const std::string& args, const std::string& input_path = "") {
    return run_git(m_work, m_root.path(), args, input_path);
  }

  test_support::temp_dir m_root;  // HOME, with the work tree in it
  // Initialized from m_root, so it must stay declared after it.
  std::string m_work = m_root / "work";
  std::map<std::string, rule_file> m_files;
  std::optional<rule_file> m_info;
  std::string m_listing;
};

TEST(AttributesAgainstGit, FixedRepository) {
  repository repo;
  if (!repo.init()) GTEST_SKIP() << "git cannot be run here";
  // Git ignores negative patterns in attributes files, so "!*.neg" must give x.neg nothing; its
  // warning goes to the discarded standard error.
  repo.write_attributes("",
                        "# line endings\n"
                        "*.txt text\n"
                        "*.sh text eol=lf\n"
                        "*.bat text eol=crlf\n"
                        "*.png binary\n"
                        "/root.md -text\n"
                        "docs/*.md eol=crlf\n"
                        "**/gen/** -text\n"
                        "a/**/z.c text=auto\n"
                        "[attr]lfonly text eol=lf\n"
                        "*.lf lfonly\n"
                        "\"with space.txt\" eol=lf\n"
                        "*.[ch] text=auto\n"
                        "\\#hash.txt -text\n"
                        "build/ -text\n"
                        "*.TXT eol=crlf\n"
                        "!*.neg text\n"
                        "a**/q.c eol=lf\n");
  // These lines end in CRLF, and the CR must not become part of the last setting. The [attr] line
  // lies below the top and defines no macro, so a/x.sub keeps its text unspecified.
  repo.write_attributes("a",
                        "*.txt -text\r\n"
                        "/local.c eol=lf\r\n"
                        "b/*.c !text\r\n"
                        "[attr]sub -text\r\n"
                        "*.sub sub\r\n"
                        "*.png -binary\r\n");
  repo.write_attributes("a/b",
                        "*.sh !eol\n"
                        "*.lf -lfonly\n"
                        "[[:upper:]]*.c eol=crlf\n");
  // Both lines override the files above: w.bat gets eol=lf in place of the top's crlf, and
  // a/special.txt goes back to unspecified from the -text in a.
  repo.write_info_attributes("*.bat eol=lf\nspecial.txt !text\n");
  // Patterns meet near misses as well as matches: m.ch against *.[ch], d/root.md against /root.md,
  // a/c/local.c against the /local.c in a.
  const std::vector<std::string> paths = {
      "x.txt",
      "a/x.txt",
      "a/b/x.txt",
      "X.TXT",
      "a/X.TXT",
      "s.sh",
      "a/b/s.sh",
      "w.bat",
      "a/w.bat",
      "p.png",
      "a/p.png",
      "a/b/p.png",
      "root.md",
      "d/root.md",
      "docs/r.md",
      "a/docs/r.md",
      "gen/x",
      "a/gen/y/z",
      "gen",
      "a/z.c",
      "a/x/y/z.c",
      "z.c",
      "l.lf",
      "a/b/l.lf",
      "with space.txt",
      "d/with space.txt",
      "m.c",
      "m.h",
      "m.ch",
      "#hash.txt",
      "build",
      "build/x",
      "special.txt",
      "a/special.txt",
      "a/local.c",
      "a/c/local.c",
      "a/b/k.c",
      "a/b/c/k.c",
      "a/b/K.c",
      "a/b/k.C",
      "a/x.sub",
      "x.sub",
      "x.neg",
      "aq.c",
      "a/q.c",
      "ab/x/q.c",
      "b/q.c",
  };
  SCOPED_TRACE(repo.listing());
  EXPECT_EQ(repo.differences(paths, false), "");
  ASSERT_TRUE(repo.set_ignore_case());
  // Now "*.TXT eol=crlf" also matches a/x.txt, whose eol goes from unspecified to crlf.
  EXPECT_EQ(repo.differences(paths, true), "");
}

// Random attributes files and paths over a small alphabet, so that patterns and paths meet often.
class random_tables {
 public:
  explicit random_tables(unsigned seed) : m_random(seed) {}

  std::string attributes_file(bool top) {
    std::string text;
    // Chosen once for the file, though macro definitions end in a bare LF, so a CRLF file may mix
    // the two.
    const std::string_view line_end = chance(4) ? "\r\n" : "\n";
    for (int lines = pick_number(1, 10); lines > 0; --lines) {
      if (chance(3)) text += macro_definition();
      if (chance(12))
        text += "# comment";
      else
        text += pattern() + settings();
      text += line_end;
    }
    // The definition ends its own line already, so line_end adds a blank one after it. Coming
    // last, it also defines a macro that earlier lines may have used.
    if (top) text += macro_definition() + std::string(line_end);
    return text;
  }

  std::vector<std::string> paths(int count) {
    std::set<std::string> unique;
    // Duplicates are drawn again, so `count` must not exceed the distinct paths there are: 13
    // names under up to three of 6 folders, 13 * (1 + 6 + 36 + 216) = 3367.
    while (static_cast<int>(unique.size()) < count) {
      std::string path = std::string(pick(k_names));
      for (int depth = pick_number(0, 3); depth > 0; --depth) {
        path = std::string(pick(k_directories)) + "/" + path;
      }
      unique.insert(path);
    }
    return {unique.begin(), unique.end()};
  }

  // Where the files lie: the top always, some of the directories paths pass through.
  std::vector<std::string> directories() {
    std::vector<std::string> dirs = {""};
    for (std::string_view dir : {"a", "b", "a/b", "a/a", "b/a/c"}) {
      if (chance(2)) dirs.emplace_back(dir);
    }
    return dirs;
  }

 private:
  // "*" is listed twice to be drawn twice as often, 2 times in 17.
  static constexpr std::string_view k_atoms[] = {
      "a",    "b",    "c",     "A",           ".c",  "*",   "*",   "?",   "**",
      "[ab]", "[!a]", "[a-c]", "[[:upper:]]", "\\a", "\\A", "[A]", "***",
  };
  static constexpr std::string_view k_directories[] = {"a", "b", "c", "A", "ab", "a.c"};
  static constexpr std::string_view k_names[] = {"a",   "b",   "c",    "A",  "ab",  "ba", "a.c",
                                                 "b.c", "A.C", "c.ab", "aa", "abc", "Ab"};
  static constexpr std::string_view k_settings[] = {
      "text",    "-text",   "!text", "text=auto", "eol=lf", "eol=crlf", "!eol", "-eol", "binary",
      "-binary", "!binary", "m1",    "-m1",       "!m1",    "m2",       "!m2",  "diff", "-m2",
  };

  bool chance(int one_in) { return pick_number(1, one_in) == 1; }

  int pick_number(int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(m_random);
  }

  template <typename T, std::size_t n>
  T pick(const T (&items)[n]) {
    // pick_number() includes both ends, hence n - 1.
    return items[static_cast<std::size_t>(pick_number(0, static_cast<int>(n) - 1))];
  }

  std::string pattern() {
    std::string text = chance(4) ? "/" : "";
    for (int components = pick_number(1, 3); components > 0; --components) {
      for (int atoms = pick_number(1, 3); atoms > 0; --atoms) text += pick(k_atoms);
      // Joins the components without adding a slash after the last; the trailing one, which limits
      // a pattern to folders, is drawn apart.
      if (components > 1) text += "/";
    }
    if (chance(15)) text += "/";
    return text;
  }

  std::string settings() {
    std::string text;
    for (int count = pick_number(1, 3); count > 0; --count) {
      // Appended, not joined with +: GCC 12 warns wrongly about the latter.
      text += chance(2) ? ' ' : '\t';
      text += pick(k_settings);
    }
    return text;
  }

  std::string macro_definition() {
    std::string text = "[attr]";
    text += chance(2) ? "m1" : "m2";
    // The settings may name m1 or m2, so a macro can refer to the other or to itself.
    text += settings();
    text += '\n';
    return text;
  }

  // Every draw advances this one generator, so adding or moving a draw changes all that follows
  // for a seed. The standard leaves the distribution's algorithm to the library, so another
  // library may build other tables from the same seed.
  std::mt19937 m_random;
};

TEST(AttributesAgainstGit, RandomRepositories) {
  for (unsigned seed = 1; seed <= 25; ++seed) {
    repository repo;
    if (!repo.init()) GTEST_SKIP() << "git cannot be run here";
    random_tables tables(seed);
    for (const std::string& dir : tables.directories()) {
      repo.write_attributes(dir, tables.attributes_file(dir.empty()));
    }
    // Passing true ends this file with a macro definition too, as macros count here.
    repo.write_info_attributes(tables.attributes_file(true));
    const std::vector<std::string> paths = tables.paths(300);
    // Taken once the files are written, since the trace copies the listing as it stands.
    SCOPED_TRACE("seed " + std::to_string(seed) + "\n" + repo.listing());
    EXPECT_EQ(repo.differences(paths, false), "");
    ASSERT_TRUE(repo.set_ignore_case());
    EXPECT_EQ(repo.differences(paths, true), "");
    // The checks above do not end the test on a mismatch, so a bad seed reports both case modes
    // before the loop stops.
    if (HasFailure()) break;
  }
}

}  // namespace

#endif  // _WIN32
