// SPDX-License-Identifier: MIT
#include "cli/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/processors.h"

namespace cli {
namespace {

// Runs parse_command_line over tables of arguments and checks which kind of result comes back:
// settings, help, version or a usage error. Most cases go through parse, which puts a program path
// in front. They then take the expected alternative out of the returned variant and compare its
// members or its text with the row. Whole messages are compared, so a change to the synopsis must
// be made both in the usage error case and in the help case. No state is shared between cases, so
// they can run in any order.
parsed_command_line parse(std::vector<std::string> args,
                          slash_question slash = k_native_slash_question) {
  // The result's messages name the program by the last part of this path, so the expected texts
  // below start with "tocrlf". The vector is taken by value, so the caller's row stays as it was
  // for the trace and later checks.
  args.insert(args.begin(), "/usr/local/bin/tocrlf");
  return parse_command_line(args, slash);
}

// Brackets make the bounds of each name visible: a name holding a space or a lone dot still reads
// as one item, and an empty set gives "". The rows depend on the set's iteration order, so
// "txt,CSV" is expected as "[.csv][.txt]".
std::string joined(const name_set& set) {
  std::string out;
  for (const std::string& s : set) out += "[" + s + "]";
  return out;
}

TEST(ParseCommandLine, Settings) {
  struct row {
    std::vector<std::string> args;
    std::string root;
    std::string exts;
    std::string excl;
    bool dry_run;
    bool backup;
  };
  // A given --exclude replaces these names instead of adding to them: "--exclude=" leaves no
  // exclusion at all.
  const std::string default_excl = "[.git][.venv][__pycache__]";
  // The two lists are read differently. Extensions are lowercased and get a leading dot if they
  // lack one, but keep their spaces and empty pieces: ".txt, .csv" gives ".txt" and ". .csv", and
  // ".txt,,TXT" gives "." and ".txt". Excluded names keep their case, lose the white space around
  // them, Unicode spaces included, and are dropped when empty. A repeated --ext replaces the
  // earlier one.
  const row rows[] = {
      {{}, ".", "[.txt]", default_excl, false, false},
      {{"docs"}, "docs", "[.txt]", default_excl, false, false},
      {{"--ext", "txt,CSV"}, ".", "[.csv][.txt]", default_excl, false, false},
      {{"--ext=.TXT"}, ".", "[.txt]", default_excl, false, false},
      {{"--ext", ".txt, .csv"}, ".", "[. .csv][.txt]", default_excl, false, false},
      {{"--ext", "*.txt"}, ".", "[.*.txt]", default_excl, false, false},
      {{"--ext="}, ".", "[.]", default_excl, false, false},
      {{"--ext", ""}, ".", "[.]", default_excl, false, false},
      {{"--ext", ".txt,,TXT"}, ".", "[.][.txt]", default_excl, false, false},
      {{"--ext", ".ÉTÉ"}, ".", "[.été]", default_excl, false, false},
      {{"--exclude", " build, dist,"}, ".", "[.txt]", "[build][dist]", false, false},
      {{"--exclude="}, ".", "[.txt]", "", false, false},
      {{"--exclude", "\u00a0Build\u3000,\t"}, ".", "[.txt]", "[Build]", false, false},
      {{"--exc", "x"}, ".", "[.txt]", "[x]", false, false},
      {{"--dry"}, ".", "[.txt]", default_excl, true, false},
      {{"--back", "--dry-run", "--backup"}, ".", "[.txt]", default_excl, true, true},
      {{"--ext", "a", "root", "--ext=b"}, "root", "[.b]", default_excl, false, false},
      {{"--", "--dry-run"}, "--dry-run", "[.txt]", default_excl, false, false},
      {{"-"}, "-", "[.txt]", default_excl, false, false},
      {{"--ext=-x"}, ".", "[.-x]", default_excl, false, false},
      {{"--exclude", "a=b"}, ".", "[.txt]", "[a=b]", false, false},
      {{""}, "", "[.txt]", default_excl, false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.args));
    // Kept in a variable because get_if returns a pointer into it.
    const parsed_command_line parsed = parse(r.args);
    const run_settings* s = std::get_if<run_settings>(&parsed);
    // A null pointer means another alternative was returned. ASSERT leaves the test here, since
    // the checks below dereference it; the EXPECT lines let the remaining rows run.
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->root, r.root);
    EXPECT_EQ(joined(s->exts), r.exts);
    EXPECT_EQ(joined(s->excl), r.excl);
    EXPECT_EQ(s->dry_run, r.dry_run);
    EXPECT_EQ(s->backup, r.backup);
  }
}

