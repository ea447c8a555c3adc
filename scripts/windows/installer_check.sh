#!/usr/bin/env bash
# The Windows installer under Wine: a silent install (/S) puts quillmoor.exe into Program
# Files with its Start-menu shortcut and its Apps & features entry; the installed exe starts,
# listens and receives a file from the Linux build byte for byte; the silent uninstall leaves
# no file, shortcut or uninstall key behind.
#
#   installer_check.sh LINUX_BUILD WINDOWS_BUILD
set -euo pipefail
linux_build=$(cd "$1" && pwd)
windows_build=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
installer=$(ls "$windows_build"/Quillmoor-*-win64.exe 2>/dev/null | head -n 1)
[ -n "$installer" ] || { echo "installer check: FAILED: no Quillmoor-*-win64.exe in $windows_build" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/quillmoor-installer.XXXXXX")
pids=()
source "$here/wine_env.sh"
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    WINEPREFIX=$work/prefix "$wineserver" -k >/dev/null 2>&1 || true
    wait 2>/dev/null || true
    [ "${QUILLMOOR_INSTALLER_KEEP:-0}" = 1 ] || rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "installer check: FAILED: $*" >&2
    for log in "$work"/*.log; do [ -f "$log" ] && { echo "--- $log" >&2; tail -n 30 "$log" >&2; }; done
    exit 1
}
wait_for() {
    local deadline=$((SECONDS + $3))
    until grep -qE -- "$2" "$1" 2>/dev/null; do
        [ $SECONDS -lt $deadline ] || fail "no line matching '$2' in $(basename "$1")"
        sleep 0.2
    done
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wine_prepare "$work/prefix"
unset WINEPATH QT_PLUGIN_PATH
program_dir="$work/prefix/drive_c/Program Files/Quillmoor"
start_menu="$work/prefix/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Quillmoor"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillmoor'

# 1. Silent install, per machine.
"$wine" "$installer" /S >"$work/install.log" 2>&1 || fail "the installer failed"
"$wineserver" -w
[ -f "$program_dir/quillmoor.exe" ] || fail "no quillmoor.exe in Program Files"
[ -f "$program_dir/Uninstall.exe" ] || fail "no uninstaller"
[ -f "$program_dir/platforms/qwindows.dll" ] || fail "no platform plugin"
[ -f "$start_menu/Quillmoor.lnk" ] || fail "no Start-menu shortcut"
if iconv -f UTF-16LE -t UTF-8 <"$start_menu/Quillmoor.lnk" 2>/dev/null | grep -qa 'Ravelstone.Quillmoor.1'; then
    echo "installer check: the shortcut carries the taskbar id Ravelstone.Quillmoor.1"
else
    # Wine's shell link keeps no property store: what Windows stores there is not shown here.
    echo "installer check: Wine stored no taskbar id in the shortcut (IPropertyStore)"
fi
"$wine" reg query "$uninstall_key" >"$work/key.log" 2>&1 || fail "no Apps & features entry"
for value in DisplayName Publisher DisplayVersion DisplayIcon EstimatedSize UninstallString; do
    grep -q "$value" "$work/key.log" || fail "the Apps & features entry lacks $value"
done
grep -q 'Ravelstone' "$work/key.log" || fail "the publisher is not Ravelstone"
echo "installer check: installed into Program Files with shortcut and Apps & features entry"

# 2. The installed exe listens and receives a file from the Linux build.
port=$(free_port)
mkdir -p "$work/down" "$work/lin/down"
key='HKCU\Software\Ravelstone\Quillmoor'
"$wine" reg add "$key" /v server_port /t REG_SZ /d "$port" /f >/dev/null 2>&1
"$wine" reg add "$key" /v download_directory /t REG_SZ /d "Z:$work/down" /f >/dev/null 2>&1
(
    export QT_QPA_PLATFORM=offscreen
    exec "$wine" 'C:\Program Files\Quillmoor\quillmoor.exe'
) >"$work/exe.log" 2>&1 &
pids+=($!)
wait_for "$work/exe.log" "^Server listening on port $port" 120
head -c $((2 * 262144 + 11)) /dev/urandom >"$work/sent.bin"
mkfifo "$work/peer.in"
"$linux_build/bench/quillmoor_peer" --home "$work/lin" --port "$(free_port)" \
    --downloads "$work/lin/down" --nickname Linus <"$work/peer.in" >"$work/peer.log" 2>&1 &
pids+=($!)
exec {peer}>"$work/peer.in"
wait_for "$work/peer.log" '^@ ready' 60
echo "connect 127.0.0.1 $port" >&"$peer"
wait_for "$work/peer.log" '^@ connected' 60
echo "send $work/sent.bin" >&"$peer"
wait_for "$work/peer.log" '^@ send_complete' 120
wait_for "$work/exe.log" "FILE RECEIVE" 30
cmp "$work/sent.bin" "$work/down/sent.bin" || fail "the installed exe received different bytes"
echo "installer check: the installed quillmoor.exe received a file byte for byte"
echo "disconnect" >&"$peer"
exec {peer}>&-
"$wineserver" -k >/dev/null 2>&1 || true
"$wineserver" -w

# 3. Silent uninstall: nothing of the program is left.
"$wine" 'C:\Program Files\Quillmoor\Uninstall.exe' /S >"$work/uninstall.log" 2>&1 ||
    fail "the uninstaller failed"
# The uninstaller runs from a copy of itself in the temporary folder: wait for that too.
"$wineserver" -w
[ ! -e "$program_dir" ] || fail "left in Program Files: $(cd "$program_dir" && find . | head)"
[ ! -e "$start_menu" ] || fail "the Start-menu folder is left"
if "$wine" reg query "$uninstall_key" >/dev/null 2>&1; then
    fail "the Apps & features entry is left"
fi
echo "installer check: the silent uninstall left no file, shortcut or uninstall key"
