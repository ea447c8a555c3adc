#!/usr/bin/env bash
# One large file between two scripted Quillmoor peers on a link of a given rate, as between two
# computers on a LAN: each peer in its own network namespace, joined by a veth pair whose two
# ends are limited by a token bucket (tc tbf). Two ways of sending are compared in alternating
# order, so that the cost of what differs shows against the link's own limit rather than against
# two peers sharing this computer's cores over loopback:
#   confirmed/basic     the extension (both peers compute the file's SHA-256) beside the basic
#                       protocol
#   encrypted/plain     after the real first exchange, TLS beside the clear (both confirmed)
#
#   bash bench/link_rate.sh [MIB] [RATE...]     (default 1024 MiB at 1gbit and 2500mbit)
#
# Needs root (network namespaces and tc). Prints seconds and MiB/s per run and, per rate, the
# first way's throughput as a share of the second's; exits non-zero only when a file arrived
# damaged. Environment: BUILD_DIR (default build-bench), REPEAT (default 2: pairs per rate and
# comparison), COMPARE (default "confirmed/basic encrypted/plain"), SHM_DIR (default /dev/shm:
# source and download folders in memory, so that no disk limits the run).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

mib=${1:-1024}
shift || true
rates=("$@")
[[ ${#rates[@]} -gt 0 ]] || rates=(1gbit 2500mbit)
[[ $mib =~ ^[0-9]+$ && $mib -gt 0 ]] || { echo "MIB must be a positive number" >&2; exit 2; }
[[ $(id -u) == 0 ]] || { echo "link_rate.sh: needs root (network namespaces, tc)" >&2; exit 2; }
build_dir=${BUILD_DIR:-build-bench}

bash scripts/deps.sh build-essential cmake qt6-base-dev libssl-dev iproute2
[[ $build_dir == /* ]] || build_dir=$root/$build_dir
peer_bin=$build_dir/bench/quillmoor_peer
if [[ ! -x $peer_bin || -n ${REBUILD:-} ]]; then
    if [[ ! -f $build_dir/CMakeCache.txt ]]; then
        cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMOOR_TESTS=OFF >/dev/null
    fi
    cmake --build "$build_dir" -j2 --target quillmoor_peer >/dev/null
fi

work=$(mktemp -d "${SHM_DIR:-/dev/shm}/quillmoor-link-XXXXXX")
source bench/peers.sh
ns_a=qmlink-$$-a
ns_b=qmlink-$$-b
remove_link() {
    ip netns delete "$ns_a" 2>/dev/null || true
    ip netns delete "$ns_b" 2>/dev/null || true
}
trap 'cleanup; remove_link' EXIT

make_link() { # make_link RATE: the two namespaces and the veth pair, each end limited to RATE
    remove_link
    ip netns add "$ns_a"
    ip netns add "$ns_b"
    ip link add qml0 netns "$ns_a" type veth peer name qml1 netns "$ns_b"
    ip -n "$ns_a" addr add 10.215.0.1/24 dev qml0
    ip -n "$ns_b" addr add 10.215.0.2/24 dev qml1
    local ns dev
    for ns in "$ns_a:qml0" "$ns_b:qml1"; do
        dev=${ns#*:}
        ns=${ns%%:*}
        ip -n "$ns" link set lo up
        ip -n "$ns" link set "$dev" up
        ip netns exec "$ns" tc qdisc add dev "$dev" root tbf rate "$1" burst 512kb latency 20ms
    done
}

src=$work/source.bin
head -c "$((mib * 1048576))" /dev/urandom >"$src"
want=$(sha256sum "$src" | cut -d' ' -f1)
peer_ns=([A]=$ns_a [B]=$ns_b)
peer_host=([B]=10.215.0.2)

one_run() { # one_run MODE: seconds in $run_s
    case $1 in
    basic) peer_args=() ;;
    confirmed) peer_args=(--extension 1) ;;
    plain) peer_args=(--encryption off) ;;
    encrypted) peer_args=(--encryption on) ;;
    *) die "unknown way of sending: $1" ;;
    esac
    start_peer A
    start_peer B
    connect_pair
    local start=$EPOCHREALTIME
    say A send "$src"
    expect A '^@ (send_complete|send_failed) ' 600
    [[ $line == "@ send_complete "* ]] || die "$line"
    run_s=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }')
    stop_peer A
    stop_peer B
    [[ $(sha256sum "$work/B/downloads/source.bin" | cut -d' ' -f1) == "$want" ]] ||
        die "the received file differs"
    rm -rf "$work/B/downloads"
}

echo "One ${mib} MiB file between two network namespaces, $(nproc) cores, $(uname -sr)"
printf '%-10s %-10s %10s %12s\n' rate run seconds MiB/s
for rate in "${rates[@]}"; do
    make_link "$rate"
    for pair_modes in ${COMPARE:-confirmed/basic encrypted/plain}; do
        first=${pair_modes%/*}
        second=${pair_modes#*/}
        declare -A best=()
        for ((pair = 0; pair < ${REPEAT:-2}; pair++)); do
            if ((pair % 2 == 0)); then order=("$first" "$second"); else order=("$second" "$first"); fi
            for mode in "${order[@]}"; do
                one_run "$mode"
                printf '%-10s %-10s %8s s %10s\n' "$rate" "$mode" "$run_s" \
                    "$(awk -v s="$run_s" -v m="$mib" 'BEGIN { printf "%.1f", m / s }')"
                if [[ -z ${best[$mode]:-} ]] ||
                    awk -v a="$run_s" -v b="${best[$mode]}" 'BEGIN { exit !(a < b) }'; then
                    best[$mode]=$run_s
                fi
            done
        done
        awk -v r="$rate" -v f="$first" -v s="$second" -v a="${best[$first]}" -v b="${best[$second]}" \
            'BEGIN { printf "%-10s best of each: %s at %.0f %% of %s\n", r, f, 100 * b / a, s }'
        unset best
    done
done
