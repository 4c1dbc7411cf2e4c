#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tocrlf beside the tools that name files in a repository, on real ones:
#   git         git ls-files -z | tocrlf --files-from - --null
#   pre-commit  the hooks of .pre-commit-hooks.yaml, tried with try-repo and
#               run by a commit: the fixing hook converts and stops the
#               commit, the checking one stops it and converts nothing.
# Skipped (status 77) when git or pre-commit is not installed, unless
# TOCRLF_REQUIRE_TOOLS=1, as in CI, makes that a failure.
# Usage: named_files_in_a_repository_test.sh TOCRLF HOOKS_FILE git|pre-commit
set -u
tool=$1
hooks_file=$(realpath "$2")
mode=$3

for needed in git ${mode/git/}; do
  if ! command -v "$needed" >/dev/null; then
    echo "$needed is not installed"
    [[ ${TOCRLF_REQUIRE_TOOLS:-0} == 1 ]] && exit 1
    exit 77
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Nothing of the user's own set-up: no configuration, the tool under test
# first on PATH, pre-commit's environments in the scratch folder.
export HOME=$work/home GIT_CONFIG_NOSYSTEM=1 PRE_COMMIT_HOME=$work/pre-commit
export GIT_AUTHOR_NAME=test GIT_AUTHOR_EMAIL=test@example.com
export GIT_COMMITTER_NAME=test GIT_COMMITTER_EMAIL=test@example.com
mkdir -p "$HOME" "$work/bin"
ln -s "$(realpath "$tool")" "$work/bin/tocrlf"
export PATH=$work/bin:$PATH

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
# expect_file PATH CONTENT: the file holds exactly CONTENT (printf format).
expect_file() {
  local expected
  expected=$(printf "$2" | od -An -c)
  [[ $(od -An -c <"$1") == "$expected" ]] || fail "$1 holds $(od -An -c <"$1"), not $expected"
}
expect_status() {
  local expected=$1 got=$2 what=$3
  [[ $got == "$expected" ]] || fail "$what: status $got, not $expected"
}

repo=$work/repo
git init -q "$repo"
cd "$repo" || exit 1

if [[ $mode == git ]]; then
  mkdir -p "scripts/with space"
  printf 'a\n' >run.bat
  printf 'b\r\n' >clean.cmd
  printf 'c\n' >"scripts/with space/build.cmd"
  printf 'd\n' >"scripts/line
break.bat"
  printf 'e\n' >notes.md
  printf 'f\n' >untracked.bat
  git add run.bat clean.cmd scripts notes.md
  out=$(git ls-files -z -- '*.bat' '*.cmd' | tocrlf --files-from - --null)
  expect_status 0 $? "git ls-files -z | tocrlf --files-from - --null"
  expected=$'fixed: run.bat\nfixed: scripts/line\nbreak.bat\nfixed: scripts/with space/build.cmd\nTotal: 3 fichier(s) converti(s).'
  [[ $out == "$expected" ]] || fail "output: [$out]"
  expect_file run.bat 'a\r\n'
  expect_file "scripts/with space/build.cmd" 'c\r\n'
  expect_file "scripts/line
