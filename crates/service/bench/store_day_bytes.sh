#!/usr/bin/env bash
# What a day's run over the recipients' store writes, by file: make_export.awk's
# export of ROWS rows, VERSION 1 as the first run (--init-store) and VERSION 2
# as the day measured (about 1% changed, 0.5% gone, 0.5% new).
#
#   bash crates/service/bench/store_day_bytes.sh [ROWS] [TOOL]
#
# The bytes are what the day's process handed to write(2) and pwrite(2)
# (strace), so the WAL's frames, each frame a spill of the cache wrote again,
# and the checkpoint's pages into the database all count; a temporary file
# of SQLite's shows under its own name. The document is left out.
# Needs the default preset built (or TOOL) and strace. Not run in CI.
set -euo pipefail
cd "$(dirname "$0")/../../.."

rows=${1:-50000}
tool=${2:-$PWD/build/default/crates/service/tools/recipient-ingest}
awk_file=$PWD/crates/service/bench/make_export.awk
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

awk -v ROWS="$rows" -v VERSION=1 -f "$awk_file" >day1.tsv
awk -v ROWS="$rows" -v VERSION=2 -f "$awk_file" >day2.tsv
"$tool" day1.tsv --store store.db --init-store --output /dev/null
strace -f -y -e trace=write,pwrite64,writev,pwritev -o trace.log \
  "$tool" --threads 1 day2.tsv --store store.db --output report.json
keys=$(grep -o '"\(new\|changed\|removed\)_recipients": \[[^]]*\]' report.json |
  awk -F'"' '{ n += (NF - 3) / 2 } END { print n }')
echo "page size: $(sqlite3 store.db 'PRAGMA page_size' 2>/dev/null || echo '?')"
awk -v keys="$keys" -v report="$work/report.json" '
  match($0, /<[^>]*>/) && $NF ~ /^[0-9]+$/ {
    file = substr($0, RSTART + 1, RLENGTH - 2)
    # The document: written to a file without a name, then linked.
    if (file == report || file ~ /\/#[0-9]+$/) next
    sub(/.*\//, "", file); sub(/^etilqs_.*/, "(SQLite temporary file)", file)
    bytes[file] += $NF; total += $NF
  }
  END {
    for (file in bytes) printf "%12d  %s\n", bytes[file], file
    printf "%12d  in all, for %d changed keys: %.0f bytes a key\n",
      total, keys, total / keys
  }' trace.log