TEST(ParseCommandLine, UsageErrors) {
  const std::string synopsis =
      "usage : tocrlf [-h] [--ext EXT] [--exclude EXCLUDE] [--dry-run] [--backup] [--jobs N] "
      "[--check] [--text] [--ignore-gitattributes] [--version] [root]\n"
      "   ou : tocrlf [options] --files PATH [PATH ...]\n"
      "   ou : tocrlf [options] --files-from LIST [--null] [PATH ...]\n";
  struct row {
    std::vector<std::string> args;
    std::string problem;
  };
  // An exact name wins over a longer one it begins: "--files" is accepted although "--files-from"
  // also starts with it, while "--fi" is ambiguous. Messages give the full option name even when
  // it was shortened, then the argument as typed: "--back=" is reported under --backup. A second
  // plain word is an error unless a later --files turns the words into paths; in the last row
  // --bogus ends the reading before --files is reached, so "b" is still what gets reported.
  const row rows[] = {
      {{"--bogus"}, "option inconnue : --bogus"},
      {{"-x"}, "option inconnue : -x"},
      {{"-hx"}, "option inconnue : -hx"},
      {{"--=x"}, "option inconnue : --=x"},
      {{"a", "b"}, "argument en trop : b"},
      {{"--", "a", "b"}, "argument en trop : b"},
      {{"--ext"}, "l'option --ext attend une valeur"},
      {{"--exclude", "--dry-run"}, "l'option --exclude attend une valeur"},
      {{"--e", "x"}, "option ambiguë : --e (--ext, --exclude)"},
      {{"--ex=x"}, "option ambiguë : --ex (--ext, --exclude)"},
      {{"--dry-run=yes"}, "l'option --dry-run ne prend pas de valeur : --dry-run=yes"},
      {{"--back="}, "l'option --backup ne prend pas de valeur : --back="},
      {{"--help=1"}, "l'option --help ne prend pas de valeur : --help=1"},
      {{"--check=x"}, "l'option --check ne prend pas de valeur : --check=x"},
      {{"--v="}, "l'option --version ne prend pas de valeur : --v="},
      {{"a", "b", "--version"}, "argument en trop : b"},
      {{"--bogus", "--version"}, "option inconnue : --bogus"},
      {{"-v"}, "option inconnue : -v"},
      {{"--jobs"}, "l'option --jobs attend une valeur"},
      {{"--jobs", "--dry-run"}, "l'option --jobs attend une valeur"},
      {{"--files"}, "l'option --files attend au moins un chemin"},
      {{"--files", "--dry-run"}, "l'option --files attend au moins un chemin"},
      {{"--files-from"}, "l'option --files-from attend une valeur"},
      {{"--files-from="}, "l'option --files-from attend une valeur"},
      {{"--fi", "a"}, "option ambiguë : --fi (--files, --files-from)"},
      {{"--files=a"}, "l'option --files ne prend pas de valeur : --files=a"},
      {{"--null", "a"}, "l'option --null ne va qu'avec --files-from"},
      {{"--files", "--null", "a"}, "l'option --null ne va qu'avec --files-from"},
      {{"a", "b", "--bogus", "--files"}, "argument en trop : b"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.args));
    const parsed_command_line parsed = parse(r.args);
    const usage_error* error = std::get_if<usage_error>(&parsed);
    ASSERT_NE(error, nullptr);
    // The whole text is compared, so the synopsis, the error line after it and the final newline
    // are all fixed.
    EXPECT_EQ(error->text, synopsis + "tocrlf: erreur : " + r.problem + "\n");
  }
}