break.bat" 'd\r\n'
  expect_file notes.md 'e\n'
  expect_file untracked.bat 'f\n'
  # The files of the last commit's change, from a subdirectory.
  git commit -qm first
  printf 'g\n' >"scripts/with space/build.cmd"
  git commit -qam second
  out=$(cd scripts && git diff --name-only -z --relative HEAD~1 | tocrlf --files-from - --null --check)
  expect_status 3 $? "git diff --name-only -z | tocrlf --check"
  [[ $out == $'would fix: with space/build.cmd\nTotal: 1 fichier(s) à convertir.' ]] ||
    fail "check output: [$out]"
  # A commit that deletes a file: its name is filtered out of the recipe.
  git rm -q run.bat && git commit -qm third
  out=$(git diff --name-only -z --diff-filter=d HEAD~1 | tocrlf --files-from - --null --check)
  expect_status 0 $? "git diff --diff-filter=d | tocrlf --check after a deletion"

  # Every tracked file of a repository that holds binaries and keeps its
  # scripts LF: only the text that git lets be CR LF is converted, and git
  # then sees no binary and no LF script changed.
  other=$work/other
  git init -q "$other"
  cd "$other" || exit 1
  printf '* text=auto\n*.sh text eol=lf\n*.snk binary\n' >.gitattributes
  printf '#!/bin/sh\necho hi\n' >please.sh
  printf 'MZ\220\0\3\0\n\0\0\n' >tool.dll
  printf 'key\n\0\n' >sign.snk
  printf '\211PNG\r\n\032\n\0\0\0\rIHDR\n' >icon.png
  printf 'r\n' >readme.txt
  git add . && git commit -qm binaries
  out=$(git ls-files -z | tocrlf --files-from - --null 2>"$work/err")
  expect_status 0 $? "git ls-files -z | tocrlf over binaries and LF scripts"
  [[ $out == $'fixed: .gitattributes\nfixed: readme.txt\nTotal: 2 fichier(s) converti(s).' ]] ||
    fail "binaries output: [$out]"
  [[ $(cat "$work/err") == $'tocrlf: fichier binaire ignoré : icon.png\ntocrlf: fichier binaire ignoré : tool.dll' ]] ||
    fail "binaries notes: [$(cat "$work/err")]"
  expect_file please.sh '#!/bin/sh\necho hi\n'
  expect_file tool.dll 'MZ\220\0\3\0\n\0\0\n'
  numstat=$(git diff --numstat -- please.sh tool.dll sign.snk icon.png)
  [[ -z $numstat ]] || fail "git diff --numstat shows [$numstat]"
  [[ -z $(git status --porcelain -- please.sh tool.dll sign.snk icon.png) ]] ||
    fail "git status shows $(git status --porcelain)"
else
  hooks=$work/hooks
  git init -q "$hooks"
  cp "$hooks_file" "$hooks/.pre-commit-hooks.yaml"
  git -C "$hooks" add .pre-commit-hooks.yaml
  git -C "$hooks" commit -qm hooks
  rev=$(git -C "$hooks" rev-parse HEAD)
  use_hook() {
    printf 'repos:\n  - repo: %s\n    rev: %s\n    hooks:\n      - id: %s\n        files: %s\n' \
      "$hooks" "$rev" "$1" "'\\.(bat|cmd)\$'" >.pre-commit-config.yaml
  }

  use_hook tocrlf
  printf 'a\n' >run.bat
  printf 'n\n' >notes.md
  git add .pre-commit-config.yaml run.bat notes.md
  out=$(pre-commit try-repo "$hooks" tocrlf --files run.bat 2>&1)
  expect_status 1 $? "pre-commit try-repo with the fixing hook"
  [[ $out == *"files were modified by this hook"* ]] || fail "try-repo output: [$out]"
  expect_file run.bat 'a\r\n'

  printf 'a\n' >run.bat
  git add run.bat
  pre-commit install >/dev/null || fail "pre-commit install"
  out=$(git commit -qm first 2>&1)
  expect_status 1 $? "a commit with the fixing hook"
  git rev-parse -q --verify HEAD >/dev/null && fail "the commit was made"
  expect_file run.bat 'a\r\n'
  git add run.bat
  git commit -qm first >/dev/null 2>&1
  expect_status 0 $? "the commit once the converted file is added"
  [[ $(git show HEAD:run.bat | od -An -c) == "$(printf 'a\r\n' | od -An -c)" ]] ||
    fail "the commit holds run.bat as $(git show HEAD:run.bat | od -An -c)"
  expect_file notes.md 'n\n'  # left out by the configuration's files

  use_hook tocrlf-check
  printf 'b\n' >other.cmd
  git add .pre-commit-config.yaml other.cmd
  out=$(git commit -qm second 2>&1)
  expect_status 1 $? "a commit with the checking hook"
  [[ $out == *"would fix: other.cmd"* ]] || fail "check hook output: [$out]"
  [[ $(git rev-list --count HEAD) == 1 ]] || fail "the second commit was made"
  expect_file other.cmd 'b\n'

  # A repository that keeps every file LF in the working tree: the fixing
  # hook leaves them alone and the commit goes through, as git wants it.
  git reset -q
  use_hook tocrlf
  printf '* text=auto eol=lf\n' >.gitattributes
  printf 'c\n' >build.cmd
  git add .pre-commit-config.yaml .gitattributes build.cmd
  out=$(git commit -qm normalised 2>&1)
  expect_status 0 $? "a commit of an LF file where the attributes say eol=lf: [$out]"
  expect_file build.cmd 'c\n'
fi

exit $((failures > 0))
