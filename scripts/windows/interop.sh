#!/usr/bin/env bash
# Interoperability of the Windows build (under Wine) with the Linux build, over loopback:
#  1. the portable quillmoor.exe starts, listens on its configured port, and receives a file
#     and a chat line from the Linux program (the scripted peer, bench/quillmoor_peer);
#  2. the Windows and the Linux scripted peers (the same window code) exchange a file each way
#     and a chat line each way.
# Files are compared byte for byte, chat lines character for character.
#
#   interop.sh LINUX_BUILD WINDOWS_BUILD QT_DIR
set -euo pipefail
linux_build=$(cd "$1" && pwd)
windows_build=$(cd "$2" && pwd)
qt=$(cd "$3" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quillmoor-interop.XXXXXX")
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    if [ -d "$work/exe/prefix" ]; then
        WINEPREFIX=$work/exe/prefix "$wineserver" -k >/dev/null 2>&1 || true
    fi
    [ "${QUILLMOOR_INTEROP_KEEP:-0}" = 1 ] || rm -rf "$work"
}
trap cleanup EXIT
source "$here/wine_env.sh"
# Forward slashes: these paths also travel in command lines and the scripted peers' commands.
windows_path() { printf 'Z:%s' "$1"; }
fail() {
    echo "interop: FAILED: $*" >&2
    for log in "$work"/*.log; do echo "--- $log" >&2; tail -n 30 "$log" >&2; done
    exit 1
}
# Waits (up to $3 seconds) until the file $1 has a line matching the pattern $2.
wait_for() {
    local deadline=$((SECONDS + $3))
    until grep -qE -- "$2" "$1" 2>/dev/null; do
        [ $SECONDS -lt $deadline ] || fail "no line matching '$2' in $(basename "$1")"
        sleep 0.2
    done
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# A scripted peer with its commands read from a FIFO: start_peer NAME COMMAND...
start_peer() {
    local name=$1
    shift
    mkfifo "$work/$name.in"
    "$@" <"$work/$name.in" >"$work/$name.log" 2>&1 &
    pids+=($!)
    exec {fd}>"$work/$name.in"
    eval "${name}_fd=$fd"
}
say() { local fd_var="${1}_fd"; printf '%s\n' "$2" >&"${!fd_var}"; }

mkdir -p "$work/src" "$work/lin/down" "$work/win/down" "$work/exe/down" "$work/exe/home"
head -c $((3 * 262144 + 17)) /dev/urandom >"$work/src/from linux ✓.bin"
head -c $((2 * 262144 + 5)) /dev/urandom >"$work/src/from windows ü.bin"
linux_chat='Grüße from Linux ✓'
windows_chat='Grüße from Windows — ✓'

# 1. The portable quillmoor.exe, configured through its registry settings.
exe_port=$(free_port)
wine_prepare "$work/exe/prefix"
key='HKCU\Software\Ravelstone\Quillmoor'
"$wine" reg add "$key" /v server_port /t REG_SZ /d "$exe_port" /f >/dev/null 2>&1
"$wine" reg add "$key" /v download_directory /t REG_SZ /d "$(windows_path "$work/exe/down")" /f \
    >/dev/null 2>&1
"$wine" reg add "$key" /v local_nickname /t REG_SZ /d Wendy /f >/dev/null 2>&1
# Only the portable folder's own DLLs; the offscreen platform stands in for a display.
(
    unset WINEPATH
    export QT_QPA_PLATFORM=offscreen QT_PLUGIN_PATH="$(windows_path "$qt/plugins")"
    exec "$wine" "$windows_build/portable/Quillmoor/quillmoor.exe"
) >"$work/exe.log" 2>&1 &
pids+=($!)
wait_for "$work/exe.log" "^Server listening on port $exe_port" 120
echo "interop: quillmoor.exe listens on port $exe_port"

start_peer linux "$linux_build/bench/quillmoor_peer" --home "$work/lin" --port "$(free_port)" \
    --downloads "$work/lin/down" --nickname Linus
wait_for "$work/linux.log" '^@ ready' 60
say linux "connect 127.0.0.1 $exe_port"
wait_for "$work/linux.log" '^@ connected' 60
# quillmoor.exe's first packet, its nickname, as the Linux window shows it.
wait_for "$work/linux.log" '^@ chat_line --- Peer: Wendy ---' 60
say linux "chat $linux_chat"
say linux "send $work/src/from linux ✓.bin"
wait_for "$work/linux.log" '^@ send_complete' 120
wait_for "$work/exe.log" "FILE RECEIVE" 30
cmp "$work/src/from linux ✓.bin" "$work/exe/down/from linux ✓.bin" ||
    fail "quillmoor.exe received different bytes"
echo "interop: quillmoor.exe received the file byte for byte"
# Keep-alive as SIO_KEEPALIVE_VALS set it (30 s idle): Wine hands it to the Linux socket.
if command -v ss >/dev/null 2>&1; then
    ss -tno state established "( sport = :$exe_port )" | grep -o 'timer:(keepalive[^)]*)' |
        sed 's/^/interop: quillmoor.exe socket /' || true
fi
say linux disconnect
wait_for "$work/linux.log" '^@ lost' 30
say linux quit
wait "${pids[1]}" || fail "the Linux peer did not end cleanly"
mv "$work/linux.log" "$work/linux-exe.txt"

# 2. The scripted peers, Windows (under Wine) and Linux, both ways: first as the Parts' basic
#    protocol, then through the real first exchange with encryption (TLS 1.3 both ways).
exchange() {
    local mode=$1 extra=()
    [ "$mode" = basic ] || extra=(--encryption on)
    rm -rf "$work/win/down" "$work/lin/down" "$work/windows.in" "$work/linux.in"
    mkdir -p "$work/win/down" "$work/lin/down"
    local win_port
    win_port=$(free_port)
    start_peer windows "$here/wine_run.sh" "$qt" \
        "$windows_build/bench/quillmoor_peer.exe" --home "$(windows_path "$work/win")" \
        --port "$win_port" --downloads "$(windows_path "$work/win/down")" --nickname Winnie \
        "${extra[@]}"
    local windows_pid=${pids[-1]}
    start_peer linux "$linux_build/bench/quillmoor_peer" --home "$work/lin" --port "$(free_port)" \
        --downloads "$work/lin/down" --nickname Linus "${extra[@]}"
    local linux_pid=${pids[-1]}
    wait_for "$work/windows.log" '^@ ready' 120
    wait_for "$work/linux.log" '^@ ready' 60
    say linux "connect 127.0.0.1 $win_port"
    wait_for "$work/linux.log" '^@ connected' 60
    wait_for "$work/windows.log" '^@ connected' 60
    if [ "$mode" = encrypted ]; then
        wait_for "$work/linux.log" '^Encrypted \(TLSv1\.3' 60
        wait_for "$work/windows.log" '^Encrypted \(TLSv1\.3' 60
    fi
    say linux "chat $linux_chat"
    say windows "chat $windows_chat"
    wait_for "$work/windows.log" "^@ chat_line Linus: $linux_chat" 60
    wait_for "$work/linux.log" "^@ chat_line Winnie: $windows_chat" 60
    say linux "send $work/src/from linux ✓.bin"
    wait_for "$work/linux.log" '^@ send_complete' 120
    say windows "send $(windows_path "$work/src/from windows ü.bin")"
    wait_for "$work/windows.log" '^@ send_complete' 120
    wait_for "$work/linux.log" '^@ received from windows ü.bin' 60
    # Between Quillmoor peers a file is done once its receiver has confirmed it.
    [ "$mode" = basic ] || wait_for "$work/windows.log" '^@ received from linux ✓.bin' 60
    cmp "$work/src/from linux ✓.bin" "$work/win/down/from linux ✓.bin" ||
        fail "the Windows peer received different bytes ($mode)"
    cmp "$work/src/from windows ü.bin" "$work/lin/down/from windows ü.bin" ||
        fail "the Linux peer received different bytes ($mode)"
    say windows quit
    say linux quit
    # The peers end on "quit" (and the Wine one removes its prefix).
    wait "$windows_pid" "$linux_pid" || fail "a peer did not end cleanly ($mode)"
    # The next run's logs start empty.
    mv "$work/windows.log" "$work/windows-$mode.txt"
    mv "$work/linux.log" "$work/linux-$mode.txt"
    echo "interop: a file each way and chat each way, byte for byte ($mode)"
}
exchange basic
exchange encrypted
