# bash completion for tocrlf: its options, and directory names for the root.

_tocrlf() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  local i
  COMPREPLY=()

  # After "--" every word is the root.
  for ((i = 1; i < COMP_CWORD; i++)); do
    if [[ ${COMP_WORDS[i]} == -- ]]; then
      _tocrlf_directories "$cur"
      return
    fi
  done

  # The value of --ext, --exclude or --jobs (any unique prefix of them, and the
  # "--ext=" form, which bash splits at the equals sign) is free text.
  case $prev in
    --ext | --exc | --excl | --exclu | --exclud | --exclude | --j | --jo | --job | --jobs | =) return ;;
  esac
  [[ $cur == = ]] && return

  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W '-h --help --ext --exclude --dry-run --backup
      --jobs --check --version --' -- "$cur")
  else
    _tocrlf_directories "$cur"
  fi
}

_tocrlf_directories() {
  # Names as names: a trailing slash, and spaces and the like escaped.
  compopt -o filenames 2>/dev/null
  mapfile -t COMPREPLY < <(compgen -d -- "$1")
}

complete -F _tocrlf tocrlf
