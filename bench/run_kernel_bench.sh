#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Times tocrlf on a real source tree, the Linux 6.1 sources of Debian's
# linux-source-6.1, beside ripgrep listing the same files with a line break
# that is not CR LF, and beside the floor program (bench/tree_floor.cc)
# reading every candidate and writing back those with a bare LF, as many
# bytes as their conversion holds (and, for comparison, at their own
# length, which allocates no block), all in one hyperfine session: the dry
# run on the LF tree and on a converted copy, and the real run, each timed
# run on a restored and synced copy, at --jobs 1 and the default. Installs linux-source-6.1, ripgrep and hyperfine with
# apt-get (as root), unpacks the sources once into WORK (about 3 GiB with
# the copies). With CPUS set to a list of processors (taskset's form,
# "0,1"), every timed command runs on those alone, to take the figures of a
# smaller machine on a larger one. With BEFORE set to other tocrlf
# binaries (paths separated by spaces, each named by its path), their dry
# runs and real run at the default jobs are timed in the same session, to
# compare builds. Run by hand; CI does not run it.
#
#   [CPUS=0,1] [BEFORE='path/to/tocrlf ...'] bench/run_kernel_bench.sh [WORK]
#   (WORK defaults to /tmp/tocrlf-kernel)
set -euo pipefail
cd "$(dirname "$0")/.."
work=${1:-/tmp/tocrlf-kernel}
build=build/bench

for package in linux-source-6.1 ripgrep hyperfine; do
  dpkg -s "$package" >/dev/null 2>&1 || apt-get install -y "$package" >/dev/null
done
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTOCRLF_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j2 --target tocrlf tree_floor >/dev/null
tool=$PWD/$build/tocrlf
floor=$PWD/$build/bench/tree_floor

exts=.c,.h,.rst,.yaml,.dts,.txt,.dtsi,.S,.sh,.json,.py,.pl,.rs,.svg
globs='*.{c,h,rst,yaml,dts,txt,dtsi,S,sh,json,py,pl,rs,svg}'
lf=$work/lf
converted=$work/crlf
real=$work/real
mkdir -p "$work"
if [ ! -d "$lf" ]; then
  mkdir -p "$lf.unpacking"
  tar -xf /usr/src/linux-source-6.1.tar.xz -C "$lf.unpacking" --strip-components=1
  mv "$lf.unpacking" "$lf"
fi
if [ ! -d "$converted" ]; then
  cp -a "$lf" "$converted.converting"
  "$tool" --ext "$exts" "$converted.converting" >/dev/null
  mv "$converted.converting" "$converted"
fi
sync

restore="rm -rf '$real' && cp -a '$lf' '$real' && sync"
pin=${CPUS:+taskset -c $CPUS }
suffix=${CPUS:+-on-$CPUS}
tool="$pin'$tool'"
floor="$pin'$floor'"
rg_on() { echo "${pin}rg -l --no-ignore --hidden -g '$globs' '(?:^|[^\\r])\$' '$1' >/dev/null || true"; }
mkdir -p "$work/results"
before=()
for other in ${BEFORE:-}; do
  before+=(--prepare true -n "LF tree: $other --dry-run" "$pin'$other' --dry-run --ext $exts '$lf' >/dev/null")
  before+=(--prepare true -n "converted tree: $other --dry-run" "$pin'$other' --dry-run --ext $exts '$converted' >/dev/null")
  before+=(--prepare "$restore" -n "real run: $other" "$pin'$other' --ext $exts '$real' >/dev/null")
done
hyperfine --style basic --warmup 2 --runs 10 "${before[@]}" \
  --export-markdown "$work/results/kernel$suffix.md" --export-json "$work/results/kernel$suffix.json" \
  --prepare true -n "LF tree: rg -l" "$(rg_on "$lf")" \
  --prepare true -n "LF tree: tocrlf --dry-run --jobs 1" "$tool --dry-run --jobs 1 --ext $exts '$lf' >/dev/null" \
  --prepare true -n "LF tree: tocrlf --dry-run" "$tool --dry-run --ext $exts '$lf' >/dev/null" \
  --prepare true -n "converted tree: rg -l" "$(rg_on "$converted")" \
  --prepare true -n "converted tree: tocrlf --dry-run --jobs 1" "$tool --dry-run --jobs 1 --ext $exts '$converted' >/dev/null" \
  --prepare true -n "converted tree: tocrlf --dry-run" "$tool --dry-run --ext $exts '$converted' >/dev/null" \
  --prepare "$restore" -n "real run: floor, write back at the converted length" "$floor --write-converted --ext $exts '$real'" \
  --prepare "$restore" -n "real run: floor, write back at the same length" "$floor --write --ext $exts '$real'" \
  --prepare "$restore" -n "real run: tocrlf --jobs 1" "$tool --jobs 1 --ext $exts '$real' >/dev/null" \
  --prepare "$restore" -n "real run: tocrlf" "$tool --ext $exts '$real' >/dev/null"
rm -rf "$real"
