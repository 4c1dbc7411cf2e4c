#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes a seeded benchmark tree for tocrlf.

  make_tree.py small|clean|big DIR [--seed N]

small: about 50,000 entries in 2,000 directories; half the files are .txt,
       30% of those with LF line breaks, the rest CR LF; a .git directory
       holds 5,000 more files.
clean: the same tree with every .txt already in CR LF form.
big:   eight 128 MiB .txt files with LF line breaks.
"""
import argparse
import os
import random

OTHER_SUFFIXES = [".c", ".h", ".md", ".json", ".png", ".py"]
WORDS = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu".split()


def text(rng, lines, newline):
    out = []
    for _ in range(lines):
        out.append(" ".join(rng.choice(WORDS) for _ in range(rng.randint(4, 12))))
    return (newline.join(out) + newline).encode()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def make_small(root, rng, lf_share):
    for top in range(40):
        for sub in range(50):
            d = os.path.join(root, f"pkg{top:02}", f"mod{sub:02}")
            os.makedirs(d)
            for i in range(22):
                lines = rng.randint(5, 60)
                if i % 2 == 0:
                    newline = "\n" if rng.random() < lf_share else "\r\n"
                    write(os.path.join(d, f"notes{i}.txt"), text(rng, lines, newline))
                else:
                    suffix = rng.choice(OTHER_SUFFIXES)
                    write(os.path.join(d, f"file{i}{suffix}"), text(rng, lines, "\n"))
    for pack in range(50):
        d = os.path.join(root, ".git", "objects", f"{pack:02x}")
        os.makedirs(d)
        for i in range(100):
            write(os.path.join(d, f"obj{i}.txt"), rng.randbytes(rng.randint(100, 2000)))


def make_big(root, rng):
    os.makedirs(root)
    block = text(rng, 1 << 16, "\n")
    size = 128 << 20
    data = (block * (size // len(block) + 1))[:size]
    for i in range(8):
        write(os.path.join(root, f"big{i}.txt"), data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kind", choices=["small", "clean", "big"])
    parser.add_argument("dir")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    if args.kind == "big":
        make_big(args.dir, rng)
    else:
        make_small(args.dir, rng, 0.3 if args.kind == "small" else 0.0)


if __name__ == "__main__":
    main()
