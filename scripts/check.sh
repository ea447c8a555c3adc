#!/usr/bin/env bash
# Full check, what CI runs (.ci/run): the quick test (scripts/test.sh), with the MinGW
# compiler present so that its Windows compile check runs instead of being skipped, then a
# short fuzz run of the packet reader, the sanitizer runs, and the Debian package installed,
# started and removed again. Exits non-zero on the first failure.
#
# FUZZ_SECONDS (default 30) sets the fuzz time per target; QUILLMOOR_SKIP_SANITIZERS=1
# leaves the sanitizer runs out (they take the longest).
set -euo pipefail
cd "$(dirname "$0")/.."

# g++-mingw-w64-x86-64-posix: the Windows compile check of net/ (a CTest test, skipped
# without it); nftables: the lossy-link cases of the two-host test (root only);
# clang-14 + libclang-rt-14-dev: libFuzzer; desktop-file-utils + appstream: the validators
# of the desktop entry and the metainfo (CTest tests, skipped without them).
bash scripts/deps.sh build-essential cmake qt6-base-dev libssl-dev g++-mingw-w64-x86-64-posix nftables \
    clang-14 libclang-rt-14-dev desktop-file-utils appstream
source scripts/as_caller.sh

# Each step's time, so that the check's length can be watched where it grows.
step() {
    local started=$SECONDS
    "$@"
    echo "== check: $* took $((SECONDS - started)) s (total $SECONDS s)"
}

step bash scripts/test.sh
step bash tests/fuzz/run.sh "${FUZZ_SECONDS:-30}"
if [ "${QUILLMOOR_SKIP_SANITIZERS:-0}" != 1 ]; then
    step bash scripts/sanitize.sh asan
    step bash scripts/sanitize.sh tsan
fi
# Other platforms: the Windows cross-build, its tests under Wine and the Windows-Linux
# exchange (skipped, and said so, when the cross-built Qt is absent).
step bash scripts/windows/check.sh

step bash scripts/deb_check.sh
