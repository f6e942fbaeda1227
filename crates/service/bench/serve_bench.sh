#!/usr/bin/env bash
# Signed deliveries accepted per second by the webhook's address, the server
# pinned to one core and the client to others, on loopback; the journal in
# the build folder (on disk, as a service keeps it), synchronous FULL.
#   bash crates/service/bench/serve_bench.sh [BUILD_DIR]
# SERVER_CORE (default 2), CLIENT_CORES (default 4-7), CONNECTIONS (default
# 8), DELIVERIES (default 20000), RUNS (default 3) and JOURNAL_DIR (default
# the build folder; /dev/shm leaves the disk out) change it.
set -euo pipefail
build=${1:-build/default}
bench=$build/crates/service/bench/serve_bench
work=$(mktemp -d "${JOURNAL_DIR:-$build}/serve_bench.XXXXXX")
trap 'kill "$server" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
taskset -c "${SERVER_CORE:-2}" "$bench" server --journal "$work/journal" \
  --port-file "$work/port" &
server=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(cat "$work/port")
for run in $(seq "${RUNS:-3}"); do
  taskset -c "${CLIENT_CORES:-4-7}" "$bench" client --port "$port" \
    --connections "${CONNECTIONS:-8}" --deliveries "${DELIVERIES:-20000}" \
    --run "$run"
done
kill -TERM "$server"
wait "$server"
