# SPDX-License-Identifier: MIT
# bash completion for tocrlf: its options, directory names for the root,
# and file and directory names where --files or --files-from makes the
# words paths, or for the list of --files-from.

_tocrlf() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  local i names=_tocrlf_directories
  COMPREPLY=()

  # With --files or --files-from (or a unique prefix of them) the words
  # name files as well as directories; after "--" every word is a path.
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --files | --files-f*) names=_tocrlf_paths ;;
    esac
  done
  for ((i = 1; i < COMP_CWORD; i++)); do
    if [[ ${COMP_WORDS[i]} == -- ]]; then
      $names "$cur"
      return
    fi
  done

  # The list of --files-from is a file.
  case $prev in
    --files-f | --files-fr | --files-fro | --files-from)
      _tocrlf_paths "$cur"
      return
      ;;
  esac
  # The value of --ext, --exclude or --jobs (any unique prefix of them, and the
  # "--ext=" form, which bash splits at the equals sign) is free text.
  case $prev in
    --ext | --exc | --excl | --exclu | --exclud | --exclude | --j | --jo | --job | --jobs | =) return ;;
  esac
  [[ $cur == = ]] && return

  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W '-h --help --ext --exclude --dry-run --backup
      --jobs --check --text --ignore-gitattributes --version --files --files-from --null
      --' -- "$cur")
  else
    $names "$cur"
  fi
}

_tocrlf_directories() {
  # Names as names: a trailing slash, and spaces and the like escaped.
  compopt -o filenames 2>/dev/null
  mapfile -t COMPREPLY < <(compgen -d -- "$1")
}

_tocrlf_paths() {
  compopt -o filenames 2>/dev/null
  mapfile -t COMPREPLY < <(compgen -f -- "$1")
}

complete -F _tocrlf tocrlf
