// SPDX-License-Identifier: MIT
// --files and --files-from on real trees: links judged against the working
// directory, files outside it, devices and pipes, lists on standard input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::child_options;
using test_support::child_result;
using test_support::give_to_child;
using test_support::make_directories;
using test_support::read_file;
using test_support::run_tocrlf;
using test_support::temp_dir;
using test_support::write_file;

// The working directory is `work`, beside a folder `outside` of it.
class TocrlfNamedFiles : public testing::Test {
 protected:
  // Both folders exist before a test begins. Lists and FIFOs are mostly put beside them, directly
  // in m_dir, where a run inside `work` does not come across them as candidates.
  TocrlfNamedFiles() {
    make_directories(m_dir.path(), "work/dir");
    make_directories(m_dir.path(), "outside");
  }
  child_result run(const std::vector<std::string>& args, std::string stdin_path = {}) {
    give_to_child(m_dir.path());
    child_options options;
    options.working_directory = work("");
    options.stdin_path = std::move(stdin_path);
    return run_tocrlf(args, options);
  }
  std::string work(const std::string& relative) const { return m_dir / ("work/" + relative); }
  std::string outside(const std::string& relative) const { return m_dir / ("outside/" + relative); }
  // The target is stored as written, and a relative one is resolved from the folder that holds the
  // link, not from the working directory: "../top.txt" in dir/up.txt leads to work/top.txt.
  void link(const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), work(name).c_str()), 0) << name;
  }

  temp_dir m_dir;
};

TEST_F(TocrlfNamedFiles, LinksLeadNowhereOutOfTheWorkingDirectory) {
  write_file(work("a.md"), "a\n");
  write_file(work("top.txt"), "t\n");
  write_file(work("dir/b.txt"), "b\n");
  write_file(work("dir/c.md"), "c\n");
  write_file(outside("o.md"), "o\n");
  write_file(outside("plain.md"), "p\n");
  link("dir/c.md", "link-in.md");
  link("../outside/o.md", "link-out.md");
  link(outside("o.md"), "link-out-absolute.md");
  link("dir", "dir-link");
  link("../top.txt", "dir/up.txt");  // out of the named directory's own tree
  // Nothing ever writes to this FIFO, so a run that opened it for reading and waited would hang.
  ASSERT_EQ(::mkfifo(work("fifo.txt").c_str(), 0666), 0);

  // Of the nine names four give a conversion. The two links out, the link to a directory, the FIFO
  // and the device are passed over without a note. A named file is converted whatever its
  // extension, while a named directory gives only its candidates: dir/b.txt is taken from it,
  // dir/c.md is not.
  const child_result r =
      run({"--files", "a.md", "./dir/", "link-in.md", "link-out.md", "link-out-absolute.md",
           "dir-link", "fifo.txt", "/dev/null", "../outside/plain.md"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "fixed: a.md\nfixed: dir/b.txt\nfixed: link-in.md\nfixed: ../outside/plain.md\n"
            "Total: 4 fichier(s) converti(s).\n");
  // Converted through link-in.md, although the directory's own listing passed it over.
  EXPECT_EQ(read_file(work("dir/c.md")), "c\r\n");
  EXPECT_EQ(read_file(outside("plain.md")), "p\r\n");
  // Neither the relative nor the absolute link led to it, while plain.md in the same folder was
  // converted because it was named directly. The rule concerns links, not the place of a file.
  EXPECT_EQ(read_file(outside("o.md")), "o\n");
  EXPECT_EQ(read_file(work("top.txt")), "t\n");
}

TEST_F(TocrlfNamedFiles, ListsFromAFileOrFromStandardInput) {
  write_file(work("a b.bat"), "a\n");
  write_file(work("dir/line\nbreak.cmd"), "n\n");
  write_file(work("dir/c.cmd"), "c\n");
  write_file(work("untouched.bat"), "u\n");
  // A list written with CR LF and an empty line at its end: the CR must not become part of a name,
  // and the empty line names nothing.
  write_file(m_dir / "lines.lst", "a b.bat\r\ndir/c.cmd\r\n\r\n");
  // The length is given because a string built from the bare literal would stop at the first NUL.
  // The 28 bytes are 18 for the first name, 7 for the second, a NUL after each, and the literal's
  // own terminator, so the list ends with an empty name, which must be passed over.
  write_file(m_dir / "nul.lst", std::string("dir/line\nbreak.cmd\0a b.bat\0", 28));

  // The dry run and the check that follows write nothing, so the same files are still in LF for
  // the real run at the end.
  const child_result lines = run({"--files-from", m_dir / "lines.lst", "--dry-run"});
  EXPECT_EQ(lines.exit_status, 0) << lines.err;
  EXPECT_EQ(lines.out,
            "would fix: a b.bat\nwould fix: dir/c.cmd\nTotal: 2 fichier(s) à convertir.\n");

  // With --null a line feed is an ordinary character of a name, and the report prints it as it is.
  // Status 3 says that there are files to convert.
  const child_result nul = run({"--files-from", "-", "--null", "--check"}, m_dir / "nul.lst");
  EXPECT_EQ(nul.exit_status, 3) << nul.err;
  EXPECT_EQ(nul.out,
            "would fix: dir/line\nbreak.cmd\nwould fix: a b.bat\n"
            "Total: 2 fichier(s) à convertir.\n");

  // The command line's names come before those of the list. dir/c.cmd stands in both and is
  // reported and counted once.
  const child_result real = run({"--files-from=-", "dir/c.cmd"}, m_dir / "lines.lst");
  EXPECT_EQ(real.exit_status, 0) << real.err;
  EXPECT_EQ(real.out, "fixed: dir/c.cmd\nfixed: a b.bat\nTotal: 2 fichier(s) converti(s).\n");
  EXPECT_EQ(read_file(work("a b.bat")), "a\r\n");
  // Once paths are named, the working directory is not searched for others.
  EXPECT_EQ(read_file(work("untouched.bat")), "u\n");
}

TEST_F(TocrlfNamedFiles, AnInterruptEndsTheWaitForMorePaths) {
  write_file(work("a.txt"), "a\n");
  write_file(work("b.txt"), "b\n");
  const std::string fifo = m_dir / "paths";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  give_to_child(m_dir.path());
  // Held open for writing throughout: the list never ends by itself, nor
  // reaches the 64 KiB that are looked through before its first name.
  const int writer = ::open(fifo.c_str(), O_RDWR);
  // Opened for reading and writing, the FIFO does not wait for a reader to appear, and the name
  // written next stays in its buffer until the program reads it.
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "b.txt\n", 6), 6);
  child_options options;
  options.working_directory = work("");
  options.stdin_path = fifo;
  // The one line waited for is that of a.txt, which comes from the command line and so is
  // converted without the list.
  options.signal_after_lines = 1;
  options.signal_to_send = SIGINT;
  const child_result r = run_tocrlf({"--files-from", "-", "a.txt"}, options);
  ::close(writer);
  // 128 plus the signal's number, 2 for SIGINT.
  EXPECT_EQ(r.exit_status, 130);
  EXPECT_EQ(r.out, "fixed: a.txt\n");
  EXPECT_EQ(r.err, "tocrlf: exécution interrompue par le signal 2\n");
  // Its name was already in the pipe, but no name of the list had been taken when the interrupt
  // came.
  EXPECT_EQ(read_file(work("b.txt")), "b\n");
}

