# bash completion for kesdb: commands, their options, and file names.
_kesdb() {
  local cur prev words cword
  _init_completion || return
  local commands="info create index import export find scan append update delete undelete memo check repair reindex pack sort demo help"
  if [[ $cword -eq 1 ]]; then
    COMPREPLY=($(compgen -W "$commands --quiet --timeout --version --help" -- "$cur"))
    return
  fi
  case "${words[1]}" in
    index) [[ $cword -eq 2 ]] && { COMPREPLY=($(compgen -W "create list" -- "$cur")); return; } ;;
    memo) [[ $cword -eq 2 ]] && { COMPREPLY=($(compgen -W "get set" -- "$cur")); return; } ;;
  esac
  case "$prev" in
    --format) COMPREPLY=($(compgen -W "table box markdown csv json line" -- "$cur")); return ;;
    --type) COMPREPLY=($(compgen -W "bytes collated s16 u16 s32 u32 s64 u64 typed" -- "$cur")); return ;;
    --deleted) COMPREPLY=($(compgen -W "include only skip" -- "$cur")); return ;;
  esac
  if [[ "$cur" == -* ]]; then
    COMPREPLY=($(compgen -W "--help --format --fields --output --deleted --codepage --lossy --index --from --to --key --prefix --ge --le --hex --json --reverse --limit --create --on --expr --type --recno-order --raw" -- "$cur"))
    return
  fi
  _filedir '@(dbf|DBF|ix4|IX4|dbt|DBT|csv|CSV)'
}
complete -F _kesdb kesdb
