#!/usr/bin/env bash
# Runs the library benchmark once per table size, each size in a process of
# its own: what one size leaves in the heap would otherwise change the times
# of the next. Pinned to one core; the summary of each run gives the median
# of its repetitions and the ratios to the deep copy of the same run.
#
#   bash crates/service/bench/library_bench.sh [benchmark flags...]
#
# BENCH_SIZES (default "1000 10000 100000 1000000"), BENCH_REPETITIONS (5),
# BENCH_CORE (3) and BENCH_BIN (the default preset's binary) adjust it.
set -euo pipefail
cd "$(dirname "$0")/../../.."

bin="${BENCH_BIN:-build/default/crates/service/bench/github_ingest_bench}"
core="${BENCH_CORE:-3}"
repetitions="${BENCH_REPETITIONS:-5}"
sizes="${BENCH_SIZES:-1000 10000 100000 1000000}"

if [ ! -x "$bin" ]; then
  echo "error: $bin not found; build the default preset first" >&2
  exit 1
fi
for size in $sizes; do
  echo "rows: $size"
  # Only the summary: the case table, up to the empty line after it.
  taskset -c "$core" "$bin" --rows="$size" \
    --benchmark_repetitions="$repetitions" "$@" |
    sed -n '/^| case | rows/,/^$/p'
done
