#!/usr/bin/env bash
# The Windows part of the full check: cross-builds the program, the tests, the installer and
# the portable .zip with MinGW-w64 and NSIS, signed with a throwaway self-signed certificate
# and the signatures verified, runs the tests under Wine (offscreen), runs the
# interoperability check against the Linux build, installs, uses and uninstalls the installer
# under Wine, and starts the program a few times with the real platform plugin under Xvfb.
# Needs the cross-built Qt at ../shared/qt6-mingw/qt beside the repository (or
# $QUILLMOOR_QT_MINGW); without it, says so and skips.
#
#   scripts/windows/check.sh [LINUX_BUILD]    (default: build/, made by scripts/build.sh)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/scripts/windows
qt=${QUILLMOOR_QT_MINGW:-$root/../shared/qt6-mingw/qt}
linux_build=${1:-$root/build}
if [ ! -f "$qt/lib/cmake/Qt6/Qt6Config.cmake" ]; then
    echo "Windows check SKIPPED: no Windows Qt at $qt (see scripts/windows/build_cross_qt.sh)"
    exit 0
fi
qt=$(cd "$qt" && pwd)
bash "$root/scripts/deps.sh" g++-mingw-w64-x86-64-posix wine64 qt6-base-dev-tools fontconfig iproute2 \
    python3 nsis osslsigncode openssl xvfb xauth xdotool
start=$SECONDS
build=${QUILLMOOR_WINDOWS_BUILD:-$root/build-windows}
export QUILLMOOR_WINDOWS_BUILD=$build
# The signing step, proven with a self-signed certificate made for this run (also when a
# release certificate is configured: the check verifies against its own, and signs nothing
# for release). Windows would not trust it; osslsigncode verifies it as its own CA.
certificate=$(mktemp -d "${TMPDIR:-/tmp}/quillmoor-certificate.XXXXXX")
trap 'rm -rf "$certificate"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Quillmoor check/O=Ravelstone" \
    -addext "extendedKeyUsage=codeSigning" -keyout "$certificate/key.pem" \
    -out "$certificate/cert.pem" 2>/dev/null
unset QUILLMOOR_SIGN_PASSWORD_FILE QUILLMOOR_SIGN_TIMESTAMP
export QUILLMOOR_SIGN_CERT=$certificate/cert.pem QUILLMOOR_SIGN_KEY=$certificate/key.pem
bash "$here/build.sh" "$qt"
echo "Windows build: $((SECONDS - start)) s"
for file in "$build"/portable/Quillmoor/quillmoor.exe "$build"/Quillmoor-*-win64.exe; do
    osslsigncode verify -CAfile "$QUILLMOOR_SIGN_CERT" -in "$file" >/dev/null ||
        { echo "Windows check: FAILED: $file carries no valid signature" >&2; exit 1; }
done
echo "Windows check: quillmoor.exe and the installer are signed (the uninstaller: installer check)"

# One booted prefix, copied for every run: booting one takes longer than the copy.
template=$(mktemp -d "${TMPDIR:-/tmp}/quillmoor-wine-template.XXXXXX")
source "$here/wine_env.sh"
# The check's own result stands: clearing the prefix away may race the server's last writes.
cleanup() {
    local status=$?
    WINEPREFIX=$template "$wineserver" -k >/dev/null 2>&1 || true
    WINEPREFIX=$template "$wineserver" -w >/dev/null 2>&1 || true
    rm -rf "$template" 2>/dev/null || rm -rf "$template" 2>/dev/null || true
    rm -rf "$certificate"
    exit "$status"
}
trap cleanup EXIT
(
    QUILLMOOR_WINE_TEMPLATE='' wine_prepare "$template"
    "$wine" wineboot -i >/dev/null 2>&1
    "$wineserver" -w
)
export QUILLMOOR_WINE_TEMPLATE=$template

wine_start=$SECONDS
(cd "$build" && ctest --output-on-failure -j2 --timeout 600)
echo "Tests under Wine: $((SECONDS - wine_start)) s"

if [ -x "$linux_build/bench/quillmoor_peer" ]; then
    bash "$here/interop.sh" "$linux_build" "$build" "$qt"
    installer_start=$SECONDS
    bash "$here/installer_check.sh" "$linux_build" "$build"
    echo "Installer check: $((SECONDS - installer_start)) s"
else
    echo "interop and installer checks SKIPPED: no Linux build with bench/quillmoor_peer at $linux_build"
fi
smoke_start=$SECONDS
bash "$here/smoke.sh" "$build" 3
echo "Smoke starts: $((SECONDS - smoke_start)) s"
echo "Windows check: $((SECONDS - start)) s"
