#!/usr/bin/env bash
# End-to-end speed of recipient-ingest: a synthetic export of ROWS rows and 16
# columns (TSV) against a snapshot of ROWS recipients. Beside it, in the same
# run, DuckDB (the npm package @duckdb/node-api) and daff (npm) do the keyed
# diff of the same files: DuckDB reads the export with read_csv and the
# snapshot with read_json (duckdb_diff.js), daff compares the two exports.
# On one core also: the tool over the recipients' store (--store, made from
# the previous export), and DuckDB keeping the previous recipients in a
# table of its own database file, replaced after the diff; each run from a
# fresh copy of that state.
#
#   bash crates/service/bench/ingest_bench.sh [ROWS]     (default 1000000)
#
# One core (taskset -c BENCH_CORE, default 1; the tool then maps on one
# thread and DuckDB runs with SET threads=1): CPU seconds (user + system) and
# peak resident memory, best of BENCH_RUNS (default 3). All cores: wall time,
# the tool with its default --threads and DuckDB with a thread per core.
# BENCH_DAFF=0 skips daff (about a minute at 1e6 rows).
#
# Builds the default preset if needed. The npm packages go into a temporary
# folder for this run only. Needs awk, taskset, /usr/bin/time, node and npm.
# Not run in CI.
set -euo pipefail
cd "$(dirname "$0")/../../.."

