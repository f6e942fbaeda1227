#!/usr/bin/env bash
# End-to-end speed of recipient-ingest: a synthetic export of ROWS rows and 16
# columns (TSV) against a snapshot of ROWS recipients, on one core; then daff,
# the npm package, doing the keyed diff of the same two tables in the same run.
#
#   bash crates/service/bench/ingest_bench.sh [ROWS]     (default 1000000)
#
# Builds the default preset if needed. daff is installed into a temporary
# folder for this run only. Needs awk, taskset, node and npm. Not run in CI.
set -euo pipefail
cd "$(dirname "$0")/../../.."

rows=${1:-1000000}
core=${BENCH_CORE:-1}
tool=build/default/crates/service/tools/recipient-ingest
if [ ! -x "$tool" ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default --target recipient-ingest >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "generating two exports of $rows rows..."
awk -v ROWS="$rows" -v VERSION=1 -f crates/service/bench/make_export.awk \
  >"$work/previous.tsv"
awk -v ROWS="$rows" -v VERSION=2 -f crates/service/bench/make_export.awk \
  >"$work/current.tsv"
"$tool" "$work/previous.tsv" --output /dev/null \
  --write-snapshot "$work/previous.json"
ls -l "$work/current.tsv" "$work/previous.json" |
  awk '{ printf "  %s: %.0f MB\n", $NF, $5 / 1e6 }' | sed "s|$work/||"

# CPU seconds (user + system) of a command pinned to one core.
cpu_seconds() {
  local TIMEFORMAT="%U %S %R"
  { time taskset -c "$core" "$@" >/dev/null 2>"$work/stderr"; } 2>"$work/time"
  awk '{ printf "%.2f %.2f %.2f %.2f\n", $1 + $2, $1, $2, $3 }' "$work/time"
}

echo "recipient-ingest (3 runs, the fastest counts)..."
best=""
for run in 1 2 3; do
  result=$(cpu_seconds "$tool" "$work/current.tsv" \
    --previous "$work/previous.json" --output "$work/report.json" --summary)
  read -r total user sys wall <<<"$result"
  echo "  run $run: $total s CPU ($user user + $sys system), $wall s wall"
  if [ -z "$best" ] || awk -v a="$total" -v b="$best" 'BEGIN { exit !(a < b) }'
  then best=$total; fi
done
echo "  $(cat "$work/stderr")"

echo "daff (installing into a temporary folder)..."
npm install --prefix "$work/npm" --no-audit --no-fund --silent daff >/dev/null
daff_version=$(node -e "console.log(require('$work/npm/node_modules/daff/package.json').version)")
result=$(cpu_seconds node --max-old-space-size=12000 \
  "$work/npm/node_modules/.bin/daff" diff --id github_profile_url \
  --input-format tsv --output "$work/diff.tsv" \
  "$work/previous.tsv" "$work/current.tsv")
read -r daff_total user sys wall <<<"$result"
echo "  daff $daff_version: $daff_total s CPU ($user user + $sys system), $wall s wall"

awk -v a="$best" -v b="$daff_total" -v n="$rows" 'BEGIN {
  printf "rows %d: recipient-ingest %.2f s CPU, daff %.2f s CPU, %.1fx faster\n",
         n, a, b, b / a }'
