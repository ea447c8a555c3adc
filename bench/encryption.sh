#!/usr/bin/env bash
# The cost of encryption on a real file transfer: two Quillmoor peers (bench/quillmoor_peer,
# offscreen, each in its own process) over loopback, after the real first exchange, once in
# the clear (--encryption off) and once over TLS (--encryption on). The file protocol is the
# same in both (the extension, every file confirmed by its SHA-256): only TLS differs.
#
#   bash bench/encryption.sh [MIB] [ROUNDS]   (default 1024 MiB, 1 round)
#
# Runs, per mode and round: one file of MIB MiB from A to B, then one such file each way at
# once. Seconds run from "Send File" to the last send row reading "Delivered". Prints MB/s
# (10^6 bytes per second of file data, per direction) and each process's CPU seconds per GiB
# of file data that it sent or received, plaintext beside encrypted, and the ratio of the two
# throughputs. Asserts nothing about the figures; exits non-zero only when a file arrived
# damaged or missing.
# Environment: BUILD_DIR (default build-bench), WORK_DIR (default $TMPDIR or /tmp).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

mib=${1:-1024}
rounds=${2:-1}
build_dir=${BUILD_DIR:-build-bench}
for n in "$mib" "$rounds"; do
    [[ $n =~ ^[0-9]+$ && $n -gt 0 ]] || { echo "MIB and ROUNDS must be whole numbers above 0" >&2; exit 2; }
done

bash scripts/deps.sh build-essential cmake qt6-base-dev libssl-dev
[[ $build_dir == /* ]] || build_dir=$root/$build_dir
peer_bin=$build_dir/bench/quillmoor_peer
if [[ ! -x $peer_bin || -n ${REBUILD:-} ]]; then
    if [[ ! -f $build_dir/CMakeCache.txt ]]; then
        cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMOOR_TESTS=OFF >/dev/null
    fi
    cmake --build "$build_dir" -j2 --target quillmoor_peer >/dev/null
fi

work=$(mktemp -d "${WORK_DIR:-${TMPDIR:-/tmp}}/quillmoor-encryption-XXXXXX")
source bench/peers.sh

now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

cpu_ms() { # cpu_ms NAME: the process's user and system milliseconds so far, in $cpu
    say "$1" stats
    expect "$1" '^@ stats ' 30
    cpu=$(sed -E 's/.*cpu_ms=([0-9]+).*/\1/' <<<"$line")
}

# Waits until NAME has reported COUNT "@ send_complete" lines in all.
wait_sent() { # wait_sent NAME COUNT
    local deadline=$((SECONDS + 1800)) sent=0
    while ((sent < $2)); do
        sent=$(grep -c '^@ send_complete ' "$work/$1/out" || true)
        if grep -q '^@ \(send\|receive\)_failed \|^@ lost ' "$work/A/out" "$work/B/out"; then
            die "$(grep -h -m1 '^@ \(send\|receive\)_failed \|^@ lost ' "$work/A/out" "$work/B/out")"
        fi
        ((SECONDS < deadline)) || die "$1: the send did not end in time"
        sleep 0.02
    done
}

check_copy() { # check_copy RECEIVED: the same bytes as the source
    [[ -f $1 ]] || die "missing received file $1"
    [[ $(sha256sum "$1" | cut -d' ' -f1) == "$source_hash" ]] || die "damaged copy $1"
    rm -f "$1"
}

# One run: $1 = off|on, $2 = one|both. Figures in $run_s, $cpu_a, $cpu_b (CPU seconds).
run() {
    local mode=$1 ways=$2 start a0 b0
    peer_args=(--encryption "$mode")
    start_peer A
    start_peer B
    connect_pair
    local expected="^Not encrypted"
    [[ $mode == on ]] && expected="^Encrypted \(TLSv1\.3 "
    grep -qE "$expected" "$work/A/out" || die "A: the connection is not what the run asks for ($mode)"
    settle
    cpu_ms A
    a0=$cpu
    cpu_ms B
    b0=$cpu
    start=$(now)
    say A send "$source"
    [[ $ways == both ]] && say B send "$source"
    wait_sent A 1
    [[ $ways == both ]] && wait_sent B 1
    run_s=$(elapsed "$start" "$(now)")
    cpu_ms A
    cpu_a=$(awk -v a="$a0" -v b="$cpu" 'BEGIN { printf "%.3f", (b - a) / 1000 }')
    cpu_ms B
    cpu_b=$(awk -v a="$b0" -v b="$cpu" 'BEGIN { printf "%.3f", (b - a) / 1000 }')
    stop_peer A
    stop_peer B
    check_copy "$work/B/downloads/big.bin"
    [[ $ways == both ]] && check_copy "$work/A/downloads/big.bin"
    return 0
}

bytes=$((mib * 1048576))
source=$work/src/big.bin
mkdir -p "$work/src"
head -c "$bytes" /dev/urandom >"$source"
source_hash=$(sha256sum "$source" | cut -d' ' -f1)

echo "Quillmoor file transfer, plaintext against TLS 1.3, loopback, $(nproc) cores, $(uname -sr)"
echo "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'); load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$mib MiB per file; MB/s per direction; CPU s/GiB of file data sent or received by each side"
printf '%-6s %-10s %-5s %9s %9s %11s %11s\n' round direction mode seconds "MB/s" "A cpu s/GiB" "B cpu s/GiB"
for ((round = 1; round <= rounds; round++)); do
    for ways in one both; do
        declare -A rate_of
        for mode in off on; do
            run "$mode" "$ways"
            # Each side moves one file (one way) or two (both ways: one sent, one received).
            gib=$(awk -v b="$bytes" -v w="$ways" 'BEGIN { printf "%.6f", b / 1073741824 * (w == "both" ? 2 : 1) }')
            rate=$(awk -v b="$bytes" -v s="$run_s" 'BEGIN { printf "%.1f", b / s / 1e6 }')
            rate_of[$mode]=$rate
            label=$([[ $mode == on ]] && echo TLS || echo plain)
            awk -v r="$round" -v d="$([[ $ways == one ]] && echo "A to B" || echo "both ways")" \
                -v m="$label" -v s="$run_s" -v rate="$rate" -v a="$cpu_a" -v b="$cpu_b" -v g="$gib" 'BEGIN {
                printf "%-6s %-10s %-5s %9.3f %9.1f %11.2f %11.2f\n", r, d, m, s, rate, a / g, b / g }'
        done
        awk -v on="${rate_of[on]}" -v off="${rate_of[off]}" -v d="$ways" 'BEGIN {
            printf "%-6s %-10s TLS at %.0f %% of plaintext throughput\n", "", d, 100 * on / off }'
    done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
