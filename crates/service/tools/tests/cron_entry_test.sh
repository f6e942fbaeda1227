#!/usr/bin/env bash
# The crontab entry of the examples, checked as cron would take it: by the
# installed crontab's dry run where it has one, and for what that dry run
# lets through: a line continuation (cron has none), a % (it ends the
# command) and a command that is no full path (cron's PATH is /usr/bin:/bin).
# The README must show the entry as it is in the file.
#   bash cron_entry_test.sh CRONTAB_FILE README
set -uo pipefail
entry_file=$1
readme=$2
failed=0
fail() {
  printf '%s\n' "$*"
  failed=1
}

entries=$(grep -v -e '^[[:space:]]*#' -e '^[[:space:]]*$' "$entry_file")
[ -n "$entries" ] || fail "no entry in $entry_file"
while IFS= read -r line; do
  case $line in
    *\\) fail "ends with a backslash, which cron does not join: $line" ;;
  esac
  case $line in
    *%*) fail "holds a %, which ends a cron command: $line" ;;
  esac
  read -r -a fields <<<"$line"
  [ "${#fields[@]}" -ge 6 ] || fail "fewer than five times and a command: $line"
  case ${fields[5]:-} in
    /*) ;;
    *) fail "the command is not a full path: ${fields[5]:-}" ;;
  esac
  grep -qxF -- "$line" "$readme" || fail "the README does not show: $line"
done <<<"$entries"

if command -v crontab >/dev/null; then
  # -n only checks the file; no crontab is installed or changed.
  checked=$(crontab -n "$entry_file" 2>&1)
  status=$?
  case $checked in
    *"invalid option"* | *"usage"*)
      echo "this crontab has no dry run (-n); the form checks stand alone" ;;
    *) [ $status -eq 0 ] || fail "crontab -n refuses it: $checked" ;;
  esac
else
  echo "no crontab installed; the form checks stand alone"
fi
exit $failed