TEST(ParseCommandLine, NamedPaths) {
  struct row {
    std::vector<std::string> args;
    std::vector<std::string> paths;
    std::string files_from;  // empty: none
    bool null_separated;
  };
  // Plain words become paths whether they stand before or after --files, and after "--" even words
  // that look like options do. A lone "-" is accepted as the value of --files-from and does not
  // land among the paths. The last --files-from wins.
  const row rows[] = {
      {{"--files", "a.txt", "dir"}, {"a.txt", "dir"}, "", false},
      {{"a.txt", "dir", "--files"}, {"a.txt", "dir"}, "", false},
      {{"--files", "--", "-a", "--files"}, {"-a", "--files"}, "", false},
      {{"--files-from", "-"}, {}, "-", false},
      {{"--files-from=list", "--null", "x"}, {"x"}, "list", true},
      {{"--files-from", "a", "--files-from", "b"}, {}, "b", false},
      {{"--files", "--files-from", "-", "x"}, {"x"}, "-", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.args));
    const parsed_command_line parsed = parse(r.args);
    const run_settings* s = std::get_if<run_settings>(&parsed);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->named_paths);
    EXPECT_EQ(s->paths, r.paths);
    // An absent list and an empty one would look alike here, but the usage error rows show that
    // "--files-from=" is refused, so "" can only mean none.
    EXPECT_EQ(s->files_from.value_or(""), r.files_from);
    EXPECT_EQ(s->null_separated, r.null_separated);
    // With named paths the plain words never reach the root, which keeps its default.
    EXPECT_EQ(s->root, ".");
  }
  // The counterpart without either option: the same kind of word sets the root and leaves the
  // paths empty. If another alternative came back, std::get would throw and fail the test.
  const run_settings plain = std::get<run_settings>(parse({"docs"}));
  EXPECT_FALSE(plain.named_paths);
  EXPECT_TRUE(plain.paths.empty());
  EXPECT_EQ(plain.root, "docs");
}

TEST(ParseCommandLine, HelpScreen) {
  // Descriptions start at column 21, counted from 0. "--ignore-gitattributes" is too long for
  // that, so its description goes on the next line.
  const std::string expected =
      "usage : tocrlf [-h] [--ext EXT] [--exclude EXCLUDE] [--dry-run] [--backup] [--jobs N] "
      "[--check] [--text] [--ignore-gitattributes] [--version] [root]\n"
      "   ou : tocrlf [options] --files PATH [PATH ...]\n"
      "   ou : tocrlf [options] --files-from LIST [--null] [PATH ...]\n"
      "\n"
      "Convertir LF/CR en CRLF\n"
      "\n"
      "argument positionnel :\n"
      "  root               Racine à traiter\n"
      "  PATH               Avec --files ou --files-from : fichier ou dossier à traiter\n"
      "\n"
      "options :\n"
      "  -h, --help         Affiche cette aide et quitte\n"
      "  --ext EXT          Extensions ciblées, séparées par des virgules (ex: .txt,.csv)\n"
      "  --exclude EXCLUDE  Répertoires à ignorer (séparés par des virgules)\n"
      "  --dry-run          Simule sans écrire\n"
      "  --backup           Sauvegarde .bak avant écriture\n"
      "  --jobs N           Fils de travail (défaut : processeurs logiques, au plus 8)\n"
      "  --check            Vérifie sans écrire ; statut 3 si des fichiers sont à convertir\n"
      "  --text             Convertit aussi les fichiers binaires (octet nul au début)\n"
      "  --ignore-gitattributes\n"
      "                     Ne tient pas compte des attributs .gitattributes du dépôt\n"
      "  --version          Affiche la version et quitte\n"
      "  --files            Traite les fichiers et dossiers PATH nommés, au lieu d'une racine\n"
      "  --files-from LIST  Traite aussi les chemins de LIST, un par ligne (- : entrée "
      "standard)\n"
      "  --null             Avec --files-from : chemins séparés par des octets nuls\n";
  // The first element spells out its type so that the list's element type can be deduced; the
  // others are converted to it. In the last one -h ends the reading, so --bogus after it is not
  // reported.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-h"},
                                               {"--help"},
                                               {"--he"},
                                               {"a", "--dry-run", "-h", "--bogus"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const parsed_command_line parsed = parse(args);
    const help_request* help = std::get_if<help_request>(&parsed);
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->text, expected);
  }
}

