#!/usr/bin/env bash
# Builds the coverage preset, runs its tests from clean counters and prints
# gcovr's line and branch summary, for the module's sources, the GitHub
# source's, the store's and the tool's (its tests left out). Reports only; no figure is
# enforced.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset coverage
cmake --build --preset coverage
# Counters add up across runs; start from none so the figures are this run's.
find build/coverage -name '*.gcda' -delete
# A test that drops root runs the tool as nobody, who may not write the
# counters; gcov's complaint would land in that test's stderr and fail it.
GCOV_ERROR_FILE=/dev/null ctest --preset coverage

# Branches that only the compiler's exception paths or dead code give would
# otherwise swamp the figure for each part's own decisions.
summary() {
  echo "== $1"
  gcovr --root . --object-directory build/coverage "${@:2}" \
    --exclude-throw-branches --exclude-unreachable-branches \
    --txt - --print-summary
}
summary "the module (crates/service/src/sync/github_ingest)" \
  --filter 'crates/service/src/sync/github_ingest'
summary "the GitHub source (crates/service/src/sync/github_projects)" \
  --filter 'crates/service/src/sync/github_projects'
summary "the store (crates/service/src/sync/recipient_store)" \
  --filter 'crates/service/src/sync/recipient_store'
summary "the live sync (crates/service/src/sync/recipient_sync)" \
  --filter 'crates/service/src/sync/recipient_sync'
summary "the tool (crates/service/tools/)" --filter 'crates/service/tools/' \
  --exclude 'crates/service/tools/tests/'
