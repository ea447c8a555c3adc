#!/usr/bin/env bash
# Builds the Debian package from build/ (cpack -G DEB), installs it with apt-get (as root,
# through sudo when not root), starts the installed program offscreen from an empty folder
# with its own settings, checks that it listens on its port and reads icon.ico and
# splash.png from its packaged resource folder, then removes the package again.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

bash scripts/deps.sh build-essential cmake qt6-base-dev libssl-dev iproute2 strace

as_root=()
if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
        echo "deb_check: needs root or sudo to install the package" >&2
        exit 1
    fi
    as_root=(sudo)
fi

[ -f build/CPackConfig.cmake ] || bash scripts/build.sh
cmake --build build -j2 --target quillmoor
rm -rf build/package
(cd build && cpack -G DEB -B "$root/build/package" >/dev/null)
deb="$(ls build/package/quillmoor_*.deb)"
echo "== package $deb"
dpkg-deb --info "$deb" | sed -n 's/^ \(Version\|Depends\|Recommends\):/  \1:/p'
dpkg-deb --contents "$deb" | awk '{print "  " $6}'

if dpkg-query -W -f='${Status}' quillmoor 2>/dev/null | grep -q "install ok installed"; then
    echo "deb_check: quillmoor is already installed here; not touching it" >&2
    exit 1
fi

work="$(mktemp -d)"
pid=""
# strace does not pass a SIGTERM on: the program under it is ended by its own id.
stop_program() {
    [ -n "$pid" ] || return 0
    local program
    for program in $(ps -o pid= --ppid "$pid"); do
        kill "$program" 2>/dev/null || true
    done
    wait "$pid" 2>/dev/null || true
    pid=""
}
cleanup() {
    stop_program
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq quillmoor \
        >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

if ! "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends "$root/$deb" >"$work/apt.log" 2>&1; then
    cat "$work/apt.log" >&2
    exit 1
fi
echo "== installed: $(command -v quillmoor)"

# A port nothing listens on, stored in the instance's own settings.
port=$((20000 + RANDOM % 20000))
while ss -Hltn "sport = :$port" | grep -q .; do port=$((port + 1)); done
mkdir -p "$work/config/Ravelstone" "$work/home/Downloads" "$work/cwd"
printf '[General]\nserver_port=%s\n' "$port" >"$work/config/Ravelstone/Quillmoor.conf"

# Started from an empty folder: the resources can only come from the packaged folder.
(cd "$work/cwd" && HOME="$work/home" XDG_CONFIG_HOME="$work/config" QT_QPA_PLATFORM=offscreen \
    exec strace -f -qq -e trace=openat -o "$work/trace" /usr/bin/quillmoor \
    >"$work/out.log" 2>&1) &
pid=$!

listening=0
for _ in $(seq 1 120); do
    if ss -Hltn "sport = :$port" | grep -q .; then
        listening=1
        break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.25
done

status=0
if [ "$listening" = 1 ]; then
    echo "ok: the installed program listens on port $port"
else
    echo "FAIL: the installed program does not listen on port $port" >&2
    cat "$work/out.log" >&2
    status=1
fi
for file in icon.ico splash.png; do
    if grep -Eq "openat\(.*\"/usr/share/quillmoor/resources/$file\".* = [0-9]+$" "$work/trace"; then
        echo "ok: read /usr/share/quillmoor/resources/$file"
    else
        echo "FAIL: /usr/share/quillmoor/resources/$file was not read" >&2
        grep -i "quillmoor\|$file" "$work/trace" | tail -5 >&2 || true
        status=1
    fi
done

stop_program
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq quillmoor >/dev/null
if [ -e /usr/bin/quillmoor ] || [ -e /usr/share/quillmoor ]; then
    echo "FAIL: files left after removing the package" >&2
    status=1
else
    echo "ok: package removed"
fi
exit "$status"
