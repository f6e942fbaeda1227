#!/usr/bin/env bash
# The serve examples name only what exists: every option of the systemd
# unit's ExecStart is one `serve --help` lists, and the nginx example passes
# the webhook's default path alone.
#   bash serve_examples_test.sh TOOL UNIT NGINX_CONF
set -uo pipefail
tool=$1 unit=$2 nginx=$3
failed=0
listed=$("$tool" serve --help | grep -o -- '--[a-z][a-z-]*' | sort -u)
exec_start=$(sed -n '/^ExecStart=/,/[^\\]$/p' "$unit")
for option in $(grep -o -- '--[a-z][a-z-]*' <<<"$exec_start" | sort -u); do
  if ! grep -qx -- "$option" <<<"$listed"; then
    echo "$unit: ExecStart names $option, which serve --help does not list"
    failed=1
  fi
done
grep -q 'ExecStart=.* serve ' <<<"$(tr -d '\\\n' <<<"$exec_start")" ||
  { echo "$unit: ExecStart does not run serve"; failed=1; }
passed=$(grep -o 'location [^{]*' "$nginx" | grep -v 'location /[[:space:]]*$')
if [ "$passed" != "location = /webhook " ]; then
  echo "$nginx: passes more than /webhook: $passed"
  failed=1
fi
exit $failed