// The open of a FIFO waits for a writer: an interrupt ends that wait too.
TEST_F(TocrlfNamedFiles, AnInterruptEndsTheWaitForAListThatNoProgramWrites) {
  const std::string fifo = m_dir / "paths";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  give_to_child(m_dir.path());
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    child_options options;
    options.working_directory = work("");
    options.signal_once_open = fifo;
    options.signal_to_send = signal;
    const child_result r = run_tocrlf({"--files-from", fifo}, options);
    // The program ends by itself with a status, 130 for SIGINT and 143 for SIGTERM, instead of
    // dying from the signal.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_status, 128 + signal);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "tocrlf: exécution interrompue par le signal " + std::to_string(signal) + "\n");
  }
}

// What `cmd /u /c dir /b > list.txt` writes, UTF-16 without a byte order
// mark, or bytes with a NUL inside a name: no file is taken from the list.
TEST_F(TocrlfNamedFiles, AListByLinesThatHoldsANulEndsTheRunBeforeItsNames) {
  using std::literals::operator""s;
  write_file(work("a.txt"), "a\n");
  write_file(work("x"), "x\n");
  // A name cut at its NUL would be "x", which exists, so such a cut would show as a converted
  // file. a.txt stands whole before the NUL and must not be converted either: the list is refused
  // before its first name is used.
  write_file(m_dir / "nul.lst", "a.txt\nx\0.txt\n"s);
  write_file(m_dir / "unmarked.lst", "a\0.\0t\0x\0t\0\r\0\n\0"s);
  const std::string reason =
      " : elle contient un octet NUL (donnez --null, ou une liste UTF-16 avec sa marque d'ordre "
      "des octets)\n";

  const child_result from_file = run({"--files-from", m_dir / "nul.lst"});
  EXPECT_EQ(from_file.exit_status, 1);
  EXPECT_EQ(from_file.out, "");
  EXPECT_EQ(from_file.err, "tocrlf: lecture impossible de la liste " + m_dir / "nul.lst" + reason);

  const child_result from_input = run({"--files-from", "-"}, m_dir / "unmarked.lst");
  EXPECT_EQ(from_input.exit_status, 1);
  EXPECT_EQ(from_input.out, "");
  EXPECT_EQ(from_input.err, "tocrlf: lecture impossible de l'entrée standard" + reason);
  EXPECT_EQ(read_file(work("a.txt")), "a\n");
  EXPECT_EQ(read_file(work("x")), "x\n");
}

