#!/usr/bin/env bash
# recipient-ingest over the recipients' store beside the same run over a
# snapshot: ROWS rows of make_export.awk (VERSION 1) as the previous run, and
# the same export with every 20th row's Discord id changed (5%) as this run.
#
#   BENCH_CORE=11 bash crates/service/bench/store_tool_bench.sh [ROWS]
#
# One core (taskset -c BENCH_CORE, default 1; --threads 1). Paired runs,
# BENCH_RUNS pairs (default 5), each from a fresh copy of the snapshot and of
# the store, the two in turn first: the CPU (user + system, to the
# millisecond, from the shell's `times`) of each run, the store's over the
# snapshot's, and at the end the medians; the documents are compared byte
# for byte. Needs the default preset built. Not run in CI.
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

# Runs the tool with ARGS, its document in OUT, and sets `ms` to its CPU in
# milliseconds: the shell's children's times just before and just after.
timed() {
  local out=$1
  shift
  times >t0
  taskset -c "$core" "$tool" --threads 1 current.tsv "$@" >"$out"
  times >t1
  ms=$(awk 'function ms(t, p) {
      split(t, p, "m"); sub("s", "", p[2]); return (p[1] * 60 + p[2]) * 1000 }
    FNR == 2 { v[FILENAME] = ms($1) + ms($2) }
    END { printf "%.0f", v["t1"] - v["t0"] }' t0 t1)
}
snapshot_run() {
  timed snap.out --previous snap.json --write-snapshot snap.json
  snap=$ms
}
store_run() {
  timed store.out --store store.db
  store=$ms
}

: >pairs
for i in $(seq "$runs"); do
  cp base.json snap.json
  rm -f store.db store.db-wal store.db-shm
  cp base.db store.db
  if ((i % 2)); then
    snapshot_run
    store_run
  else
    store_run
    snapshot_run
  fi
  cmp -s snap.out store.out || { echo "documents differ" >&2; exit 1; }
  echo "$snap $store" >>pairs
  echo "pair $i: snapshot $snap ms, store $store ms"
done
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "median: snapshot $(awk '{ print $1 }' pairs | median) ms," \
  "store $(awk '{ print $2 }' pairs | median) ms," \
  "store over snapshot a pair $(awk '{ printf "%.3f\n", $2 / $1 }' pairs | median)"
grep -o '"changed_recipients": \[[^]]*\]' store.out | tr -cd ',' | wc -c |
  awk '{ print "changed:", $1 + 1 }'
