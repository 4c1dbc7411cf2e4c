#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes text/unicode_tables.inc from the Unicode Character Database.

    python3 tools/gen_unicode_tables.py [UCD_DIR] [--output FILE]

UCD_DIR must hold UnicodeData.txt, SpecialCasing.txt, PropList.txt and
DerivedCoreProperties.txt of one Unicode version; it defaults to where the
Debian package unicode-data installs them. The build never runs this script:
the output is committed, so rerun it by hand when moving to a new version.
"""

import argparse
import pathlib
import re
import sys

REPO_ROOT = pathlib.Path(__file__).resolve().parent.parent
DEFAULT_UCD_DIR = pathlib.Path("/usr/share/unicode")
DEFAULT_OUTPUT = REPO_ROOT / "text" / "unicode_tables.inc"

# text/unicode.cc relies on these facts instead of looking them up, so a new
# Unicode version that broke them must stop the generator.
ASCII_UPPER = range(ord("A"), ord("Z") + 1)
ASCII_WHITE_SPACE = [(0x09, 0x0D), (0x20, 0x20)]
CAPITAL_SIGMA = 0x03A3
SMALL_SIGMA = 0x03C3
SMALL_FINAL_SIGMA = 0x03C2

UCD_FILES = [
    "UnicodeData.txt",
    "SpecialCasing.txt",
    "PropList.txt",
    "DerivedCoreProperties.txt",
]

# No case mapping in the UCD is longer than three code points; a longer one
# means a line was misread.
MAX_MAPPING_LENGTH = 3


def require(condition, message):
    if not condition:
        sys.exit(f"gen_unicode_tables.py: {message}")


def data_rows(path):
    """Yields the stripped ';'-separated fields of each data line of `path`."""
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [field.strip() for field in line.split(";")]


def unicode_version(path):
    """The version that the first line of a UCD file such as
    '# PropList-15.0.0.txt' names."""
    with open(path, encoding="utf-8") as f:
        first_line = f.readline()
    match = re.match(r"#\s*\S+-(\d+\.\d+\.\d+)\.txt", first_line)
    require(match, f"{path}: no version in first line {first_line!r}")
    return match.group(1)


def code_points(field):
    return [int(cp, 16) for cp in field.split()]


def property_ranges(path, name):
    """Sorted, merged [first, last] ranges of the code points having binary
    property `name`."""
    ranges = []
    for fields in data_rows(path):
        if fields[1] != name:
            continue
        first, _, last = fields[0].partition("..")
        ranges.append((int(first, 16), int(last or first, 16)))
    require(ranges, f"{path}: no code points with property {name}")
    ranges.sort()
    merged = [list(ranges[0])]
    for first, last in ranges[1:]:
        if first <= merged[-1][1] + 1:
            merged[-1][1] = max(merged[-1][1], last)
        else:
            merged.append([first, last])
    return [tuple(r) for r in merged]


def full_lower_mappings(ucd_dir):
    """{code point: [lower-case code points]} for every code point that does
    not lower-case to itself outside any condition."""
    mappings = {}
    for fields in data_rows(ucd_dir / "UnicodeData.txt"):
        if fields[13]:
            mappings[int(fields[0], 16)] = code_points(fields[13])
    sigma_rows = []
    for fields in data_rows(ucd_dir / "SpecialCasing.txt"):
        code_point = int(fields[0], 16)
        conditions = fields[4] if len(fields) > 4 else ""
        if conditions:
            if code_point == CAPITAL_SIGMA:
                sigma_rows.append((code_points(fields[1]), conditions))
            continue
        mappings[code_point] = code_points(fields[1])
    require(
        sigma_rows == [([SMALL_FINAL_SIGMA], "Final_Sigma")],
        f"U+03A3 has unexpected conditional mappings {sigma_rows}",
    )
    require(
        mappings.get(CAPITAL_SIGMA) == [SMALL_SIGMA],
        "U+03A3 no longer lower-cases to U+03C3",
    )
    return {cp: lower for cp, lower in mappings.items() if lower != [cp]}


def lower_runs(single_mappings):
    """Groups {code point: lower} into runs (first, last, delta, stride):
    first, first + stride, ... last all map to themselves plus delta. Case
    pairs usually sit next to each other (stride 2) or in parallel blocks
    (stride 1), so this takes about an eighth of the entries of a list of
    pairs."""
    runs = []
    for code_point, lower in sorted(single_mappings.items()):
        delta = lower - code_point
        if runs:
            first, last, run_delta, stride = runs[-1]
            step = code_point - last
            extends = step == stride or (first == last and step <= 2)
            if run_delta == delta and extends:
                runs[-1] = (first, code_point, delta, step)
                continue
        runs.append((code_point, code_point, delta, 1))
    expanded = {
        cp: cp + delta
        for first, last, delta, stride in runs
        for cp in range(first, last + 1, stride)
    }
    require(expanded == single_mappings, "runs do not reproduce the mappings")
    require(all(a[1] < b[0] for a, b in zip(runs, runs[1:])), "runs overlap")
    return runs


def hex_cp(code_point):
    return f"0x{code_point:04X}"


def hex_list(code_points):
    return ", ".join(map(hex_cp, code_points))


def range_table(name, ranges):
    rows = "".join(f"    {{{hex_cp(a)}, {hex_cp(b)}}},\n" for a, b in ranges)
    return f"constexpr code_point_range {name}[] = {{\n{rows}}};\n"


def render(version, white_space, cased, case_ignorable, runs, expansions):
    width = max(map(len, expansions.values()))
    run_rows = "".join(
        f"    {{{hex_cp(first)}, {hex_cp(last)}, {delta}, {stride}}},\n"
        for first, last, delta, stride in runs
    )
    expansion_rows = "".join(
        f"    {{{hex_cp(cp)}, {len(lower)}, {{{hex_list(lower)}}}}},\n"
        for cp, lower in sorted(expansions.items())
    )
    return f"""\
