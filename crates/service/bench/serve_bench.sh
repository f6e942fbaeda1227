#!/usr/bin/env bash
# Signed deliveries accepted per second by the webhook's address, the server
# pinned to one core and the client to others, on loopback; the journal in
# the build folder (on disk, as a service keeps it), synchronous FULL.
#   bash crates/service/bench/serve_bench.sh [BUILD_DIR]
# SERVER_CORE (default 2), CLIENT_CORES (default 4-7; on fewer than 8 cores
# 0 and all), CONNECTIONS (default 8), DELIVERIES (default 20000), RUNS
# (default 3) and JOURNAL_DIR (default the build folder; /dev/shm leaves the
# disk out) change it.
set -euo pipefail
build=${1:-build/default}
bench=${SERVE_BENCH:-$build/crates/service/bench/serve_bench}
if [ "$(nproc)" -ge 8 ]; then
  server_core=${SERVER_CORE:-2} client_cores=${CLIENT_CORES:-4-7}
else
  server_core=${SERVER_CORE:-0} client_cores=${CLIENT_CORES:-0-$(($(nproc) - 1))}
fi
work=$(mktemp -d "${JOURNAL_DIR:-$build}/serve_bench.XXXXXX")
trap 'kill "$server" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
taskset -c "$server_core" "$bench" server --journal "$work/journal" \
  --port-file "$work/port" &
server=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(cat "$work/port")
for run in $(seq "${RUNS:-3}"); do
  taskset -c "$client_cores" "$bench" client --port "$port" \
    --connections "${CONNECTIONS:-8}" --deliveries "${DELIVERIES:-20000}" \
    --run "$run"
done
kill -TERM "$server"
wait "$server"