TEST_F(TocrlfNamedFiles, AFileIsReachedThroughADirectoryThatCannotBeListed) {
  write_file(work("dir/a.txt"), "a\n");
  give_to_child(m_dir.path());
  // Without read permission a listing of the folder fails, but a file in it can still be opened by
  // its name. Write permission stays, for whatever the run has to create beside the file.
  ASSERT_EQ(::chmod(work("dir").c_str(), 0300), 0);  // searched, not read
  const child_result r = run({"--files", "dir/a.txt"});
  ::chmod(work("dir").c_str(), 0700);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "fixed: dir/a.txt\nTotal: 1 fichier(s) converti(s).\n");
  EXPECT_EQ(read_file(work("dir/a.txt")), "a\r\n");
}

TEST_F(TocrlfNamedFiles, AMissingPathOrListEndsTheRunWithItsReport) {
  write_file(work("a.txt"), "a\n");
  write_file(work("b.txt"), "b\n");
  const child_result missing = run({"--files", "a.txt", "gone.txt", "b.txt"});
  EXPECT_EQ(missing.exit_status, 1);
  // Names are handled in their order: a.txt was converted before the missing path was met, b.txt
  // after it is left, and no total is printed.
  EXPECT_EQ(missing.out, "fixed: a.txt\n");
  EXPECT_EQ(missing.err, "tocrlf: examen impossible de gone.txt : No such file or directory\n");
  EXPECT_EQ(read_file(work("b.txt")), "b\n");

  const child_result list = run({"--files-from", "gone.lst", "b.txt"});
  EXPECT_EQ(list.exit_status, 1);
  // A list that cannot be opened ends the run before the command line's own names are converted,
  // so b.txt stays as it was.
  EXPECT_EQ(list.out, "");
  EXPECT_EQ(list.err,
            "tocrlf: lecture impossible de la liste gone.lst : No such file or directory\n");
  EXPECT_EQ(read_file(work("b.txt")), "b\n");
}

// The list is read while the run goes on: named in itself, or found in a
// named directory, it is passed over with a note, from a file or from
// standard input alike, and the names after it are still those it held.
TEST_F(TocrlfNamedFiles, TheListIsNeverConvertedWhileItIsRead) {
  write_file(work("a.txt"), "a\n");
  write_file(work("z.txt"), "z\n");
  // The list names itself first, so the two names after it show that reading goes on past the
  // note.
  const std::string list = "list.txt\na.txt\nz.txt\n";
  write_file(work("list.txt"), list);
  const std::string note =
      "tocrlf: conversion ignorée pour list.txt : c'est la liste de chemins de cette exécution\n";
  const child_result dry = run({"--dry-run", "--files-from", "list.txt"});
  EXPECT_EQ(dry.exit_status, 0) << dry.err;
  EXPECT_EQ(dry.err, note);
  EXPECT_EQ(dry.out, "would fix: a.txt\nwould fix: z.txt\nTotal: 2 fichier(s) à convertir.\n");
  // Standard input gives the program no name for the list, yet the file must be recognised when
  // the list's first line leads to it.
  const child_result real = run({"--files-from", "-"}, work("list.txt"));
  EXPECT_EQ(real.exit_status, 0) << real.err;
  EXPECT_EQ(real.err, note);
  EXPECT_EQ(real.out, "fixed: a.txt\nfixed: z.txt\nTotal: 2 fichier(s) converti(s).\n");
  // A conversion in place would have added a CR to each line and moved the names still to be read.
  EXPECT_EQ(read_file(work("list.txt")), list);
  EXPECT_EQ(read_file(work("z.txt")), "z\r\n");
}

}  // namespace