TEST(ParseCommandLine, SlashQuestionIsTheHelpOnlyWhereWindowsReadsItSo) {
  // The text that -h gives is the reference: /? must produce the same screen, not just the same
  // kind of result.
  const std::string help = std::get<help_request>(parse({"-h"})).text;
  struct row {
    std::vector<std::string> args;
    slash_question slash;
    std::string outcome;  // "help", "version", "root R" or "error: PROBLEM"
  };
  // Under the help reading, /? takes its turn from left to right like -h: an earlier --version or
  // unknown option wins. Only the exact word counts, so "/?x" is a root, and after "--" so is
  // "/?". Under the word reading it is a plain argument, and hence one too many after "docs".
  const row rows[] = {
      {{"/?"}, slash_question::help, "help"},
      {{"/?", "docs"}, slash_question::help, "help"},
      {{"docs", "/?"}, slash_question::help, "help"},
      {{"--dry-run", "/?", "--bogus"}, slash_question::help, "help"},
      {{"/?", "--version"}, slash_question::help, "help"},
      {{"--version", "/?"}, slash_question::help, "version"},
      {{"--bogus", "/?"}, slash_question::help, "error: option inconnue : --bogus"},
      // Never an option's value, as -h is not.
      {{"--ext", "/?"}, slash_question::help, "error: l'option --ext attend une valeur"},
      {{"--", "/?"}, slash_question::help, "root /?"},
      {{"/?x"}, slash_question::help, "root /?x"},
      {{"/?"}, slash_question::word, "root /?"},
      {{"docs", "/?"}, slash_question::word, "error: argument en trop : /?"},
  };
  for (const row& r : rows) {
    // The same arguments appear under both readings, so the trace has to name the reading too.
    SCOPED_TRACE(testing::PrintToString(r.args) +
                 (r.slash == slash_question::help ? " /? is help" : " /? is a word"));
    const parsed_command_line parsed = parse(r.args, r.slash);
    std::string outcome;
    if (const auto* h = std::get_if<help_request>(&parsed)) {
      outcome = "help";
      EXPECT_EQ(h->text, help);
    } else if (std::holds_alternative<version_request>(parsed)) {
      outcome = "version";
    } else if (const auto* s = std::get_if<run_settings>(&parsed)) {
      outcome = "root " + s->root;
    } else {
      const std::string& text = std::get<usage_error>(parsed).text;
      const std::string marker = "tocrlf: erreur : ";
      // Skips the synopsis and keeps only the problem, so the rows need not repeat it: "...
      // tocrlf: erreur : option inconnue : --bogus" becomes "error: option inconnue : --bogus".
      outcome = "error: " + text.substr(text.find(marker) + marker.size());
      outcome.pop_back();  // the newline
    }
    EXPECT_EQ(outcome, r.outcome);
  }
  // The build's own reading: Windows takes /? as the help, Linux as a root.
#ifdef _WIN32
  EXPECT_TRUE(std::holds_alternative<help_request>(parse({"/?"})));
#else
  EXPECT_EQ(std::get<run_settings>(parse({"/?"})).root, "/?");
#endif
}

TEST(ParseCommandLine, CheckIsADryRunThatKeepsTheOtherSettings) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--check"},
                                               {"--c", "--backup", "docs"},
                                               {"--dry-run", "--check"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const parsed_command_line parsed = parse(args);
    const run_settings* s = std::get_if<run_settings>(&parsed);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->check);
    EXPECT_TRUE(s->dry_run);
  }
  const run_settings backup = std::get<run_settings>(parse({"--c", "--backup", "docs"}));
  EXPECT_TRUE(backup.backup);
  EXPECT_EQ(backup.root, "docs");
  // The implication goes one way: --check sets the dry run, but --dry-run does not set the check.
  EXPECT_FALSE(std::get<run_settings>(parse({"--dry-run"})).check);
}

TEST(ParseCommandLine, TextAndIgnoreGitattributesAreFlagsOfTheirOwn) {
  const run_settings plain = std::get<run_settings>(parse({}));
  EXPECT_FALSE(plain.converts_binary);
  EXPECT_FALSE(plain.ignores_gitattributes);
  // Shortened names work for these flags too, as long as only one option starts that way.
  const run_settings both = std::get<run_settings>(parse({"--t", "--ignore", "docs"}));
  EXPECT_TRUE(both.converts_binary);
  EXPECT_TRUE(both.ignores_gitattributes);
  EXPECT_EQ(both.root, "docs");
  EXPECT_TRUE(std::get<run_settings>(parse({"--text"})).converts_binary);
  EXPECT_FALSE(std::get<run_settings>(parse({"--text"})).ignores_gitattributes);
  EXPECT_TRUE(std::holds_alternative<usage_error>(parse({"--text=yes"})));
}

