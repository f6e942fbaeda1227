# bash completion for recipient-ingest: its options, the values of --format,
# the store's commands, `serve`, and file names where a file is expected. Plain bash, so that it also works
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
      --github | --github-endpoint | --timeout | --deadline | --max-points | \
      --since | --since-run | --limit | --field | --listen | --admin-listen | \
      --admin-host | --webhook-path | --gather-delay | --reconcile | \
      --on-change | --max-connections | --lease-term | --store-schema | \
      --from-schema)
      # A column name, a size, a count, a project, a URL or seconds: nothing
      # to offer.
      return
      ;;
    --previous | --output | --write-snapshot | --token-file | --store | --from | \
      --journal | --webhook-secret-file)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -P "$pre" -f -- "$cur")
      return
      ;;
  esac
  # The store's commands: `history` and `store import|export|backup|forget`.
  local mode=${COMP_WORDS[1]-}
  if [[ $COMP_CWORD -ge 2 && $mode == history ]]; then
    [[ $cur == -* ]] &&
      mapfile -t COMPREPLY < <(compgen -W '--help --store --store-schema --since
        --report --output --field --since-run --limit' -- "$cur")
    return
  fi
  if [[ $COMP_CWORD -ge 2 && $mode == serve ]]; then
    [[ $cur == -* ]] &&
      mapfile -t COMPREPLY < <(compgen -W '--help --github --github-endpoint
        --token-file --store --store-schema --journal --webhook-secret-file
        --listen
        --admin-listen --admin-host --webhook-path --gather-delay --reconcile
        --on-change --timeout --wait-lock --lease-term --max-connections
        --quiet' -- "$cur")
    return
  fi
  if [[ $COMP_CWORD -ge 2 && $mode == store ]]; then
    if [[ $COMP_CWORD -eq 2 ]]; then
      mapfile -t COMPREPLY < <(compgen -W 'import export backup forget copy' -- "$cur")
    elif [[ $cur == -* ]]; then
      mapfile -t COMPREPLY < <(compgen -W '--help --store --store-schema
        --from --from-schema --output --wait-lock' -- "$cur")
    else
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
    return
  fi
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W '--help --version --format
      --id-column --previous --output --write-snapshot --summary
      --fail-on-changes --max-input-size --report --color --max-removed
      --previous-format --threads --wait-lock --github --github-endpoint
      --token-file --timeout --deadline --max-points
      --quiet --previous-missing-ok --first-run-unchanged --markdown-values
      --delimiter --encoding --store --store-schema --init-store' -- "$cur")
    return
  fi
  compopt -o filenames 2>/dev/null
  mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  if [[ $COMP_CWORD -eq 1 ]]; then
    mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -W 'history store serve' -- "$cur")
  fi
}
complete -F _recipient_ingest recipient-ingest
