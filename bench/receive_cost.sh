#!/usr/bin/env bash
# What receiving costs: the receiving process's CPU seconds per GiB beside a plain copy's
# (bench/plain_copy.cpp) on the same run, both into tmpfs, and the receiving window's longest
# stall while a large file is written to the real disk.
#
#   bash bench/receive_cost.sh [SIZE_MIB] [DISK_MIB]     (defaults 1024 and 4096)
#
# CPU: REPEAT (default 3) alternating pairs of runs of SIZE_MIB over loopback into SHM_DIR: a
# plain copy (the receiver's user + system time, from getrusage at its end) and Quillmoor
# (bench/quillmoor_peer: the receiving window's process time across the transfer, from its
# "stats" before the send and after "received"). The medians and their ratio are printed.
# Both receivers write into memory that the system has just let go of (WARM=0: whatever it
# hands out). Where the machine is a virtual one that gives freed memory back to its host
# (free page reporting), the first write to such memory costs several times the copy itself:
# a plain copy started 5 s after the last one costs 4 to 5 times one started at once. Without
# this, the figures would say how long each receiver took to start more than what it costs.
# Stall: one Quillmoor run of DISK_MIB (0 skips it) into DISK_DIR (default /tmp), after a sync;
# the longest gap between ticks of the receiving window's 10 ms timer.
#
# Environment: BUILD_DIR (default build-bench), REPEAT, SHM_DIR (default /dev/shm), DISK_DIR,
# WARM (default 1).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

size_mib=${1:-1024}
disk_mib=${2:-4096}
repeat=${REPEAT:-3}
build_dir=${BUILD_DIR:-build-bench}
[[ $size_mib =~ ^[0-9]+$ && $size_mib -gt 0 ]] || { echo "SIZE_MIB must be a positive number" >&2; exit 2; }
[[ $disk_mib =~ ^[0-9]+$ ]] || { echo "DISK_MIB must be a number" >&2; exit 2; }

