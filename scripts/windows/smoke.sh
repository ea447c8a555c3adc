#!/usr/bin/env bash
# Starts the portable quillmoor.exe under Wine with the real "windows" platform plugin (not
# offscreen) on an X display, several times: each start must reach "Server listening" and
# then stay up, showing its splash and window, without a crash. The tests run offscreen and
# never draw with the GDI font engine; this does. Without a DISPLAY it runs itself under
# xvfb-run.
#
#   smoke.sh WINDOWS_BUILD [STARTS]    (default: 5 starts)
set -euo pipefail
windows_build=$(cd "$1" && pwd)
starts=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi
source "$here/wine_env.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/quillmoor-smoke.XXXXXX")
cleanup() {
    WINEPREFIX=$work/prefix "$wineserver" -k >/dev/null 2>&1 || true
    [ "${QUILLMOOR_SMOKE_KEEP:-0}" = 1 ] || rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wine_prepare "$work/prefix"
unset WINEPATH QT_PLUGIN_PATH
export QT_QPA_PLATFORM=windows
key='HKCU\Software\Ravelstone\Quillmoor'
crashes=0
for run in $(seq 1 "$starts"); do
    port=$(free_port)
    "$wine" reg add "$key" /v server_port /t REG_SZ /d "$port" /f >/dev/null 2>&1
    log=$work/run$run.log
    "$wine" "$windows_build/portable/Quillmoor/quillmoor.exe" >"$log" 2>&1 &
    pid=$!
    deadline=$((SECONDS + 120))
    until grep -q "^Server listening on port $port" "$log" 2>/dev/null; do
        if ! kill -0 "$pid" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
            break
        fi
        sleep 0.2
    done
    # The window paints after the listen server has started: watch it for a few seconds.
    for _ in $(seq 1 25); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.2
    done
    if ! grep -q "^Server listening on port $port" "$log" || ! kill -0 "$pid" 2>/dev/null ||
        grep -qE 'Unhandled (page fault|exception)|wine: Assertion' "$log"; then
        crashes=$((crashes + 1))
        echo "smoke: start $run of $starts FAILED:" >&2
        grep -E 'Unhandled|fault|backtrace|^ *[0-9]+ 0x' "$log" | head -n 15 >&2 || tail -n 15 "$log" >&2
    else
        echo "smoke: start $run of $starts: listening on port $port, window up"
    fi
    "$wineserver" -k >/dev/null 2>&1 || true
    wait "$pid" 2>/dev/null || true
    "$wineserver" -w
done
[ "$crashes" = 0 ] || { echo "smoke: $crashes of $starts starts failed" >&2; exit 1; }
echo "smoke: $starts starts with the windows platform plugin, no crash"
