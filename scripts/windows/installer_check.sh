#!/usr/bin/env bash
# The Windows installer under Wine, on an X display (Xvfb when there is none):
#  1. the installer describes itself (version information from the project's version);
#  2. a silent install (/S) puts quillmoor.exe into Program Files with one Start-menu shortcut
#     directly in Programs and its Apps & features entry (NoModify, NoRepair, InstallLocation),
#     and neither the GIF nor the JPEG plugin;
#  3. while Quillmoor runs (the installed exe, then a portable copy elsewhere), the silent
#     installer and the silent uninstaller end with a non-zero exit code and change nothing,
#     and the interactive ones show their "Quillmoor is running" box, titled with the version,
#     and change nothing when it is cancelled;
#  4. installing the same version again repairs it silently;
#  5. the installed exe receives a file from the Linux build byte for byte;
#  6. the silent uninstall leaves no file, shortcut, uninstall key or HKLM\Software\Ravelstone.
# With QUILLMOOR_SIGN_CERT set (check.sh sets a throwaway self-signed one), the installed
# quillmoor.exe and Uninstall.exe must carry a valid signature by it.
#
#   installer_check.sh LINUX_BUILD WINDOWS_BUILD
set -euo pipefail
if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi
linux_build=$(cd "$1" && pwd)
windows_build=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
installer=$(ls "$windows_build"/Quillmoor-*-win64.exe 2>/dev/null | head -n 1)
[ -n "$installer" ] || { echo "installer check: FAILED: no Quillmoor-*-win64.exe in $windows_build" >&2; exit 1; }
version=$(basename "$installer" | sed 's/^Quillmoor-\(.*\)-win64\.exe$/\1/')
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
say() { echo "installer check: $*"; }
wait_for() {
    local deadline=$((SECONDS + $3))
    until grep -qE -- "$2" "$1" 2>/dev/null; do
        [ $SECONDS -lt $deadline ] || fail "no line matching '$2' in $(basename "$1")"
        sleep 0.2
    done
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# 1. Version information: the fixed part (VIProductVersion) and the description.
python3 - "$installer" "$version" <<'PY' || fail "the installer's version information is missing or wrong"
import struct, sys
data = open(sys.argv[1], "rb").read()
parts = [int(p) for p in sys.argv[2].split(".")] + [0, 0, 0]
at = data.find(struct.pack("<I", 0xFEEF04BD))  # VS_FIXEDFILEINFO
assert at >= 0
ms, ls = struct.unpack_from("<II", data, at + 8)
assert (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF) == tuple(parts[:4]), (ms, ls)
for text in ("Quillmoor %s Setup" % sys.argv[2], "Ravelstone"):
    assert text.encode("utf-16-le") in data, text
PY
say "the installer carries version $version and its description"

wine_prepare "$work/prefix"
unset WINEPATH QT_PLUGIN_PATH
program_dir="$work/prefix/drive_c/Program Files/Quillmoor"
programs="$work/prefix/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillmoor'
uninstaller='C:\Program Files\Quillmoor\Uninstall.exe'
# The uninstaller run in place (_?=), as Setup runs it, so that its exit code is its own (a
# copy in the temporary folder would report nothing). NSIS reads _?= to the end of the
# command line, unquoted: two arguments, which Wine joins with a space and does not quote.
in_place=('_?=C:\Program' 'Files\Quillmoor')

# Everything an install consists of, to tell whether a refused run changed anything.
snapshot() {
    {
        (cd "$program_dir" && find . -printf '%p %s %T@\n' | sort)
        ls "$programs"
        "$wine" reg query "$uninstall_key" 2>&1 | tr -d '\r'
    } >"$work/$1.snapshot"
}
unchanged() {
    snapshot after
    diff "$work/before.snapshot" "$work/after.snapshot" >&2 || fail "$1 changed the installation"
}
# An interactive run that Quillmoor's running blocks: its box appears, titled as the
# installer's window, and Cancel ends the run with a non-zero exit code.
cancel_box() {
    local title=$1 name=$2 log=$3
    shift 3
    "$wine" "$@" >"$work/$log.log" 2>&1 &
    local pid=$! deadline=$((SECONDS + 60)) window=""
    until window=$(xdotool search --name "^$title\$" 2>/dev/null | head -n 1) && [ -n "$window" ]; do
        kill -0 "$pid" 2>/dev/null || fail "$name ended without asking"
        [ $SECONDS -lt $deadline ] || fail "no window titled '$title' from $name"
        sleep 0.5
    done
    xdotool windowfocus --sync "$window" key Escape
    local status=0
    wait "$pid" || status=$?
    [ "$status" != 0 ] || fail "$name ended with exit code 0 after Cancel"
    say "$name showed its box '$title' and, cancelled, ended with exit code $status"
}
refused() {
    local name=$1 log=$2 status=0
    shift 2
    "$wine" "$@" >"$work/$log.log" 2>&1 || status=$?
    [ "$status" != 0 ] || fail "$name ended with exit code 0 while Quillmoor was running"
    unchanged "$name"
    say "$name ended with exit code $status while Quillmoor was running, nothing changed"
}

# 2. Silent install, per machine.
"$wine" "$installer" /S >"$work/install.log" 2>&1 || fail "the installer failed"
"$wineserver" -w
[ -f "$program_dir/quillmoor.exe" ] || fail "no quillmoor.exe in Program Files"
[ -f "$program_dir/Uninstall.exe" ] || fail "no uninstaller"
[ -f "$program_dir/platforms/qwindows.dll" ] || fail "no platform plugin"
[ -f "$program_dir/imageformats/qico.dll" ] || fail "no ICO plugin"
for plugin in qgif.dll qjpeg.dll; do
    [ ! -e "$program_dir/imageformats/$plugin" ] || fail "imageformats/$plugin is shipped"
done
[ -f "$programs/Quillmoor.lnk" ] || fail "no Start-menu shortcut in Programs"
[ ! -e "$programs/Quillmoor" ] || fail "a Start-menu folder Quillmoor was made"
if iconv -f UTF-16LE -t UTF-8 <"$programs/Quillmoor.lnk" 2>/dev/null | grep -qa 'Ravelstone.Quillmoor.1'; then
    say "the shortcut carries the taskbar id Ravelstone.Quillmoor.1"
else
    # Wine's shell link keeps no property store: what Windows stores there is not shown here.
    say "Wine stored no taskbar id in the shortcut (IPropertyStore)"
fi
"$wine" reg query "$uninstall_key" 2>&1 | tr -d '\r' >"$work/key.log" || fail "no Apps & features entry"
for value in DisplayName Publisher DisplayVersion DisplayIcon EstimatedSize UninstallString \
    InstallLocation; do
    grep -q "^ *$value " "$work/key.log" || fail "the Apps & features entry lacks $value"
done
for value in NoModify NoRepair; do
    grep -qE "^ *$value +REG_DWORD +0x1\$" "$work/key.log" || fail "$value is not the DWORD 1"
done
grep -qE '^ *DisplayVersion +REG_SZ +'"${version//./\\.}"'$' "$work/key.log" ||
    fail "the entry's version is not $version"
grep -q 'Ravelstone' "$work/key.log" || fail "the publisher is not Ravelstone"
grep -qF 'C:\Program Files\Quillmoor' "$work/key.log" || fail "the entry's InstallLocation is wrong"
if "$wine" reg query 'HKLM\Software\Ravelstone' >/dev/null 2>&1; then
    fail "the installer wrote HKLM\\Software\\Ravelstone"
fi
if [ -n "${QUILLMOOR_SIGN_CERT:-}" ]; then
    for file in quillmoor.exe Uninstall.exe; do
        osslsigncode verify -CAfile "$QUILLMOOR_SIGN_CERT" -in "$program_dir/$file" \
            >"$work/verify.log" 2>&1 || fail "the installed $file carries no valid signature"
    done
    say "the installed quillmoor.exe and Uninstall.exe are signed"
fi
say "installed into Program Files with one shortcut in Programs and the Apps & features entry"

# 3. While Quillmoor runs, nothing is changed: first the installed exe (also held by its
#    file lock), then a portable copy elsewhere (found through its mutex alone).
snapshot before
key='HKCU\Software\Ravelstone\Quillmoor'
for running in installed portable; do
    port=$(free_port)
    "$wine" reg add "$key" /v server_port /t REG_SZ /d "$port" /f >/dev/null 2>&1
    if [ "$running" = installed ]; then
        exe='C:\Program Files\Quillmoor\quillmoor.exe'
    else
        exe="$windows_build/portable/Quillmoor/quillmoor.exe"
    fi
    (
        export QT_QPA_PLATFORM=offscreen
        exec "$wine" "$exe"
    ) >"$work/running.log" 2>&1 &
    running_pid=$!
    pids+=($running_pid)
    wait_for "$work/running.log" "^Server listening on port $port" 120
    say "Quillmoor ($running) runs"
    refused "the silent installer" install-running "$installer" /S
    refused "the silent installer with /ALLOWPUBLIC" install-public-running "$installer" /S /ALLOWPUBLIC
    refused "the silent uninstaller" uninstall-running "$uninstaller" /S "${in_place[@]}"
    if [ "$running" = installed ]; then
        cancel_box "Quillmoor $version Setup" "the installer" install-box "$installer"
        unchanged "the cancelled installer"
        cancel_box "Quillmoor $version Uninstall" "the uninstaller" uninstall-box "$uninstaller" \
            "${in_place[@]}"
        unchanged "the cancelled uninstaller"
    fi
    kill "$running_pid" 2>/dev/null || true
    "$wineserver" -k >/dev/null 2>&1 || true
    wait "$running_pid" 2>/dev/null || true
    "$wineserver" -w
done

# 4. The same version again: a repair, with public networks allowed as well.
"$wine" "$installer" /S /ALLOWPUBLIC >"$work/repair.log" 2>&1 || fail "the repair failed"
"$wineserver" -w
[ -f "$program_dir/quillmoor.exe" ] && [ -f "$programs/Quillmoor.lnk" ] ||
    fail "the repair left no exe or no shortcut"
"$wine" reg query "$uninstall_key" >/dev/null 2>&1 || fail "the repair left no Apps & features entry"
say "installing $version again repaired it"

# 5. The installed exe listens and receives a file from the Linux build.
port=$(free_port)
mkdir -p "$work/down" "$work/lin/down"
"$wine" reg add "$key" /v server_port /t REG_SZ /d "$port" /f >/dev/null 2>&1
"$wine" reg add "$key" /v download_directory /t REG_SZ /d "Z:$work/down" /f >/dev/null 2>&1
(
    export QT_QPA_PLATFORM=offscreen
    exec "$wine" 'C:\Program Files\Quillmoor\quillmoor.exe'
) >"$work/exe.log" 2>&1 &
exe_pid=$!
pids+=($exe_pid)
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
say "the installed quillmoor.exe received a file byte for byte"
echo "disconnect" >&"$peer"
exec {peer}>&-
# Ended by the Wine server: bash's "Killed" notice for it is no failure.
{
    "$wineserver" -k || true
    wait "$exe_pid" || true
} >/dev/null 2>&1
"$wineserver" -w

# 6. Silent uninstall: nothing of the program is left.
"$wine" "$uninstaller" /S >"$work/uninstall.log" 2>&1 || fail "the uninstaller failed"
# The uninstaller runs from a copy of itself in the temporary folder: wait for that too.
"$wineserver" -w
[ ! -e "$program_dir" ] || fail "left in Program Files: $(cd "$program_dir" && find . | head)"
[ ! -e "$programs/Quillmoor.lnk" ] || fail "the Start-menu shortcut is left"
if "$wine" reg query "$uninstall_key" >/dev/null 2>&1; then
    fail "the Apps & features entry is left"
fi
if "$wine" reg query 'HKLM\Software\Ravelstone' >/dev/null 2>&1; then
    fail "HKLM\\Software\\Ravelstone is left"
fi
say "the silent uninstall left no file, shortcut, uninstall key or HKLM\\Software\\Ravelstone"
