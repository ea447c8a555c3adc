#!/usr/bin/env bash
# Runs a Windows executable under Debian's wine64, headless, in a Wine prefix of its own (the
# program's settings live in the prefix's registry, so runs side by side must not share one).
#
#   wine_run.sh QT_DIR PROGRAM.exe [ARGS...]
#
# QT_DIR is the Windows Qt whose DLLs the program loads. QUILLMOOR_WINE_TEMPLATE may name a
# booted prefix to copy (quicker than booting a new one); QUILLMOOR_WINE_KEEP=1 keeps the
# prefix. CTest uses this script as the emulator of the Windows build (cmake/mingw-w64.cmake).
set -uo pipefail
qt=$1
shift
source "$(dirname "$0")/wine_env.sh"
prefix=$(mktemp -d "${TMPDIR:-/tmp}/quillmoor-wine.XXXXXX")
cleanup() {
    WINEPREFIX=$prefix "$wineserver" -k >/dev/null 2>&1
    [ "${QUILLMOOR_WINE_KEEP:-0}" = 1 ] || rm -rf "$prefix"
}
trap cleanup EXIT
wine_prepare "$prefix"
gcc_runtime=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")
WINEPATH="$(windows_path "$qt/bin");$(windows_path "$gcc_runtime")"
WINEPATH="$WINEPATH;$(windows_path /usr/x86_64-w64-mingw32/lib)"
openssl=${QUILLMOOR_OPENSSL_MINGW:-$(cd "$(dirname "$0")/../../.." && pwd)/shared/openssl-mingw/install}
WINEPATH="$WINEPATH;$(windows_path "$openssl/bin")"
export WINEPATH QT_PLUGIN_PATH="$(windows_path "$qt/plugins")"
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
"$wine" "$@"