// Generated by tools/gen_unicode_tables.py from the Unicode {version}
// Character Database; do not edit. Regenerate with
//   python3 tools/gen_unicode_tables.py [UCD_DIR]
// where UCD_DIR (default /usr/share/unicode, Debian package unicode-data)
// holds UnicodeData.txt, SpecialCasing.txt, PropList.txt and
// DerivedCoreProperties.txt. Every table is sorted by code point.

#include <cstddef>
#include <cstdint>

namespace text::detail {{

struct code_point_range {{
  char32_t first;
  char32_t last;
}};

// first, first + stride, ... last lower-case to themselves plus delta.
struct lower_run {{
  char32_t first;
  char32_t last;
  std::int32_t delta;
  std::uint8_t stride;
}};

constexpr std::size_t k_max_lower_length = {width};

struct lower_expansion {{
  char32_t code_point;
  std::uint8_t length;
  char32_t lower[k_max_lower_length];
}};

// PropList.txt White_Space.
{range_table("k_white_space", white_space)}
// DerivedCoreProperties.txt Cased.
{range_table("k_cased", cased)}
// DerivedCoreProperties.txt Case_Ignorable.
{range_table("k_case_ignorable", case_ignorable)}
// Full lower-case mappings to a single code point: UnicodeData.txt overridden
// by the unconditional entries of SpecialCasing.txt.
constexpr lower_run k_lower_runs[] = {{
{run_rows}}};

// Full lower-case mappings to more than one code point; none of these code
// points is in k_lower_runs.
constexpr lower_expansion k_lower_expansions[] = {{
{expansion_rows}}};

}}  // namespace text::detail
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "ucd_dir", nargs="?", type=pathlib.Path, default=DEFAULT_UCD_DIR
    )
    parser.add_argument(
        "--output", type=pathlib.Path, default=DEFAULT_OUTPUT
    )
    args = parser.parse_args()
    ucd = args.ucd_dir
    for name in UCD_FILES:
        require((ucd / name).is_file(), f"{ucd / name} does not exist")

    # UnicodeData.txt is the one file without a version line.
    versioned = UCD_FILES[1:]
    versions = {name: unicode_version(ucd / name) for name in versioned}
    require(
        len(set(versions.values())) == 1,
        f"{ucd} mixes Unicode versions: {versions}",
    )
    version = versions[versioned[0]]

    white_space = property_ranges(ucd / "PropList.txt", "White_Space")
    core = ucd / "DerivedCoreProperties.txt"
    cased = property_ranges(core, "Cased")
    case_ignorable = property_ranges(core, "Case_Ignorable")

    mappings = full_lower_mappings(ucd)
    singles = {cp: low[0] for cp, low in mappings.items() if len(low) == 1}
    expansions = {cp: low for cp, low in mappings.items() if len(low) > 1}
    require(expansions, "no lower-case mapping longer than one code point")
    width = max(map(len, expansions.values()))
    require(width <= MAX_MAPPING_LENGTH, f"a mapping of {width} code points")

    ascii_singles = {cp: low for cp, low in singles.items() if cp < 0x80}
    require(
        ascii_singles == {cp: cp + 0x20 for cp in ASCII_UPPER},
        "ASCII lower-case mappings are no longer just A-Z to a-z",
    )
    require(
        all(cp >= 0x80 for cp in expansions),
        "an ASCII character lower-cases to several code points",
    )
    require(
        [r for r in white_space if r[0] < 0x80] == ASCII_WHITE_SPACE,
        "ASCII White_Space is no longer TAB..CR and SPACE",
    )

    runs = lower_runs(singles)
    tables = render(
        version, white_space, cased, case_ignorable, runs, expansions
    )
    args.output.write_text(tables, encoding="utf-8")
    print(
        f"{args.output}: Unicode {version}, {len(white_space)} White_Space, "
        f"{len(cased)} Cased, {len(case_ignorable)} Case_Ignorable ranges, "
        f"{len(runs)} lower-case runs covering {len(singles)} code points, "
        f"{len(expansions)} mapping(s) to up to {width} code points"
    )


if __name__ == "__main__":
    main()