TEST(ParseCommandLine, Jobs) {
  struct row {
    std::vector<std::string> args;
    unsigned jobs;  // 0: a usage error naming the value
  };
  // Only plain ASCII digits from 1 to 256 pass. Leading zeros are allowed, so "007" is 7; signs,
  // spaces, fractions, hexadecimal and other scripts' digits are refused. The twenty-digit value
  // exceeds 64 bits and must be refused, not wrapped into the range.
  const row rows[] = {
      {{"--jobs", "1"}, 1},   {{"--jobs=256"}, 256},
      {{"--j", "8"}, 8},      {{"--jobs", "4", "--jobs=2"}, 2},
      {{"--jobs=007"}, 7},    {{"--jobs=0"}, 0},
      {{"--jobs=257"}, 0},    {{"--jobs=1000"}, 0},
      {{"--jobs="}, 0},       {{"--jobs=-1"}, 0},
      {{"--jobs=+3"}, 0},     {{"--jobs= 3"}, 0},
      {{"--jobs=3 "}, 0},     {{"--jobs=2.5"}, 0},
      {{"--jobs=0x10"}, 0},   {{"--jobs=four"}, 0},
      {{"--jobs=\u0663"}, 0}, {{"--jobs=99999999999999999999"}, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.args));
    const parsed_command_line parsed = parse(r.args);
    if (r.jobs != 0) {
      ASSERT_TRUE(std::holds_alternative<run_settings>(parsed));
      EXPECT_EQ(std::get<run_settings>(parsed).jobs, r.jobs);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<usage_error>(parsed));
    const std::string& value = r.args.back();
    // Cuts the 7 characters of "--jobs=", since the message repeats only the value, unchanged:
    // "--jobs=3 " is reported with its trailing space, and "--jobs=" with nothing.
    const std::string given = value.starts_with("--jobs=") ? value.substr(7) : value;
    EXPECT_TRUE(std::get<usage_error>(parsed).text.ends_with(
        "tocrlf: erreur : l'option --jobs attend un nombre entier de 1 à 256 : " + given + "\n"));
  }
}

TEST(ParseCommandLine, JobsDefaultToTheUsableProcessorsUpToEight) {
  // For example, 4 processors give 4 jobs and 16 give 8; the lower bound keeps at least one job
  // even for a count of 0.
  const unsigned expected = std::clamp(platform::usable_processor_count(), 1u, 8u);
  EXPECT_EQ(std::get<run_settings>(parse({})).jobs, expected);
  EXPECT_EQ(default_job_count(), expected);
}

TEST(ParseCommandLine, VersionWinsWhereHelpWould) {
  // Whatever follows --version is not judged: "--vers a b" is no error, although two plain words
  // alone would be.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"},
                                               {"--v"},
                                               {"--vers", "a", "b"},
                                               {"x", "--version", "--bogus"},
                                               {"--version", "-h"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const parsed_command_line parsed = parse(args);
    const version_request* version = std::get_if<version_request>(&parsed);
    ASSERT_NE(version, nullptr);
    // The macro is joined to its neighbours as adjacent literals, so the build must define it as a
    // quoted string.
    EXPECT_EQ(version->text, "tocrlf " TOCRLF_VERSION "\n");
  }
  // Between the two, the one further left wins.
  EXPECT_TRUE(std::holds_alternative<help_request>(parse({"-h", "--version"})));
}

TEST(ParseCommandLine, FirstProblemFromTheLeftWins) {
  const parsed_command_line parsed = parse({"--bogus", "-h"});
  ASSERT_TRUE(std::holds_alternative<usage_error>(parsed));
}

TEST(ParseCommandLine, ProgramNameIsTheBaseName) {
#ifdef _WIN32
  // Either separator, and without the program suffix in any case.
  const std::vector<std::string> names = {"tocrlf-dev", "C:\\bin/tocrlf-dev.exe",
                                          "..\\tocrlf-dev.EXE"};
#else
  const std::vector<std::string> names = {"tocrlf-dev", "./build/tocrlf-dev"};
#endif
  for (const std::string& argv0 : names) {
    SCOPED_TRACE(argv0);
    // Calls the parser directly, because parse would put its own program path first. The name
    // differs from "tocrlf", so a name fixed in the messages would fail here.
    const std::vector<std::string> command_line = {argv0, "--bogus"};
    const parsed_command_line parsed = parse_command_line(command_line);
    ASSERT_TRUE(std::holds_alternative<usage_error>(parsed));
    EXPECT_TRUE(std::get<usage_error>(parsed).text.starts_with("usage : tocrlf-dev [-h]"));
    // The name must appear in the error line as well as in the usage; the leading newline shows
    // that the error starts a line of its own.
    EXPECT_NE(std::get<usage_error>(parsed).text.find("\ntocrlf-dev: erreur : "),
              std::string::npos);
  }
}

}  // namespace
}  // namespace cli