[[ $build_dir == /* ]] || build_dir=$root/$build_dir
peer_bin=$build_dir/bench/quillmoor_peer
copy_bin=$build_dir/bench/quillmoor_plain_copy
if [[ ! -x $peer_bin || ! -x $copy_bin || -n ${REBUILD:-} ]]; then
    bash scripts/deps.sh build-essential cmake qt6-base-dev libssl-dev
    if [[ ! -f $build_dir/CMakeCache.txt ]]; then
        cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMOOR_TESTS=OFF >/dev/null
    fi
    cmake --build "$build_dir" -j2 --target quillmoor_peer quillmoor_plain_copy >/dev/null
fi

shm=$(mktemp -d "${SHM_DIR:-/dev/shm}/quillmoor-cost-XXXXXX")
disk=$(mktemp -d "${DISK_DIR:-/tmp}/quillmoor-cost-XXXXXX")
work=$shm
cleanup_dirs=("$disk")
source bench/peers.sh

# Writes and removes as much as a transfer of $1 will write, so that the transfer that follows at
# once writes into memory already in use by this machine (see WARM above).
warm_memory() {
    [[ ${WARM:-1} == 1 ]] || return 0
    head -c "$(($(stat -c %s "$1") + 64 * 1048576))" /dev/zero >"$shm/warm.bin"
    rm -f "$shm/warm.bin"
}

stat_field() { # stat_field NAME FIELD: from a fresh "@ stats" line of NAME
    say "$1" stats
    expect "$1" '^@ stats ' 30
    sed -E "s/.* $2=([0-9-]+).*/\1/" <<<"$line"
}

# One Quillmoor transfer of $1 from A to B into $2; B's process CPU ms across it in $cpu_ms,
# its longest stall in $stall_ms, the seconds from FILE_START to Complete in $recv_s.
quillmoor_run() {
    local file=$1 downloads=$2 before
    start_peer A "$shm/a-downloads"
    start_peer B "$downloads"
    say A connect 127.0.0.1 "${peer_port[B]}"
    expect A '^@ (connected|status )' 60
    [[ $line == "@ connected" ]] || die "A could not connect: $line"
    expect B '^@ connected' 30
    say B stall_reset
    expect B '^@ ok' 30
    [[ $downloads == "$shm"/* ]] && warm_memory "$file"
    before=$(stat_field B cpu_ms)
    say A send "$file"
    expect B '^@ (received|receive_failed) ' 3600
    [[ $line == "@ received "* ]] || die "$line"
    recv_s=${line##* }
    cpu_ms=$(($(stat_field B cpu_ms) - before))
    stall_ms=$(stat_field B stall_max_ms)
    expect A '^@ (send_complete|send_failed) ' 120
    stop_peer A
    stop_peer B
    [[ $(stat -c %s "$downloads/$(basename "$file")") == "$(stat -c %s "$file")" ]] ||
        die "the received file has the wrong size"
    rm -f "$downloads/$(basename "$file")"
}

# One plain copy of $1 into tmpfs; the receiver's CPU seconds in $copy_cpu.
plain_run() {
    local out=$shm/copy.bin deadline=$((SECONDS + 60)) pid port
    : >"$out.log"
    "$copy_bin" recv "$out" >>"$out.log" 2>&1 &
    pid=$!
    pids+=("$pid")
    until grep -q '^@ ready' "$out.log"; do
        ((SECONDS < deadline)) && kill -0 "$pid" 2>/dev/null || die "plain-copy receiver did not start"
        sleep 0.02
    done
    port=$(awk '/^@ ready/ { print $3 }' "$out.log")
    warm_memory "$1"
    "$copy_bin" send 127.0.0.1 "$port" "$1" >/dev/null
    wait "$pid"
    copy_cpu=$(awk '/^@ received/ { print $5 }' "$out.log")
    rm -f "$out"
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# ---- CPU per GiB into tmpfs ------------------------------------------------------------------
gib=$(awk -v m="$size_mib" 'BEGIN { print m / 1024 }')
echo "Receiver CPU per GiB: ${size_mib} MiB over loopback into $shm, $(nproc) cores, $(uname -sr)"
src=$shm/source.bin
head -c "$((size_mib * 1048576))" /dev/urandom >"$src"
copy_rates=()
quill_rates=()
for ((i = 1; i <= repeat; i++)); do
    plain_run "$src"
    copy_rates+=("$(awk -v c="$copy_cpu" -v g="$gib" 'BEGIN { printf "%.3f", c / g }')")
    quillmoor_run "$src" "$shm/b-downloads"
    quill_rates+=("$(awk -v c="$cpu_ms" -v g="$gib" 'BEGIN { printf "%.3f", c / 1000 / g }')")
    echo "  run $i: plain copy ${copy_rates[-1]} s/GiB, Quillmoor ${quill_rates[-1]} s/GiB" \
        "(${recv_s} s, window's longest stall ${stall_ms} ms)"
done
copy_median=$(median "${copy_rates[@]}")
quill_median=$(median "${quill_rates[@]}")
ratio=$(awk -v q="$quill_median" -v c="$copy_median" 'BEGIN { printf "%.2f", q / c }')
echo "  median of $repeat: plain copy $copy_median s/GiB, Quillmoor $quill_median s/GiB," \
    "ratio $ratio  $(awk -v r="$ratio" 'BEGIN { print (r <= 1.2 ? "PASS" : "FAIL") }') (goal <= 1.2)"
rm -f "$src"

# ---- the window's longest stall, writing to disk ---------------------------------------------
if ((disk_mib > 0)); then
    echo "Window's longest stall: ${disk_mib} MiB into $disk"
    big=$shm/disk-source.bin
    truncate -s "$((disk_mib * 1048576))" "$big" # sparse: reading it costs nothing
    sync
    quillmoor_run "$big" "$disk/b-downloads"
    echo "  ${recv_s} s, longest stall ${stall_ms} ms" \
        "$(awk -v s="$stall_ms" 'BEGIN { print (s < 100 ? "PASS" : "FAIL") }') (goal < 100 ms)"
fi
