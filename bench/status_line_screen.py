#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""How much of a long run the status line is on screen.

  status_line_screen.py TOCRLF WORK [file|terminal ...] [-- ARGS...]

Runs `TOCRLF ARGS` (default: --jobs 1 --backup) on a fresh copy of a tree
of 100,000 small LF files in 1,000 directories (made once in
WORK/pristine), on a pseudo-terminal of 120 columns that standard error is
on, with standard output sent to a file in WORK or to that same terminal.
What reaches the terminal is recorded with the time of each read, then
replayed into a screen model (carriage return, line feed, characters over
cells) and looked at every 50 ms from the first second on: a sample counts
when the cursor's row holds the status line. Also tells whether the screen
at the end is plain: empty when standard output went to the file, else its
lines and the summary, nothing more.
"""
import codecs
import fcntl
import os
import pty
import shutil
import struct
import sys
import termios
import time

COLUMNS, ROWS = 120, 40
MARK = " entrées examinées, "
SAMPLE_EVERY = 0.05


def make_tree(root):
    os.makedirs(root + ".tmp")
    for d in range(1000):
        directory = os.path.join(root + ".tmp", f"dir{d:03}")
        os.mkdir(directory)
        for f in range(100):
            with open(os.path.join(directory, f"file{f}.txt"), "wb") as out:
                out.write(b"line one\nline two\n")
    os.rename(root + ".tmp", root)


def record(exe, args, tree, out_path):
    """Runs the tool; returns (exit status, [(seconds, bytes)], duration)."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        os.close(master)
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        if out_path:
            os.dup2(os.open(out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644), 1)
        else:
            os.dup2(slave, 1)
        os.dup2(slave, 2)
        os.chdir(tree)
        os.execv(exe, [exe] + args)
    os.close(slave)
    chunks = []
    while True:
        try:
            data = os.read(master, 65536)
        except OSError:  # EIO once the child is gone
            break
        if not data:
            break
        chunks.append((time.monotonic() - start, data))
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), chunks, time.monotonic() - start


class screen:
    def __init__(self):
        self.rows = [[]]
        self.column = 0
        self.decoder = codecs.getincrementaldecoder("utf-8")("replace")

    def feed(self, data):
        for ch in self.decoder.decode(data):
            if ch == "\r":
                self.column = 0
            elif ch == "\n":
                self.rows.append([])
            else:
                row = self.rows[-1]
                if len(row) <= self.column:
                    row.extend(" " * (self.column + 1 - len(row)))
                row[self.column] = ch
                self.column += 1

    def cursor_row(self):
        return "".join(self.rows[-1])

    def text(self):
        return "\n".join("".join(r).rstrip(" ") for r in self.rows)


def measure(exe, args, work, where):
    tree = os.path.join(work, "tree")
    shutil.rmtree(tree, ignore_errors=True)
    shutil.copytree(os.path.join(work, "pristine"), tree, symlinks=True)
    os.sync()
    out_path = os.path.join(work, "stdout.txt")
    status, chunks, duration = record(exe, args, tree, out_path if where == "file" else None)
    s = screen()
    shown = samples = i = 0
    t = 1.0
    while t < duration:
        while i < len(chunks) and chunks[i][0] <= t:
            s.feed(chunks[i][1])
            i += 1
        samples += 1
        shown += MARK in s.cursor_row()
        t += SAMPLE_EVERY
    for _, data in chunks[i:]:
        s.feed(data)
    if where == "file":
        with open(out_path, encoding="utf-8") as f:
            written = f.read()
        plain = s.text() == ""
    else:
        # One row per file, the summary, and the cursor on an empty row.
        written = s.text()
        rows = written.split("\n")
        plain = (rows[-1] == "" and rows[-2].startswith("Total: ") and
                 all(r.startswith(("fixed: ", "would fix: ")) for r in rows[:-2]))
    lines = written.count("\n")
    print(f"stdout to {where:8} run {duration:5.2f} s, status {status}, "
          f"{sum(len(d) for _, d in chunks)} bytes on the terminal, {lines} output lines: "
          f"status line shown in {shown} of {samples} samples "
          f"({100.0 * shown / max(samples, 1):.1f} %), screen at the end plain: {plain}")
    shutil.rmtree(tree)


def main():
    argv = sys.argv[1:]
    args = ["--jobs", "1", "--backup"]
    if "--" in argv:
        args = argv[argv.index("--") + 1:]
        argv = argv[:argv.index("--")]
    exe, work, *places = argv
    exe = os.path.abspath(exe)
    os.makedirs(work, exist_ok=True)
    if not os.path.isdir(os.path.join(work, "pristine")):
        make_tree(os.path.join(work, "pristine"))
    for where in places or ["file", "terminal"]:
        measure(exe, args, work, where)


if __name__ == "__main__":
    main()
