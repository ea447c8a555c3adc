#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) in build-fuzz/ and runs each of them
# for a bounded time, one worker each, starting from the committed seed corpus.
#
#   bash tests/fuzz/run.sh [SECONDS_PER_TARGET] [TARGET...]
#
# SECONDS_PER_TARGET defaults to 30; TARGET is fuzz_packet and/or fuzz_receive (default both).
# New inputs go to build-fuzz/corpus/<target>/ (kept between runs, never committed); a
# finding is written to build-fuzz/findings/ and makes the script exit non-zero. Replay one
# with: build-fuzz/tests/fuzz/<target> <file>
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$(pwd)"
seconds="${1:-30}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_packet fuzz_receive)

build_dir="$(realpath -m "${FUZZ_BUILD_DIR:-build-fuzz}")"
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUILLMOOR_FUZZ=ON -DQUILLMOOR_TESTS=OFF -DQUILLMOOR_BENCH=OFF >/dev/null
cmake --build "$build_dir" -j2 --target "${targets[@]}"

export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:${ASAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:${LSAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"
export QT_QPA_PLATFORM=offscreen
mkdir -p "$build_dir/findings"
# The targets start in an empty folder: fuzz_receive checks that nothing appears there.
rm -rf "$build_dir/cwd"
mkdir -p "$build_dir/cwd"
cd "$build_dir/cwd"

status=0
for target in "${targets[@]}"; do
    corpus="$build_dir/corpus/$target"
    mkdir -p "$corpus"
    # fuzz_receive takes whole conversations with file chunks: it gets longer inputs.
    max_len=4096
    [ "$target" = fuzz_receive ] && max_len=65536
    echo "== $target: ${seconds}s"
    if ! "$build_dir/tests/fuzz/$target" -max_total_time="$seconds" -timeout=30 \
        -rss_limit_mb=1536 -malloc_limit_mb=64 -max_len="$max_len" -print_final_stats=1 \
        -artifact_prefix="$build_dir/findings/$target-" "$corpus" "$root/tests/fuzz/corpus" \
        >"$build_dir/$target.log" 2>&1; then
        echo "FINDING in $target (log: $build_dir/$target.log):"
        tail -n 60 "$build_dir/$target.log"
        status=1
    else
        grep -E '^stat::(number_of_executed_units|peak_rss_mb)|^Done' "$build_dir/$target.log" || true
    fi
done
exit "$status"
