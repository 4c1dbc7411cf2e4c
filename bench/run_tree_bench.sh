#!/usr/bin/env bash
# Times tocrlf on generated trees beside the floor program (bench/tree_floor.cc)
# and reports peak memory. Needs hyperfine and Google Benchmark (Debian:
# hyperfine, libbenchmark-dev), python3 and about 3 GiB in WORK.
#
#   bench/run_tree_bench.sh [WORK]        (default /tmp/tocrlf-bench)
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
for kind in small clean big; do
  pristine=$work/$kind.pristine
  tree=$work/$kind
  runs=$([ "$kind" = big ] && echo 5 || echo 10)
  restore="rm -rf '$tree' && cp -a '$pristine' '$tree'"
  eval "$restore"
  hyperfine --style basic --warmup 2 --runs "$runs" \
    --export-markdown "$results/$kind-dry.md" \
    -n "$kind: floor, read only" "'$floor' '$tree'" \
    -n "$kind: tocrlf --dry-run" "'$tool' --dry-run '$tree' >/dev/null"
  hyperfine --style basic --warmup 1 --runs "$runs" --prepare "$restore" \
    --export-markdown "$results/$kind-real.md" \
    -n "$kind: floor, read and overwrite" "'$floor' --write '$tree'" \
    -n "$kind: tocrlf" "'$tool' '$tree' >/dev/null"
done

peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }
eval "rm -rf '$work/big' && cp -a '$work/big.pristine' '$work/big'"
echo
echo "Peak resident memory on big (KiB): dry run $(peak "$tool" --dry-run "$work/big"), real run $(peak "$tool" "$work/big")"
echo "Largest converted file (KiB): $(( $(stat -c %s "$work/big/big0.txt") / 1024 ))"
cat "$results"/*.md
