#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bash completion, sourced into a plain bash: options by prefix,
# directories (not files) for the root, files and directories for named
# paths and for the list, nothing for a value. Candidates
# are compared sorted.
# Usage: tocrlf_completion_test.sh COMPLETION_FILE
set -u
source "$1" || exit 1
cd "$(mktemp -d)" || exit 1
trap 'rm -rf "$PWD"' EXIT
mkdir docs data "my dir" -- -dashed
touch doc.txt

failures=0
expect() {
  local expected=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  _tocrlf
  local got
  got=$( ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' '|')
  if [[ $got != "$expected" ]]; then
    echo "completing [$*]: expected '$expected', got '$got'"
    failures=$((failures + 1))
  fi
}

expect '--dry-run|' tocrlf --dr
expect '--check|' tocrlf --c
expect '--version|' tocrlf --backup --v
expect '--exclude|--ext|' tocrlf --ex
expect 'data|docs|' tocrlf d
expect 'my dir|' tocrlf --check m
expect '' tocrlf --ext d
expect '' tocrlf --exc d
expect '--jobs|' tocrlf --j
expect '--ignore-gitattributes|' tocrlf --i
expect '--text|' tocrlf --dry-run --t
expect '' tocrlf --jobs d
expect '' tocrlf --ext = d
expect '-dashed|' tocrlf -- -
expect '--files|--files-from|' tocrlf --fi
expect 'data|doc.txt|docs|' tocrlf --files d
expect 'data|doc.txt|docs|' tocrlf --files-from d
expect 'data|doc.txt|docs|' tocrlf --files-from list.txt d
expect '-dashed|' tocrlf --files -- -
exit $((failures > 0))
