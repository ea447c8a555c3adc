#!/usr/bin/env bash
# The small-file queue benchmark: many small files sent as one queue between two real
# Quillmoor windows (bench/quillmoor_peer, offscreen, each in its own process) over loopback,
# beside the same files through `tar | nc` on the same run.
#
#   bash bench/queue.sh [COUNT_SMALL] [COUNT_LARGE]     (default 1000 and 100)
#
# Runs: COUNT_SMALL files of 4 KiB, and COUNT_LARGE files of 1 MiB, all random bytes. Seconds
# run from the first "Send File" to the last file reading "Complete" on the receiver; every
# received file is compared with sha256sum. Prints files/s, the ratio to `tar | nc`, and the
# longest stall of each window (longest gap between ticks of a 10 ms timer), the sender's
# while it queued the files and the receiver's over the run.
#
# Exits non-zero if a file arrived damaged or missing. Environment: BUILD_DIR (default
# build-bench), WORK_DIR (default $TMPDIR or /tmp).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

count_small=${1:-1000}
count_large=${2:-100}
build_dir=${BUILD_DIR:-build-bench}
for n in "$count_small" "$count_large"; do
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

work=$(mktemp -d "${WORK_DIR:-${TMPDIR:-/tmp}}/quillmoor-queue-XXXXXX")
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

# `tar | nc` of the whole folder: seconds in $tar_s
tar_run() { # tar_run SOURCE_FOLDER
    local dst=$work/tar_dst port pid start
    rm -rf "$dst"
    mkdir -p "$dst"
    port=$((20000 + RANDOM % 40000))
    (nc -l 127.0.0.1 "$port" | tar -C "$dst" -xf -) &
    pid=$!
    pids+=("$pid")
    # nc listens once its socket is bound; until then a connect is refused.
    local tries=0
    start=$(now)
    until tar -C "$1" -cf - . | nc -N 127.0.0.1 "$port" 2>/dev/null; do
        ((++tries < 200)) || die "tar | nc: no listener on $port"
        sleep 0.01
        start=$(now)
    done
    wait "$pid"
    tar_s=$(elapsed "$start" "$(now)")
    same_files "$1" "$dst" || die "tar | nc: files differ"
}

# The queue between two windows: seconds in $queue_s, stalls in $send_stall and $recv_stall
queue_run() { # queue_run SOURCE_FOLDER COUNT
    local src=$1 count=$2 start file got=0 deadline
    start_peer A
    start_peer B
    connect_pair
    start=$(now)
    for file in "$src"/*; do
        say A send "$file"
    done
    deadline=$((SECONDS + 600 + count))
    while ((got < count)); do
        got=$(grep -c '^@ received ' "$work/B/out" || true)
        if grep -q '^@ receive_failed ' "$work/B/out"; then
            die "queue: $(grep -m1 '^@ receive_failed ' "$work/B/out")"
        fi
        ((SECONDS < deadline)) || die "queue: $got of $count received in time"
        sleep 0.05
    done
    queue_s=$(elapsed "$start" "$(now)")
    stats A
    send_stall=$stall_ms
    stats B
    recv_stall=$stall_ms
    stop_peer A
    stop_peer B
    same_files "$src" "$work/B/downloads" || die "queue: received files differ"
}

echo "Quillmoor queue benchmark over loopback, $(nproc) cores, $(uname -sr)"
printf '%-16s %10s %10s %10s %8s %12s %12s\n' run "tar | nc" Quillmoor files/s ratio "send stall" "recv stall"
for run_kind in "$count_small 4096 4 KiB" "$count_large 1048576 1 MiB"; do
    read -r count bytes unit_n unit <<<"$run_kind"
    ((count > 0)) || continue
    folder=$work/src_$bytes
    make_files "$folder" "$count" "$bytes"
    tar_run "$folder"
    queue_run "$folder" "$count"
    awk -v label="$count x $unit_n $unit" -v t="$tar_s" -v q="$queue_s" -v n="$count" \
        -v ss="$send_stall" -v rs="$recv_stall" 'BEGIN {
            printf "%-16s %8.3f s %8.3f s %10.1f %8.1f %9s ms %9s ms\n", label, t, q, n / q, q / t, ss, rs }'
    rm -rf "$folder" "$work/B/downloads" "$work/tar_dst"
done
