#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (CTest). Exits non-zero on a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh build-essential cmake qt6-base-dev mingw-w64
bash scripts/build.sh -DQUILLMOOR_TESTS=ON
cd build
ctest --output-on-failure -j2 --timeout 600
