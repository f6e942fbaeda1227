#!/usr/bin/env bash
# Two webhook servers sharing one PostgreSQL journal: signed deliveries
# accepted per second across both (each server pinned to a core of its own,
# each client to others), on loopback; the database a cluster of its own in
# the build folder with PostgreSQL's defaults (fsync on, synchronous_commit
# on), on the Unix socket. Then the takeover time: two `serve` processes on
# that database with the default lease, the worker killed with SIGKILL, and
# the time until the other's /healthz says it works.
#   bash crates/service/bench/serve_pg_bench.sh [BUILD_DIR]
# CONNECTIONS (default 8 a server), DELIVERIES (default 20000 a server),
# RUNS (default 3), TAKEOVERS (default 3) and JOURNAL_DIR (default the build
# folder) change it.
set -euo pipefail
build=${1:-build/default}
bench=${SERVE_BENCH:-$build/crates/service/bench/serve_bench}
tool=${TOOL:-$build/crates/service/tools/recipient-ingest}
bindir=$(pg_config --bindir)
work=$(mktemp -d "${JOURNAL_DIR:-$build}/serve_pg_bench.XXXXXX")
work=$(cd "$work" && pwd)
chmod 755 "$work"
as=()
# initdb refuses root: the cluster is nobody's then.
if [ "$(id -u)" -eq 0 ]; then
  chown nobody "$work"
  as=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
fi
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  "${as[@]}" "$bindir/pg_ctl" -D "$work/data" -m immediate -w stop \
    >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
"${as[@]}" "$bindir/initdb" -D "$work/data" -A trust -U bench >/dev/null
"${as[@]}" "$bindir/pg_ctl" -D "$work/data" -l "$work/server.log" -w \
  -o "-c listen_addresses='' -k $work" start >/dev/null
address="host=$work user=bench dbname=postgres"

# A 4 KiB write made durable, 200 times, where the database keeps its WAL.
start=$(date +%s%N)
"${as[@]}" dd if=/dev/zero of="$work/data/sync_probe" bs=4k count=200 \
  oflag=dsync status=none
echo "a durable 4 KiB write: $(((($(date +%s%N) - start) / 200) / 1000)) µs on average"
rm -f "$work/data/sync_probe"

if [ "$(nproc)" -ge 8 ]; then
  cores=(2 3) clients=(4-5 6-7)
else
  cores=(0 0) clients=("0-$(($(nproc) - 1))" "0-$(($(nproc) - 1))")
fi
for at in 0 1; do
  taskset -c "${cores[$at]}" "$bench" server --journal "$address" \
    --port-file "$work/port$at" &
  pids+=($!)
done
for at in 0 1; do
  for _ in $(seq 100); do [ -s "$work/port$at" ] && break; sleep 0.05; done
done
for run in $(seq "${RUNS:-3}"); do
  for at in 0 1; do
    taskset -c "${clients[$at]}" "$bench" client --port "$(cat "$work/port$at")" \
      --connections "${CONNECTIONS:-8}" --deliveries "${DELIVERIES:-20000}" \
      --run "$run.$at" &
    clients_pids[at]=$!
  done
  wait "${clients_pids[0]}" "${clients_pids[1]}"
done
kill -TERM "${pids[0]}" "${pids[1]}"
wait "${pids[0]}" "${pids[1]}" || true
pids=()

# The takeover: `serve` needs no GitHub to hold or wait for the lease.
printf 'bench secret' >"$work/secret"
chmod 600 "$work/secret"
serve() {
  GH_TOKEN=gho_benchTOKEN "$tool" serve --github octo-org/1 \
    --github-endpoint http://127.0.0.1:9 --store "$address" \
    --webhook-secret-file "$work/secret" --listen 127.0.0.1:0 \
    --admin-listen 127.0.0.1:0 2>"$work/serve$1.log" &
  pids[$1]=$!
}
admin_port() {
  for _ in $(seq 200); do
    port=$(sed -n 's/.*admin on .*(port \([0-9]*\)).*/\1/p' "$work/serve$1.log")
    [ -n "$port" ] && { echo "$port"; return; }
    sleep 0.05
  done
}
# /healthz's role, over bash's own TCP (HTTP/1.0: the answer ends the
# connection).
role() {
  local port
  port=$(admin_port "$1")
  (
    exec 3<>"/dev/tcp/127.0.0.1/$port"
    printf 'GET /healthz HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
    sed -n 's/.*"role":"\([a-z]*\)".*/\1/p' <&3
  ) 2>/dev/null || true
}
serve 0
serve 1
for take in $(seq "${TAKEOVERS:-3}"); do
  until [ "$(role 0)" = works ] || [ "$(role 1)" = works ]; do sleep 0.1; done
  worker=0
  [ "$(role 1)" = works ] && worker=1
  other=$((1 - worker))
  start=$(date +%s%N)
  kill -KILL "${pids[$worker]}"
  wait "${pids[$worker]}" 2>/dev/null || true
  until [ "$(role "$other")" = works ]; do sleep 0.05; done
  echo "takeover $take: $(((($(date +%s%N) - start) / 1000000))) ms"
  serve "$worker"
done
