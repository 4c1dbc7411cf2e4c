#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Times tocrlf on generated trees beside yardsticks that handle the same
# candidate files: the floor program (bench/tree_floor.cc), `find ... -exec
# cat` to /dev/null for the dry run and `find ... -exec cp` into a fresh
# directory for the real run. Reports peak memory. Needs hyperfine and
# Google Benchmark (Debian: hyperfine, libbenchmark-dev), python3 and about
# 4 GiB in WORK. With BEFORE set to other tocrlf binaries (paths separated
# by spaces, each named by its file name), those are timed in the same runs,
# to compare builds; with JOBS set to numbers of jobs, this build is also
# timed with each of them.
#
#   [BEFORE='path/to/tocrlf ...'] [JOBS='1 4'] bench/run_tree_bench.sh [WORK]
#   (WORK defaults to /tmp/tocrlf-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
work=${1:-/tmp/tocrlf-bench}
build=build/bench

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTOCRLF_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j2 --target tocrlf tree_floor >/dev/null
tool=$PWD/$build/tocrlf
floor=$PWD/$build/bench/tree_floor

mkdir -p "$work"
for kind in small clean big; do
  [ -d "$work/$kind.pristine" ] || python3 bench/make_tree.py "$kind" "$work/$kind.pristine"
done

results=$work/results
mkdir -p "$results"
copies=$work/copies
for kind in small clean big; do
  pristine=$work/$kind.pristine
  tree=$work/$kind
  runs=$([ "$kind" = big ] && echo 5 || echo 10)
  restore="rm -rf '$tree' && cp -a '$pristine' '$tree'"
  # On the big tree the sync keeps the restore's own writeback out of the
  # timed run: a rewrite in place waits for pages still being written back,
  # a copy into new files does not. (On the small trees it would cost far
  # more than the runs.)
  [ "$kind" != big ] || restore="$restore && sync"
  # The candidates: .txt files outside .git, as the tool picks them.
  candidates="find '$tree' -name .git -prune -o -type f -name '*.txt'"
  before_dry=()
  before_real=()
  for before in ${BEFORE:-}; do
    name=$(basename "$before")
    before_dry+=(-n "$kind: $name --dry-run" "'$before' --dry-run '$tree' >/dev/null")
    before_real+=(-n "$kind: $name" "'$before' '$tree' >/dev/null")
  done
  for jobs in ${JOBS:-}; do
    before_dry+=(-n "$kind: tocrlf --dry-run --jobs $jobs" "'$tool' --dry-run --jobs $jobs '$tree' >/dev/null")
    before_real+=(-n "$kind: tocrlf --jobs $jobs" "'$tool' --jobs $jobs '$tree' >/dev/null")
  done
  # Synced once before the dry runs on every tree, so that the copy's
  # writeback does not run beside them.
  eval "$restore" && sync
  hyperfine --style basic --warmup 2 --runs "$runs" \
    --export-markdown "$results/$kind-dry.md" --export-json "$results/$kind-dry.json" \
    -n "$kind: floor, read only" "'$floor' '$tree'" \
    -n "$kind: find, cat" "$candidates -exec cat {} + >/dev/null" \
    "${before_dry[@]}" \
    -n "$kind: tocrlf --dry-run" "'$tool' --dry-run '$tree' >/dev/null"
  hyperfine --style basic --warmup 1 --runs "$runs" --prepare "$restore && rm -rf '$copies'" \
    --export-markdown "$results/$kind-real.md" --export-json "$results/$kind-real.json" \
    -n "$kind: floor, read and overwrite" "'$floor' --write '$tree'" \
    -n "$kind: find, cp" "mkdir '$copies' && $candidates -exec cp --parents -t '$copies' {} +" \
    "${before_real[@]}" \
    -n "$kind: tocrlf" "'$tool' '$tree' >/dev/null"
done
rm -rf "$copies"

peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }
peaks() {
  eval "rm -rf '$work/$3' && cp -a '$work/$3.pristine' '$work/$3'"
  echo "$1: dry run $(peak "$2" --dry-run "$work/$3"), real run $(peak "$2" "$work/$3")"
}
for kind in big small; do
  echo
  echo "Peak resident memory on $kind (KiB):"
  peaks "tocrlf" "$tool" "$kind"
  for before in ${BEFORE:-}; do peaks "$(basename "$before")" "$before" "$kind"; done
done
rm -rf "$copies" && mkdir "$copies"
echo "find, cp: $(/usr/bin/time -f %M sh -c "find '$work/big' -name '*.txt' -exec cp -t '$copies' {} +" 2>&1 | tail -n 1)"
rm -rf "$copies"
echo "Largest converted file (KiB): $(( $(stat -c %s "$work/big/big0.txt") / 1024 ))"
cat "$results"/*.md
echo
echo "Medians (ms):"
python3 - "$results" <<'PY'
import json, pathlib, sys
for path in sorted(pathlib.Path(sys.argv[1]).glob("*.json")):
    for r in json.loads(path.read_text())["results"]:
        print(f"{r['median'] * 1000:8.1f}  {r['command']}")
PY
