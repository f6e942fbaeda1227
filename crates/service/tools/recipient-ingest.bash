# bash completion for recipient-ingest: its options, the values of --format,
# and file names where a file is expected. Plain bash, so that it also works
# when sourced without the bash-completion package.
_recipient_ingest() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  local pre=''
  COMPREPLY=()
  # --format=VALUE: bash splits at "=" when COMP_WORDBREAKS holds it (the
  # default), else the option and its value come as one word.
  if [[ $prev == = && $COMP_CWORD -ge 2 ]]; then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  elif [[ $cur == --*=* ]]; then
    prev=${cur%%=*}
    pre=$prev=
    cur=${cur#*=}
  fi
  case $prev in
    --format)
      mapfile -t COMPREPLY < <(compgen -P "$pre" -W 'tsv csv jsonl' -- "$cur")
      return
      ;;
    --previous-format)
      mapfile -t COMPREPLY < <(compgen -P "$pre" -W 'json tsv csv jsonl' -- "$cur")
      return
      ;;
    --report)
      mapfile -t COMPREPLY < <(compgen -P "$pre" -W 'auto json text markdown' -- "$cur")
      return
      ;;
    --encoding)
      mapfile -t COMPREPLY < <(compgen -P "$pre" -W 'UTF-8 WINDOWS-1252 ISO-8859-1 UTF-16' -- "$cur")
      return
      ;;
    --delimiter)
      # ";" inserted bare would end the command: offer it escaped.
      mapfile -t COMPREPLY < <(compgen -P "$pre" -W "tab , '\\;'" -- "$cur")
      return
      ;;
    --color)
      mapfile -t COMPREPLY < <(compgen -P "$pre" -W 'auto always never' -- "$cur")
      return
      ;;
    --id-column | --max-input-size | --max-removed | --threads | --wait-lock | \
      --github | --github-endpoint | --timeout | --deadline | --max-points)
      # A column name, a size, a count, a project, a URL or seconds: nothing
      # to offer.
      return
      ;;
    --previous | --output | --write-snapshot | --token-file)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -P "$pre" -f -- "$cur")
      return
      ;;
  esac
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W '--help --version --format
      --id-column --previous --output --write-snapshot --summary
      --fail-on-changes --max-input-size --report --color --max-removed
      --previous-format --threads --wait-lock --github --github-endpoint
      --token-file --timeout --deadline --max-points
      --quiet --previous-missing-ok --first-run-unchanged --markdown-values
      --delimiter --encoding' -- "$cur")
    return
  fi
  compopt -o filenames 2>/dev/null
  mapfile -t COMPREPLY < <(compgen -f -- "$cur")
}
complete -F _recipient_ingest recipient-ingest
