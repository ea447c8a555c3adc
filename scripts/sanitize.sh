#!/usr/bin/env bash
# Sanitizer runs of the test suite:
#   asan  every test under AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/)
#   tsan  the threaded tests (peer link, connection, transfer) under ThreadSanitizer
#         (build-tsan/)
#
#   bash scripts/sanitize.sh [asan] [tsan]      (default: both)
#
# Exits non-zero on any sanitizer report or test failure. Suppressions, with the reasons,
# are in tests/sanitizers/.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
runs=("$@")
[ ${#runs[@]} -gt 0 ] || runs=(asan tsan)

bash scripts/deps.sh build-essential cmake qt6-base-dev libssl-dev nftables

status=0
for run in "${runs[@]}"; do
    case "$run" in
    asan)
        BUILD_DIR=build-asan bash scripts/build.sh -DQUILLMOOR_SANITIZE=ON -DQUILLMOOR_TESTS=ON \
            -DQUILLMOOR_BENCH=OFF
        # A small quarantine: freed chunks held back by ASan would otherwise count as the
        # program's own memory in the tests that bound it.
        export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:quarantine_size_mb=16"
        export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp"
        export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
        (cd build-asan && ctest --output-on-failure -j2 --timeout 900) || status=1
        ;;
    tsan)
        threaded=(test_direct_socket test_server_listener test_socket_listener test_connection
                  test_chat test_send_worker test_transfer_e2e test_incoming test_transfer_session
                  test_listen_server test_peer_connection test_probe_filter test_send_registry
                  test_chat_flood test_send_queue test_tls_socket test_sha256
                  test_resume_e2e test_chunk_route test_call_gate test_short_lock
                  test_read_ahead)
        cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMOOR_TSAN=ON \
            -DQUILLMOOR_BENCH=OFF >/dev/null
        cmake --build build-tsan -j2 --target "${threaded[@]}"
        export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:suppressions=$root/tests/sanitizers/tsan.supp"
        regex="^($(IFS='|'; echo "${threaded[*]}"))\$"
        (cd build-tsan && ctest --output-on-failure -j2 --timeout 900 -R "$regex") || status=1
        ;;
    *)
        echo "unknown run: $run (asan or tsan)" >&2
        exit 2
        ;;
    esac
done
exit "$status"
