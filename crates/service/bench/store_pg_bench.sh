#!/usr/bin/env bash
# A whole run of recipient-ingest over the PostgreSQL store beside the same
# run over the SQLite store: ROWS rows of make_export.awk (VERSION 1) made
# into both stores by a first run, then runs that alternate between that
# export and the same with every 20th row's Discord id changed (5%), so that
# each run changes 5% of the board.
#
#   BENCH_CORE=11 bash crates/service/bench/store_pg_bench.sh [ROWS]
#
# One core: the tool (--threads 1) and every process of a benchmark-only
# cluster (initdb'd for this run, as nobody when run as root; fsync on, the
# store's own synchronous_commit on) pinned to BENCH_CORE (default 1).
# BENCH_RUNS runs each (default 5), the engines in turn. A PostgreSQL run's
# CPU counts the tool and the server, user and system, through a CHECKPOINT
# after the run: the postmaster's own and its reaped children's (the run's
# backend once it ended), and every live child's (checkpointer, WAL writer).
# Prints each run and the medians; the documents are compared byte for
# byte. Needs the default preset built and PostgreSQL 15's server. Not run in
# CI.
set -euo pipefail
cd "$(dirname "$0")/../../.."

rows=${1:-50000}
core=${BENCH_CORE:-1}
runs=${BENCH_RUNS:-5}
tool=$PWD/build/default/crates/service/tools/recipient-ingest
bindir=$(pg_config --bindir)
work=$(mktemp -d)
as=()
if [ "$(id -u)" -eq 0 ]; then
  chown nobody "$work"
  as=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
fi
cleanup() {
  "${as[@]}" "$bindir/pg_ctl" -D "$work/data" -m fast -w stop \
    >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

echo "load: $(uptime)"
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
echo "$password" >pw && chmod 600 pw
[ ${#as[@]} -gt 0 ] && chown nobody pw
"${as[@]}" "$bindir/initdb" -D data -U bench --auth=scram-sha-256 \
  --pwfile=pw -E UTF8 --locale=C >/dev/null
rm pw
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
taskset -c "$core" "${as[@]}" "$bindir/pg_ctl" -D data -l server.log -w \
  -o "-c listen_addresses='' -p $port -k $work" start >/dev/null
echo "*:*:*:bench:$password" >passfile && chmod 600 passfile
address="host=$work port=$port user=bench dbname=postgres passfile=$work/passfile"
postmaster=$(head -1 data/postmaster.pid)

awk -v ROWS="$rows" -v VERSION=1 -f "$OLDPWD/crates/service/bench/make_export.awk" \
  >a.tsv
awk -F'\t' -v OFS='\t' 'NR > 1 && NR % 20 == 0 { $6 = $6 "9" } 1' a.tsv >b.tsv
"$tool" a.tsv --store s.db --init-store --output /dev/null
"$tool" a.tsv --store "$address" --init-store --output /dev/null

# The server's CPU so far in clock ticks: the postmaster's own and reaped
# children's, and each live child's.
server_ticks() {
  local total=0 pid fields
  read -r -a fields < <(sed 's/.*) //' "/proc/$postmaster/stat")
  total=$((fields[11] + fields[12] + fields[13] + fields[14]))
  for pid in $(pgrep -P "$postmaster"); do
    if read -r -a fields < <(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null); then
      total=$((total + fields[11] + fields[12]))
    fi
  done
  echo "$total"
}
tick=$(getconf CLK_TCK)

# Runs the tool over INPUT into STORE, its document in OUT; sets `ms` to the
# tool's CPU (and the server's, for PostgreSQL) in milliseconds.
timed() {
  local input=$1 store=$2 out=$3 before after
  before=$(server_ticks)
  times >t0
  taskset -c "$core" "$tool" --threads 1 "$input" --store "$store" >"$out"
  if [ "$store" != s.db ]; then
    PGPASSFILE=$work/passfile "$bindir/psql" -q -h "$work" -p "$port" \
      -U bench -d postgres -c CHECKPOINT >/dev/null
  fi
  times >t1
  after=$(server_ticks)
  # The shell's children's user and system times, the second line of each.
  ms=$(awk 'function s(t,  m) { split(t, m, /[ms]/); return m[1] * 60 + m[2] }
    FNR == 2 { v[FILENAME] = s($1) + s($2) }
    END { printf "%d", 1000 * (v["t1"] - v["t0"]) }' t0 t1)
  server_ms=0
  if [ "$store" != s.db ]; then
    server_ms=$(((after - before) * 1000 / tick))
    ms=$((ms + server_ms))
  fi
}

sqlite_ms=()
pg_ms=()
for i in $(seq 1 "$runs"); do
  input=b.tsv
  [ $((i % 2)) -eq 0 ] && input=a.tsv
  timed "$input" s.db sqlite.json
  sqlite_ms+=("$ms")
  timed "$input" "$address" pg.json
  pg_ms+=("$ms")
  cmp -s sqlite.json pg.json || echo "run $i: the documents differ"
  echo "run $i ($input): SQLite ${sqlite_ms[-1]} ms, PostgreSQL ${pg_ms[-1]} ms (the server's $server_ms)"
done
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
s=$(median "${sqlite_ms[@]}")
p=$(median "${pg_ms[@]}")
awk -v s="$s" -v p="$p" -v r="$rows" 'BEGIN {
  printf "%d rows, one core, median CPU: SQLite %d ms, PostgreSQL %d ms (tool and server), ratio %.2f\n", r, s, p, p / s }'
