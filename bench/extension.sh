#!/usr/bin/env bash
# Files between two Quillmoor peers that speak the extension: two real windows
# (bench/quillmoor_peer --extension 1, offscreen, each in its own process) over loopback, beside
# `tar | nc` for the same bytes on the same run.
#
#   bash bench/extension.sh [COUNT_SMALL] [COUNT_LARGE] [BIG_MIB]   (default 1000, 100, 1024)
#
# Runs: a queue of COUNT_SMALL files of 4 KiB, a queue of COUNT_LARGE files of 1 MiB (both
# random bytes; no pause before each file's end), and one file of BIG_MIB MiB, random, with
# its confirmation, also sent once without the extension for comparison. Seconds run from
# "Send File" to the last send row reading "Delivered" (the receiver has confirmed the
# SHA-256), or "Complete" without the extension. Prints the figures and asserts nothing about
# them; exits non-zero only when a file arrived damaged or missing. Each run starts after a
# sync.
# Environment: BUILD_DIR (default build-bench), WORK_DIR (default $TMPDIR or /tmp), REPEAT
# (default 1): pairs of large-file runs, in alternating order; MODES ("extension", "parts" or
# both): only these large-file runs, once each.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

count_small=${1:-1000}
count_large=${2:-100}
big_mib=${3:-1024}
build_dir=${BUILD_DIR:-build-bench}
for n in "$count_small" "$count_large" "$big_mib"; do
    [[ $n =~ ^[0-9]+$ ]] || { echo "counts must be whole numbers" >&2; exit 2; }
done

bash scripts/deps.sh build-essential cmake qt6-base-dev libssl-dev netcat-openbsd
[[ $build_dir == /* ]] || build_dir=$root/$build_dir
peer_bin=$build_dir/bench/quillmoor_peer
if [[ ! -x $peer_bin || -n ${REBUILD:-} ]]; then
    if [[ ! -f $build_dir/CMakeCache.txt ]]; then
        cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMOOR_TESTS=OFF >/dev/null
    fi
    cmake --build "$build_dir" -j2 --target quillmoor_peer >/dev/null
fi

work=$(mktemp -d "${WORK_DIR:-${TMPDIR:-/tmp}}/quillmoor-extension-XXXXXX")
source bench/peers.sh

now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

make_files() { # make_files FOLDER COUNT BYTES
    mkdir -p "$1"
    local i
    for ((i = 0; i < $2; i++)); do
        head -c "$3" /dev/urandom >"$(printf '%s/f%05d.bin' "$1" "$i")"
    done
}

same_files() { # same_files SOURCE_FOLDER RECEIVED_FOLDER: every source file arrived intact
    (cd "$1" && sha256sum -- *) >"$work/sums"
    (cd "$2" && sha256sum --quiet -c "$work/sums") >/dev/null 2>&1
}

tar_run() { # tar_run SOURCE_FOLDER: seconds in $tar_s
    local dst=$work/tar_dst port pid start tries=0
    rm -rf "$dst"
    mkdir -p "$dst"
    port=$((20000 + RANDOM % 40000))
    (nc -l 127.0.0.1 "$port" | tar -C "$dst" -xf -) &
    pid=$!
    pids+=("$pid")
    start=$(now)
    until tar -C "$1" -cf - . | nc -N 127.0.0.1 "$port" 2>/dev/null; do
        ((++tries < 200)) || die "tar | nc: no listener on $port"
        sleep 0.01
        start=$(now)
    done
    wait "$pid"
    tar_s=$(elapsed "$start" "$(now)")
    same_files "$1" "$dst" || die "tar | nc: files differ"
    rm -rf "$dst"
}

# Every file of the folder as one queue from A to B: seconds in $queue_s, until A's last row
# has its ending ("Delivered", or "Complete" without the extension).
queue_run() { # queue_run SOURCE_FOLDER COUNT
    local src=$1 count=$2 start file sent=0 deadline
    start_peer A
    start_peer B
    connect_pair
    start=$(now)
    for file in "$src"/*; do
        say A send "$file"
    done
    deadline=$((SECONDS + 900 + count))
    while ((sent < count)); do
        sent=$(grep -c '^@ send_complete ' "$work/A/out" || true)
        if grep -q '^@ \(send\|receive\)_failed ' "$work/A/out" "$work/B/out"; then
            die "queue: $(grep -h -m1 '^@ \(send\|receive\)_failed ' "$work/A/out" "$work/B/out")"
        fi
        ((SECONDS < deadline)) || die "queue: $sent of $count ended in time"
        sleep 0.02
    done
    queue_s=$(elapsed "$start" "$(now)")
    stop_peer A
    stop_peer B
    same_files "$src" "$work/B/downloads" || die "queue: received files differ"
    rm -rf "$work/B/downloads"
}

rate() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b / s / 1048576 }'; }

echo "Quillmoor between two peers that speak the extension, loopback, $(nproc) cores, $(uname -sr)"
printf '%-30s %10s %10s %12s %8s\n' run "tar | nc" Quillmoor "per second" ratio
for run_kind in "$count_small 4096 4 KiB" "$count_large 1048576 1 MiB"; do
    read -r count bytes unit_n unit <<<"$run_kind"
    ((count > 0)) || continue
    folder=$work/src_$bytes
    make_files "$folder" "$count" "$bytes"
    tar_run "$folder"
    peer_args=(--extension 1)
    settle
    queue_run "$folder" "$count"
    awk -v label="$count x $unit_n $unit, confirmed" -v t="$tar_s" -v q="$queue_s" -v n="$count" 'BEGIN {
        printf "%-30s %8.3f s %8.3f s %6.1f files %8.1f\n", label, t, q, n / q, q / t }'
    rm -rf "$folder"
done
if ((big_mib > 0)); then
    folder=$work/src_big
    mkdir -p "$folder"
    head -c "$((big_mib * 1048576))" /dev/urandom >"$folder/big.bin"
    bytes=$((big_mib * 1048576))
    tar_run "$folder"
    # REPEAT pairs, the order alternating, so that neither mode always meets the disk still
    # busy with the run before it.
    modes=()
    for ((pair = 0; pair < ${REPEAT:-1}; pair++)); do
        if ((pair % 2 == 0)); then modes+=(extension parts); else modes+=(parts extension); fi
    done
    for mode in ${MODES:-"${modes[@]}"}; do
        if [[ $mode == extension ]]; then
            peer_args=(--extension 1)
            label="1 x $big_mib MiB, confirmed"
        else
            peer_args=()
            label="1 x $big_mib MiB, no extension"
        fi
        settle
        queue_run "$folder" 1
        awk -v label="$label" -v t="$tar_s" -v q="$queue_s" -v r="$(rate "$bytes" "$queue_s")" 'BEGIN {
            printf "%-30s %8.3f s %8.3f s %6s MiB/s %8.1f\n", label, t, q, r, q / t }'
    done
    rm -rf "$folder"
fi
