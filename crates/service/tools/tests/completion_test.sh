#!/usr/bin/env bash
# The bash completion of recipient-ingest, loaded as bash-completion loads it:
# it offers every long option that --help lists, the values of --format, and
# files where a file is expected.
#   bash completion_test.sh TOOL COMPLETION_SCRIPT
set -uo pipefail
tool=$1
# shellcheck source=/dev/null
source "$2"

complete_line() {
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  _recipient_ingest
  printf '%s\n' "${COMPREPLY[@]}"
}

failed=0
expect() {
  local what=$1 expected=$2 actual=$3
  if [ "$actual" != "$expected" ]; then
    printf '%s:\n  expected: %q\n  actual:   %q\n' "$what" "$expected" \
      "$actual"
    failed=1
  fi
}

offered=$(complete_line recipient-ingest -- | sort)
listed=$("$tool" --help | grep -o -- '--[a-z][a-z-]*' | sort -u)
expect "options offered after --, against --help" "$listed" "$offered"
expect "--fo completes" "--format" "$(complete_line recipient-ingest --fo)"
expect "--format values" $'tsv\ncsv\njsonl' \
  "$(complete_line recipient-ingest --format '')"
# As bash splits "--format=" by default, and as one word otherwise.
expect "--format= values" $'tsv\ncsv\njsonl' \
  "$(complete_line recipient-ingest --format = '')"
expect "--report=m completes" "markdown" \
  "$(complete_line recipient-ingest --report = m)"
expect "--format=c as one word" "--format=csv" \
  "$(complete_line recipient-ingest --format=c)"
# Each value stands as a word of the command line once inserted.
expect "--delimiter values" $'tab\n,\n\\;' \
  "$(complete_line recipient-ingest --delimiter '')"

expect "the store's commands" $'import\nexport\nbackup\nforget\ncopy' \
  "$(complete_line recipient-ingest store '')"
expect "history's options" $'--since\n--since-run' \
  "$(complete_line recipient-ingest history --si)"
offered=$(complete_line recipient-ingest serve -- | sort)
listed=$("$tool" serve --help | grep -o -- '--[a-z][a-z-]*' | sort -u)
expect "serve's options offered after --, against serve --help" "$listed" \
  "$offered"

cd "$(mktemp -d)" || exit 1
touch rows.tsv prior.json
expect "ROWS is a file" "rows.tsv" "$(complete_line recipient-ingest ro)"
expect "--previous takes a file" "prior.json" \
  "$(complete_line recipient-ingest --previous pr)"
rm -f rows.tsv prior.json
rmdir "$PWD"
exit $failed
