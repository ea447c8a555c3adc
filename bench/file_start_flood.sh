#!/usr/bin/env bash
# The file-announcement flood: a scripted peer (python3, raw sockets) connects to a running
# Quillmoor window (bench/quillmoor_peer, offscreen, in its own process) and sends COUNT
# FILE_START packets back to back, each announcing a 1,000-byte file that never comes, then
# one chat line. Every announcement replaces the one before it.
#
#   bash bench/file_start_flood.sh [COUNT]     (default 5000)
#
# Prints, once the window has shown the chat line behind the flood: the seconds it took, the
# window's longest stall (longest gap between ticks of a 10 ms timer) over the flood, its RSS
# before and after (VmRSS) and the growth, its peak RSS, the rows in its transfers table and
# the files left in its download folder. It prints figures; it judges none of them.
#
# Environment: BUILD_DIR (default build-bench), WORK_DIR (default $TMPDIR or /tmp).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

count=${1:-5000}
build_dir=${BUILD_DIR:-build-bench}
[[ $count =~ ^[0-9]+$ ]] || { echo "the count must be a whole number" >&2; exit 2; }

bash scripts/deps.sh build-essential cmake qt6-base-dev python3
[[ $build_dir == /* ]] || build_dir=$root/$build_dir
peer_bin=$build_dir/bench/quillmoor_peer
if [[ ! -x $peer_bin || -n ${REBUILD:-} ]]; then
    if [[ ! -f $build_dir/CMakeCache.txt ]]; then
        cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMOOR_TESTS=OFF >/dev/null
    fi
    cmake --build "$build_dir" -j2 --target quillmoor_peer >/dev/null
fi

work=$(mktemp -d "${WORK_DIR:-${TMPDIR:-/tmp}}/quillmoor-flood-XXXXXX")
source bench/peers.sh

now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
vm_rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# The flooding peer: its nickname, COUNT announcements and a chat line in one stream; what the
# window answers (FILE_ACK, FILE_CANCEL) is read and dropped, so that the window's sends never
# wait for it. It holds the connection until its standard input ends.
cat >"$work/flood.py" <<'PY'
import socket, struct, sys, threading

host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
NICKNAME, CHAT, FILE_START = 3, 1, 5

def packet(kind, payload):
    return struct.pack(">BI", kind, len(payload)) + payload

sock = socket.create_connection((host, port))

def drain():
    try:
        while sock.recv(65536):
            pass
    except OSError:
        pass

threading.Thread(target=drain, daemon=True).start()
stream = bytearray(packet(NICKNAME, b"flood"))
for i in range(count):
    name = b"announced_%05d.bin" % i
    stream += packet(FILE_START, struct.pack(">QH", 1000, len(name)) + name)
stream += packet(CHAT, b"flood done")
sock.sendall(bytes(stream))
print("sent %d bytes" % len(stream), flush=True)
sys.stdin.read()
PY

start_peer B
pid=${peer_pid[B]}
say B stall_reset
expect B '^@ ok' 30
rss_before=$(vm_rss "$pid")

mkfifo "$work/flood_in"
python3 "$work/flood.py" 127.0.0.1 "${peer_port[B]}" "$count" <"$work/flood_in" >"$work/flood_out" 2>&1 &
flood_pid=$!
pids+=("$flood_pid")
exec {flood_fd}>"$work/flood_in"
start=$(now)
expect B '^@ connected' 60
expect B '^@ chat_line flood: flood done' $((600 + count / 10))
flood_s=$(elapsed "$start" "$(now)")
stats B
rss_after=$(vm_rss "$pid")
rows=$(grep -c '^FILE RECEIVE: ACK sent' "$work/B/out" || true)
left=$(find "$work/B/downloads" -type f | wc -l)
empty=$(find "$work/B/downloads" -type f -empty | wc -l)

exec {flood_fd}>&-
wait "$flood_pid" 2>/dev/null || true
stop_peer B

echo "Quillmoor file-announcement flood over loopback, $(nproc) cores, $(uname -sr)"
printf '%-28s %s\n' "announcements" "$count ($(cat "$work/flood_out"))"
printf '%-28s %s s\n' "handled in" "$flood_s"
printf '%-28s %s ms\n' "longest window stall" "$stall_ms"
printf '%-28s %s KB -> %s KB (%+d KB)\n' "RSS" "$rss_before" "$rss_after" \
    "$((rss_after - rss_before))"
printf '%-28s %s KB\n' "peak RSS" "$rss_kb"
printf '%-28s %s\n' "files acknowledged" "$rows"
printf '%-28s %s (%s empty)\n' "files left in the folder" "$left" "$empty"
