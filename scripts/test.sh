#!/usr/bin/env bash
# Builds and runs every test: the default workflow (unit tests, scenarios,
# consumers).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --workflow --preset default