rows=${1:-1000000}
core=${BENCH_CORE:-1}
runs=${BENCH_RUNS:-3}
tool=build/default/crates/service/tools/recipient-ingest
if [ ! -x "$tool" ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default --target recipient-ingest >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "load: $(uptime)"
echo "generating two exports of $rows rows..."
awk -v ROWS="$rows" -v VERSION=1 -f crates/service/bench/make_export.awk \
  >"$work/previous.tsv"
awk -v ROWS="$rows" -v VERSION=2 -f crates/service/bench/make_export.awk \
  >"$work/current.tsv"
"$tool" "$work/previous.tsv" --output /dev/null \
  --write-snapshot "$work/previous.json"
input_bytes=$(($(stat -c %s "$work/current.tsv") + $(stat -c %s "$work/previous.json")))
ls -l "$work/current.tsv" "$work/previous.json" |
  awk '{ printf "  %s: %.0f MB\n", $NF, $5 / 1e6 }' | sed "s|$work/||"

# "CPU USER SYSTEM WALL PEAK_KB" of one run of a command.
measure() {
  /usr/bin/time -o "$work/time" -f '%U %S %e %M' "$@" >"$work/stdout" \
    2>"$work/stderr"
  awk '{ printf "%.2f %.2f %.2f %.2f %d\n", $1 + $2, $1, $2, $3, $4 }' \
    "$work/time"
}

# The best of `runs` runs by field FIELD (1: CPU, 4: wall), printed as
# measure prints it; each run is shown on standard error. The command in
# `fresh`, unmeasured, runs before each run.
fresh=:
best_of() {
  local field=$1 label=$2
  shift 2
  local best="" result
  for run in $(seq "$runs"); do
    $fresh
    result=$(measure "$@")
    read -r total user sys wall peak <<<"$result"
    echo "  $label, run $run: $total s CPU ($user user + $sys system)," \
      "$wall s wall, $((peak / 1024)) MB peak" >&2
    if [ -z "$best" ] || awk -v a="$result" -v b="$best" -v f="$field" \
      'BEGIN { split(a, x, " "); split(b, y, " "); exit !(x[f] < y[f]) }'
    then best=$result; fi
  done
  echo "$best"
}

ingest=("$tool" "$work/current.tsv" --previous "$work/previous.json"
  --output "$work/report.json" --summary)
echo "recipient-ingest..."
tool_one=$(best_of 1 "one core" taskset -c "$core" "${ingest[@]}")
echo "  $(cat "$work/stderr")"
tool_all=$(best_of 4 "all cores" "${ingest[@]}")

"$tool" "$work/previous.tsv" --store "$work/base.db" --init-store \
  --output /dev/null
fresh_store() {
  rm -f "$work/store.db" "$work/store.db-wal" "$work/store.db-shm"
  cp "$work/base.db" "$work/store.db"
}
fresh=fresh_store
store_one=$(best_of 1 "the store, one core" taskset -c "$core" "$tool" \
  "$work/current.tsv" --store "$work/store.db" --output "$work/report.json" \
  --summary)
fresh=:
echo "  $(cat "$work/stderr")"

# The version is pinned: a newer DuckDB may refuse what this SQL says, as
# 1.5 to 2.0 refused the arrow of its lambdas.
duckdb_version=2.0.0-r.1
echo "DuckDB (installing into a temporary folder)..."
npm install --prefix "$work/npm" --no-audit --no-fund --silent \
  "@duckdb/node-api@$duckdb_version" >/dev/null
echo "  @duckdb/node-api $(node -e "console.log(require('$work/npm/node_modules/@duckdb/node-api/package.json').version)")"
diff_js=(node crates/service/bench/duckdb_diff.js "$work/npm")
duckdb=("${diff_js[@]}" "$work/current.tsv" "$work/previous.json")
duck_one=$(best_of 1 "SET threads=1" taskset -c "$core" "${duckdb[@]}" 1)
echo "  $(cat "$work/stdout")"
duck_all=$(best_of 4 "a thread per core" "${duckdb[@]}" "$(nproc)")

# The state in a table: the previous export's recipients first.
"${diff_js[@]}" "$work/previous.tsv" "$work/base.duckdb" 1 >/dev/null
fresh_table() { cp "$work/base.duckdb" "$work/state.duckdb"; }
fresh=fresh_table
table_one=$(best_of 1 "in a table, SET threads=1" taskset -c "$core" \
  "${diff_js[@]}" "$work/current.tsv" "$work/state.duckdb" 1)
fresh=:
echo "  $(cat "$work/stdout")"

daff_total=""
if [ "${BENCH_DAFF:-1}" != 0 ]; then
  echo "daff (installing into a temporary folder)..."
  npm install --prefix "$work/npm" --no-audit --no-fund --silent daff >/dev/null
  daff_version=$(node -e "console.log(require('$work/npm/node_modules/daff/package.json').version)")
  read -r daff_total user sys wall peak < <(measure taskset -c "$core" \
    node --max-old-space-size=12000 "$work/npm/node_modules/.bin/daff" diff \
    --id github_profile_url --input-format tsv --output "$work/diff.tsv" \
    "$work/previous.tsv" "$work/current.tsv")
  echo "  daff $daff_version: $daff_total s CPU ($user user + $sys system)," \
    "$wall s wall, $((peak / 1024)) MB peak"
fi

awk -v n="$rows" -v input="$input_bytes" -v t1="$tool_one" -v ta="$tool_all" \
  -v d1="$duck_one" -v da="$duck_all" -v daff="$daff_total" \
  -v s1="$store_one" -v b1="$table_one" 'BEGIN {
  split(t1, t, " "); split(ta, u, " "); split(d1, d, " "); split(da, e, " ")
  split(s1, s, " "); split(b1, b, " ")
  printf "rows %d, input %.0f MB\n", n, input / 1e6
  printf "one core: recipient-ingest %.2f s CPU, %.0f MB peak; DuckDB %.2f s CPU, %.0f MB peak\n",
         t[1], t[5] / 1024, d[1], d[5] / 1024
  printf "  CPU ratio %.2f (target <= 1), peak / input %.2f (target <= 2), peak ratio to DuckDB %.2f\n",
         t[1] / d[1], t[5] * 1024 / input, t[5] / d[5]
  printf "all cores: recipient-ingest %.2f s wall, DuckDB %.2f s wall, ratio %.2f (target < 1)\n",
         u[4], e[4], u[4] / e[4]
  printf "one core, state kept: the store %.2f s CPU, %.0f MB peak; DuckDB in a table %.2f s CPU, %.0f MB peak; ratio %.2f\n",
         s[1], s[5] / 1024, b[1], b[5] / 1024, s[1] / b[1]
  if (daff != "") printf "daff %.2f s CPU: %.1fx the CPU of recipient-ingest (target >= 20)\n",
         daff, daff / t[1]
}'
