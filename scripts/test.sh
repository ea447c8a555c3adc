#!/usr/bin/env bash
# Quick test: installs what is missing (through sudo, only then), builds build/ with the
# tests and runs them all with CTest. A few minutes on a fresh machine, about one when the
# build is up to date. The full check (fuzzing, sanitizers, other platforms, the Debian
# package) is scripts/check.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh build-essential cmake qt6-base-dev libssl-dev
source scripts/as_caller.sh
bash scripts/build.sh -DQUILLMOOR_TESTS=ON
(cd build && ctest --output-on-failure -j2 --timeout 600)
