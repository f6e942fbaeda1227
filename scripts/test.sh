#!/usr/bin/env bash
# Builds and runs every test: the default workflow (unit tests, scenarios,
# consumers, fuzz corpus replays), the same under AddressSanitizer with
# UndefinedBehaviorSanitizer and under ThreadSanitizer, then each fuzz target
# for a short run from its corpus.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each step says how long it took, so that a slow CI run shows where.
step() {
  local started=$SECONDS
  "$@"
  echo "== $* took $((SECONDS - started)) s" >&2
}

step bash scripts/install-deps.sh
step cmake --workflow --preset default
step cmake --workflow --preset asan

# ThreadSanitizer needs its shadow memory where the kernel may have put
# mappings when address randomisation uses many bits; without randomisation
# (when the kernel lets us turn it off) the layout always fits.
no_aslr=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
  no_aslr=(setarch "$(uname -m)" -R)
fi
step "${no_aslr[@]}" cmake --workflow --preset tsan

step bash scripts/fuzz.sh
