#!/usr/bin/env bash
# recipient-ingest over the recipients' store beside the same run over a
# snapshot: ROWS rows of make_export.awk (VERSION 1) as the previous run, and
# the same export with every 20th row's Discord id changed (5%) as this run.
#
#   BENCH_CORE=11 bash crates/service/bench/store_tool_bench.sh [ROWS]
#
# One core (taskset -c BENCH_CORE, default 1; --threads 1). Paired runs,
# BENCH_RUNS pairs (default 5), each from a fresh copy of the snapshot and of
# the store: CPU seconds (user + system, /usr/bin/time) of the snapshot run,
# then of the store run; the documents are compared byte for byte. Needs the
# default preset built. Not run in CI.
set -euo pipefail
cd "$(dirname "$0")/../../.."

rows=${1:-50000}
core=${BENCH_CORE:-1}
runs=${BENCH_RUNS:-5}
tool=$PWD/build/default/crates/service/tools/recipient-ingest
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "load: $(uptime)"
awk -v ROWS="$rows" -v VERSION=1 -f "$OLDPWD/crates/service/bench/make_export.awk" \
  >previous.tsv
awk -F'\t' -v OFS='\t' 'NR > 1 && NR % 20 == 0 { $6 = $6 "9" } 1' \
  previous.tsv >current.tsv
"$tool" previous.tsv --write-snapshot base.json --output /dev/null
"$tool" previous.tsv --store base.db --init-store --output /dev/null
ls -l base.json base.db | awk '{ print $5, $9 }'

cpu() { awk '{ printf "%.3f", $1 + $2 }' "$1"; }
for i in $(seq "$runs"); do
  cp base.json snap.json
  rm -f store.db store.db-wal store.db-shm
  cp base.db store.db
  /usr/bin/time -f '%U %S' -o t_snap taskset -c "$core" "$tool" --threads 1 \
    current.tsv --previous snap.json --write-snapshot snap.json >snap.out
  /usr/bin/time -f '%U %S' -o t_store taskset -c "$core" "$tool" --threads 1 \
    current.tsv --store store.db >store.out
  cmp -s snap.out store.out || { echo "documents differ" >&2; exit 1; }
  echo "pair $i: snapshot $(cpu t_snap) s, store $(cpu t_store) s"
done
grep -o '"changed_recipients": \[[^]]*\]' store.out | tr -cd ',' | wc -c |
  awk '{ print "changed:", $1 + 1 }'
