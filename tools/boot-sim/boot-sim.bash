# bash completion for boot-sim. The commands and each command's options come from boot-sim's own
# help, so they are those of the binary being completed.
_boot_sim() {
  local cur prev words cword
  _init_completion || return
  local tool=${words[0]}
  if ((cword == 1)); then
    local commands
    commands=$("$tool" --help 2>/dev/null | sed -n '/^commands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p')
    COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
    return
  fi
  local help
  help=$("$tool" "${words[1]}" --help 2>/dev/null)
  case $prev in
    --tpm) COMPREPLY=($(compgen -W "libtpms model swtpm swtpm:" -- "$cur")); compopt -o nospace; return ;;
    --interface) COMPREPLY=($(compgen -W "fifo crb" -- "$cur")); return ;;
    --mode) COMPREPLY=($(compgen -W "agile sha1" -- "$cur")); return ;;
    --banks | --tpm-banks) return ;;
  esac
  # An option whose help names a file or directory as its value (or as an optional one).
  if [[ $prev == --* ]] && grep -qE "^ +$prev \[?(FILE|ROM|DIR)" <<<"$help"; then
    if grep -qE "^ +$prev \[?DIR" <<<"$help"; then _filedir -d; else _filedir; fi
    return
  fi
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$(grep -oE '^ +--[a-z0-9-]+' <<<"$help") -h --help" -- "$cur"))
    return
  fi
  _filedir
}
complete -F _boot_sim boot-sim
