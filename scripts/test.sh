#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (CTest), then a short fuzz run of the
# packet reader (tests/fuzz/run.sh) and the sanitizer runs (scripts/sanitize.sh). Exits
# non-zero on a failure. FUZZ_SECONDS (default 30) sets the fuzz time per target;
# QUILLMOOR_SKIP_SANITIZERS=1 leaves the sanitizer runs out (they take the longest).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh build-essential cmake qt6-base-dev mingw-w64 nftables clang-14 \
    libclang-rt-14-dev
bash scripts/build.sh -DQUILLMOOR_TESTS=ON
(cd build && ctest --output-on-failure -j2 --timeout 600)
bash tests/fuzz/run.sh "${FUZZ_SECONDS:-30}"
if [ "${QUILLMOOR_SKIP_SANITIZERS:-0}" != 1 ]; then
    bash scripts/sanitize.sh asan tsan
fi
bash scripts/windows/check.sh
