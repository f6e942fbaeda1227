#!/usr/bin/env bash
# Builds the fuzz preset and runs each fuzz target for FUZZ_SECONDS from a
# copy of its committed corpus, so that a run never writes into the
# repository; FUZZ_JOBS targets (default: one a core) run at once. By default
# the targets share a minute of each core: 60 s each when every target has a
# core, less (at least 20 s) on a machine with fewer cores than targets. Fails when
# a target finds an input that breaks a property or trips a sanitizer; the
# input is left under build/fuzz/findings/<target>/, to be added to the corpus
# together with the fix.
set -euo pipefail
cd "$(dirname "$0")/.."

fuzz_dir=crates/service/fuzz
# Every target has a corpus folder of its name; its replay test needs one.
targets=()
for corpus_dir in "$fuzz_dir"/corpus/*/; do
  targets+=("$(basename "$corpus_dir")")
done
bin_dir=build/fuzz/crates/service/fuzz

cmake --preset fuzz
cmake --build --preset fuzz

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# One target a core at once: each is a single process, so on a small CI
# machine the targets share the time instead of queueing for it.
jobs="${FUZZ_JOBS:-$(nproc)}"
seconds="${FUZZ_SECONDS:-}"
if [ -z "$seconds" ]; then
  seconds=60
  if [ "$jobs" -lt "${#targets[@]}" ]; then
    seconds=$((60 * jobs / ${#targets[@]}))
    [ "$seconds" -ge 20 ] || seconds=20
  fi
fi

# Runs one target; its log and status stay in $work for the report below.
fuzz_one() {
  local target=$1
  local corpus="$work/$target"
  local findings="build/fuzz/findings/$target"
  mkdir -p "$findings"
  cp -R "$fuzz_dir/corpus/$target" "$corpus"
  local flags=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048
               -print_final_stats=1 -artifact_prefix="$findings/")
  if [ -f "$fuzz_dir/$target.dict" ]; then
    flags+=(-dict="$fuzz_dir/$target.dict")
  fi
  local status=0
  "$bin_dir/fuzz_$target" "${flags[@]}" "$corpus" >"$work/$target.log" 2>&1 ||
    status=$?
  echo "$status" >"$work/$target.status"
}

for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
    wait -n || true
  done
  echo "fuzzing $target for ${seconds}s"
  fuzz_one "$target" &
done
wait

status=0
for target in "${targets[@]}"; do
  echo "$target:"
  if [ "$(cat "$work/$target.status" 2>/dev/null || echo missing)" != 0 ]; then
    tail -n 60 "$work/$target.log"
    echo "error: fuzz_$target found a fault; the input is in build/fuzz/findings/$target/" >&2
    status=1
    continue
  fi
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$work/$target.log" || true
  grep -E '^Done [0-9]+ runs' "$work/$target.log" || true
done
exit "$status"
