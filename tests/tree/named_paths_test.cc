// SPDX-License-Identifier: MIT
#include "tree/named_paths.h"

#include <gtest/gtest.h>

#include "cli/run.h"
#include "rewrite/fatal_error.h"
#include "tests/support/fake_file_system.h"

namespace tree {
namespace {

using cli::run;
using cli::run_settings;
using rewrite::fatal_error;

using test_support::fake_console;
using test_support::fake_file_system;
using test_support::native;
using test_support::settings_for;
using op = fake_file_system::operation;

// Parses the arguments, then calls next until it returns false, keeping the order in which paths
// come out. Nothing is caught here, so a list that cannot be read throws to the caller and the
// paths already taken are lost; read_list keeps them.
std::vector<std::string> paths_of(fake_file_system& fs, std::vector<std::string> args) {
  const run_settings settings = settings_for(std::move(args));
  named_paths named({settings.paths, settings.files_from, settings.null_separated}, fs);
  std::vector<std::string> out;
  for (std::string path; named.next(path);) out.push_back(path);
  return out;
}

// `text` in UTF-16 little-endian, after its byte order mark.
std::string utf16le(std::u16string_view text) {
  std::string out = "\xFF\xFE";
  for (const char16_t unit : text) {
    // The low byte goes first: U+00E9 becomes E9 00. A character above U+FFFF arrives as two
    // units, so U+1F600 (D83D DE00) becomes 3D D8 00 DE.
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
  }
  return out;
}

TEST(NamedPaths, ListsByLineOrByNulByte) {
  struct row {
    std::string name;
    std::string list;
    bool null_separated;
    std::vector<std::string> paths;
  };
  // Lists holding NULs are built with an explicit length, since a plain literal would end at its
  // first NUL. In the last row the length 6 leaves out the closing NUL unit, so the second name
  // ends with the list, and the added "x" is half a unit that must yield nothing. The byte order
  // mark literals are split because a hex escape would take in a following "a" or "b".
  const row rows[] = {
      {"lines", "a.txt\nsub/b.txt\n", false, {"a.txt", "sub/b.txt"}},
      {"CR LF lines, the last one unended",
       "a.txt\r\nb c.txt\r\nd",
       false,
       {"a.txt", "b c.txt", "d"}},
      {"only a final CR goes", "a\r\r\n\rb\r\n", false, {"a\r", "\rb"}},
      {"empty lines name nothing", "\n\r\na\n\n", false, {"a"}},
      {"a byte order mark at the start",
       "\xEF\xBB\xBF"
       "a\n\xEF\xBB\xBF"
       "b\n",
       false,
       {"a",
        "\xEF\xBB\xBF"
        "b"}},
      {"NUL-separated names keep any byte",
       std::string("a b\nc\r\0d\0\0e", 11),
       true,
       {"a b\nc\r", "d", "e"}},
      {"an empty list", "", false, {}},
      {"UTF-16 lines, as Windows PowerShell writes them",
       utf16le(u"\u00e9t\u00e9.txt\r\nb\r\n"),
       false,
       {"\xC3\xA9t\xC3\xA9.txt", "b"}},
      {"UTF-16 names ending at NUL units",
       utf16le(std::u16string(u"a\nb\0\U0001F600\0", 6)) + "x",
       true,
       {"a\nb", "\xF0\x9F\x98\x80"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fake_file_system fs;
    fs.add_file("list", r.list);
    std::vector<std::string> args = {"--files-from", "list"};
    if (r.null_separated) args.push_back("--null");
    EXPECT_EQ(paths_of(fs, args), r.paths);
    // Read in pieces of any size, the list says the same.
    fs.set_most_per_read(1);
    // One byte per read parts every CR from its LF, every byte order mark and every UTF-16 unit.
    // Each call builds a new named_paths, so the list is read again from its start.
    EXPECT_EQ(paths_of(fs, args), r.paths);
  }
}

// An empty failure means that the list was read to its end.
struct list_result {
  std::vector<std::string> paths;  // those taken before any failure
  std::string failure;
};

// The result is declared outside the try block, so the paths taken before a failure are still
// returned. The constructor is inside it, so the outcome is the same whether the failure comes
// from there or from next.
list_result read_list(fake_file_system& fs, std::vector<std::string> args) {
  const run_settings settings = settings_for(std::move(args));
  list_result out;
  try {
    named_paths named({settings.paths, settings.files_from, settings.null_separated}, fs);
    for (std::string path; named.next(path);) out.paths.push_back(path);
  } catch (const fatal_error& e) {
    out.failure = e.what();
  }
  return out;
}

// `count` names of 16 bytes each, line included: 4,096 fill 64 KiB.
std::string numbered_lines(int count, std::vector<std::string>& names) {
  std::string lines;
  for (int i = 0; i < count; ++i) {
    // Starting at 1,000,000,000 keeps ten digits for every count used here: "f", ten digits,
    // ".txt" and the line feed make 16 bytes. The names are appended to the caller's vector, which
    // is not cleared first.
    std::string name = std::to_string(1'000'000'000 + i) + ".txt";
    lines += "f" + name + "\n";
    names.push_back("f" + name);
  }
  return lines;
}

TEST(NamedPaths, ANulInAListReadByLinesEndsItBeforeAnyNameAfter) {
  using std::literals::operator""s;
  const std::string nul_byte =
      "lecture impossible de la liste list : elle contient un octet NUL (donnez --null, ou une "
      "liste UTF-16 avec sa marque d'ordre des octets)";
  const std::string nul_unit =
      "lecture impossible de la liste list : elle contient un caractère NUL (donnez --null)";
  std::vector<std::string> before_64k;
  const std::string filled_64k = numbered_lines(4096, before_64k);
  std::vector<std::string> unused;
  // 4,095 lines take 65,520 bytes and the 15 digits bring that to 65,535, so a NUL appended next
  // is the last byte of the first 64 KiB. With 4,096 full lines it would be the first byte after
  // them.
  const std::string short_of_64k = numbered_lines(4095, unused) + "123456789012345";
  std::string unmarked_utf16;
  // Each ASCII character is followed by a zero byte, which is its UTF-16 little-endian form. With
  // no mark in front, the list is read as bytes and the first zero is reported as a NUL byte, not
  // as a NUL unit.
  for (const char c : "a.txt\r\nb.txt\r\n"s) unmarked_utf16 += {c, '\0'};
  struct row {
    std::string name;
    std::string list;
    bool null_separated;
    std::vector<std::string> paths;
    std::string failure;
  };
  // The s suffix keeps the NULs inside the literals. A NUL within the first 64 KiB withholds even
  // complete names on earlier lines, as with "a.txt" in the third row; one just past it leaves the
  // 4,096 names before it taken.
  const row rows[] = {
      {"NUL in the first name", "x\0.txt\nb.txt\n"s, false, {}, nul_byte},
      {"UTF-16 without a mark", unmarked_utf16, false, {}, nul_byte},
      {"NUL in the last line, unended", "a.txt\nb\0"s, false, {}, nul_byte},
      {"NUL at the last byte of the first 64 KiB", short_of_64k + "\0\n"s, false, {}, nul_byte},
      {"NUL just after the first 64 KiB: the names before it are taken",
       filled_64k + "\0late.txt\nafter.txt\n"s, false, before_64k, nul_byte},
      {"a NUL unit in a marked UTF-16 list", utf16le(u"a\r\nb\0c\r\n"s), false, {}, nul_unit},
      {"NUL-separated names are unaffected", "x\0.txt\n\0"s, true, {"x", ".txt\n"}, ""},
      {"and so are marked UTF-16 ones", utf16le(u"a\0b\0"s), true, {"a", "b"}, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fake_file_system fs;
    fs.add_file("list", r.list);
    std::vector<std::string> args = {"--files-from", "list"};
    if (r.null_separated) args.push_back("--null");
    // The first size exceeds every list, 1,000 divides neither the 16-byte lines nor 64 KiB, and 1
    // is the smallest. The names taken before a failure must therefore not depend on how the reads
    // are cut.
    for (const std::size_t per_read : {std::size_t{1} << 20, std::size_t{1000}, std::size_t{1}}) {
      SCOPED_TRACE(per_read);
      fs.set_most_per_read(per_read);
      const list_result got = read_list(fs, args);
      EXPECT_EQ(got.paths, r.paths);
      EXPECT_EQ(got.failure, r.failure);
    }
  }
  // From standard input, the report names it.
  fake_file_system fs;
  fs.set_standard_input("x\0.txt\n"s);
  EXPECT_EQ(read_list(fs, {"--files-from", "-"}).failure,
            "lecture impossible de l'entrée standard : elle contient un octet NUL (donnez --null, "
            "ou une liste UTF-16 avec sa marque d'ordre des octets)");
}

TEST(NamedPaths, WordsComeBeforeTheListAndStandardInputIsADash) {
  fake_file_system fs;
  fs.set_standard_input("from-input\n");
  // The option stands before the words on the command line, yet the words still come out first.
  EXPECT_EQ(paths_of(fs, {"--files-from", "-", "first", "second"}),
            (std::vector<std::string>{"first", "second", "from-input"}));
  EXPECT_EQ(paths_of(fs, {"--files", "only"}), (std::vector<std::string>{"only"}));
}

TEST(NamedPaths, AListThatCannotBeReadEndsTheRun) {
  fake_file_system fs;
  EXPECT_THROW(paths_of(fs, {"--files-from", "missing"}), fatal_error);
  fs.add_file("list", "a\n");
  // The list exists this time, so the failure comes from reading it and not from finding it.
  fs.inject(op::read, "list", std::errc::io_error);
  try {
    paths_of(fs, {"--files-from", "list"});
    ADD_FAILURE() << "no failure";
  } catch (const fatal_error& e) {
    // The system's part of the message is built from the same error code, as its wording depends
    // on the platform's library.
    EXPECT_EQ(std::string(e.what()), "lecture impossible de la liste list : " +
                                         std::make_error_code(std::errc::io_error).message());
  }
  fs.inject(op::read, fake_file_system::k_standard_input, std::errc::bad_file_descriptor);
  EXPECT_THROW(paths_of(fs, {"--files-from", "-"}), fatal_error);
}

struct run_result {
  int status;
  std::string out;
  std::string err;
};

// Takes the arguments through the whole command, with a signal hook that always returns 0, and
// returns the exit status with what the console received.
run_result run_with(fake_file_system& fs, std::vector<std::string> args) {
  fake_console con;
  rewrite::conversion_options options;
  options.interrupt_signal = [] { return 0; };
  const int status = run(settings_for(std::move(args)), fs, con, options);
  return {status, con.out, con.err};
}

// A tree with files the walk would not select, a directory, links in and
// out of the working directory, a link to a directory and a device.
void add_named_tree(fake_file_system& fs) {
  fs.add_file("notes.md", "a\n");
  // Already CR LF, so naming it adds neither a line of output nor a unit to the total.
  fs.add_file("clean.txt", "a\r\n");
  fs.add_directory("docs");
  fs.add_file("docs/a.txt", "a\n");
  fs.add_file("docs/b.md", "b\n");
  fs.add_directory(".git");
  fs.add_file(".git/config", "c\n");
  fs.add_link("link.md", "docs/b.md");
  fs.add_outside_file("../outside.md", "o\n");
  fs.add_link("out.md", "../outside.md");
  fs.add_link("docs-link", "docs");
  fs.add_special("fifo.txt");
}

TEST(NamedPaths, EachPathIsTakenAsItIsInTheOrderGiven) {
  fake_file_system fs;
  add_named_tree(fs);
  // "./docs//" is reported as "docs/". The walk of docs leaves b.md out for its suffix, but
  // link.md leads to it, so it is converted under the link's name.
  const run_result r =
      run_with(fs, {"--files", "notes.md", "./docs//", "clean.txt", ".git/config", "link.md",
                    "out.md", "docs-link", "fifo.txt", "../outside.md"});
  EXPECT_EQ(r.status, 0);
  // Links and devices passed over leave no message, and the status stays 0.
  EXPECT_EQ(r.err, "");
  // Named files whatever their names; the directory walked as a root, its
  // selection by --ext; the link inside followed, the one out, the
  // directory link and the device passed over; a file that is no link
  // taken wherever it lies.
  EXPECT_EQ(r.out, native("fixed: notes.md\nfixed: docs/a.txt\nfixed: .git/config\n"
                          "fixed: link.md\nfixed: ../outside.md\n") +
                       "Total: 5 fichier(s) converti(s).\n");
  EXPECT_EQ(fs.content("docs/b.md"), "b\r\n");
  EXPECT_EQ(fs.content("docs/a.txt"), "a\r\n");
  EXPECT_EQ(fs.content("../outside.md"), "o\r\n");
}

TEST(NamedPaths, AFileNamedTwiceOrAlsoFoundInANamedDirectoryCountsOnce) {
  for (const std::vector<std::string>& mode :
       {std::vector<std::string>{}, {"--dry-run"}, {"--check"}, {"--jobs", "3"}}) {
    SCOPED_TRACE(testing::PrintToString(mode));
    fake_file_system fs;
    add_named_tree(fs);
    fs.add_file("list", "docs/a.txt\r\nlink.md\r\n");
    // The words are taken before the list: docs gives a.txt, the second docs/a.txt adds nothing,
    // and docs/b.md is new. The list then repeats both files, b.md through link.md, so each is
    // reported once, under the name that reached it first.
    std::vector<std::string> args = {"--files-from", "list", "docs", "docs/a.txt", "docs/b.md"};
    args.insert(args.end(), mode.begin(), mode.end());
    const run_result r = run_with(fs, args);
    // Only --dry-run and --check leave files unwritten. The empty mode is tested first because it
    // has no mode[0].
    const bool dry = !mode.empty() && mode[0] != "--jobs";
    const std::string line = dry ? "would fix: " : "fixed: ";
    EXPECT_EQ(r.out, native(line + "docs/a.txt\n" + line + "docs/b.md\n") +
                         (dry ? "Total: 2 fichier(s) à convertir.\n"
                              : "Total: 2 fichier(s) converti(s).\n"));
    // --check alone turns files left to convert into status 3; --dry-run finds the same two and
    // returns 0.
    EXPECT_EQ(r.status, mode == std::vector<std::string>{"--check"} ? 3 : 0);
    EXPECT_EQ(fs.calls_starting("write ").size(), dry ? 0u : 2u);
  }
}

TEST(NamedPaths, AMissingPathEndsTheRunWithItsReport) {
  for (const std::string missing : {"gone.txt", "nowhere/gone.txt", ""}) {
    SCOPED_TRACE(missing);
    fake_file_system fs;
    add_named_tree(fs);
    const run_result r = run_with(fs, {"--files", "notes.md", missing, "docs"});
    EXPECT_EQ(r.status, 1);
    // The file named before the missing one stays converted and reported, but no total follows,
    // and docs, named after it, is never reached.
    EXPECT_EQ(r.out, native("fixed: notes.md\n"));
    EXPECT_EQ(r.err, "tocrlf: examen impossible de " + native(missing) + " : " +
                         std::make_error_code(std::errc::no_such_file_or_directory).message() +
                         "\n");
    EXPECT_EQ(fs.content("docs/a.txt"), "a\n");
  }
}

TEST(NamedPaths, AnEmptyListConvertsNothing) {
  fake_file_system fs;
  add_named_tree(fs);
  fs.set_standard_input("");
  const run_result r = run_with(fs, {"--files-from", "-", "--null"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Total: 0 fichier(s) converti(s).\n");
  // An empty list is not the same as naming no path, which would walk the working directory: no
  // file is even read.
  EXPECT_TRUE(fs.calls_starting("read ").empty());
}

TEST(NamedPaths, AnUnreadableListIsAFailureBeforeAnyPath) {
  fake_file_system fs;
  add_named_tree(fs);
  // Although words come before the list, notes.md is left alone: the list's failure to open ends
  // the run before the first word is handled. A missing path, by contrast, stops the run only when
  // its turn comes.
  const run_result r = run_with(fs, {"--files-from", "missing.lst", "notes.md"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tocrlf: lecture impossible de la liste missing.lst : " +
                       std::make_error_code(std::errc::no_such_file_or_directory).message() + "\n");
  EXPECT_EQ(fs.content("notes.md"), "a\n");
}

}  // namespace
}  // namespace tree
