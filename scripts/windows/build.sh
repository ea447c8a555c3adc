#!/usr/bin/env bash
# Cross-builds quillmoor.exe and the test executables for 64-bit Windows with MinGW-w64 and
# lays out a portable folder the way windeployqt would.
#
#   scripts/windows/build.sh [--program] [QT_DIR]
#
# --program builds quillmoor.exe alone, without the tests and the benchmark tools, before
# the portable folder, the installer and the zip: what a release needs.
# QT_DIR: an installed Qt 6 for x86_64-w64-mingw32 (default: ../shared/qt6-mingw/qt beside the
# repository, or $QUILLMOOR_QT_MINGW); scripts/windows/build_cross_qt.sh makes one. The build
# goes to build-windows/, the portable folder (stripped) to build-windows/portable/Quillmoor/,
# the installer and the portable .zip to build-windows/Quillmoor-{version}-win64.exe and .zip
# (QUILLMOOR_WINDOWS_PACKAGE=0 leaves those out). quillmoor.exe, the uninstaller and the
# installer are signed when QUILLMOOR_SIGN_CERT and QUILLMOOR_SIGN_KEY name a code-signing
# certificate and its key (scripts/windows/sign.sh); otherwise one line says they are not.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
targets=all
if [ "${1:-}" = --program ]; then
    targets=quillmoor
    shift
fi
qt=${1:-${QUILLMOOR_QT_MINGW:-$root/../shared/qt6-mingw/qt}}
if [ ! -f "$qt/lib/cmake/Qt6/Qt6Config.cmake" ]; then
    echo "No Windows Qt at $qt: make one with scripts/windows/build_cross_qt.sh" >&2
    exit 1
fi
qt=$(cd "$qt" && pwd)
# The MinGW-w64 compiler, CMake with Ninja and the host's Qt tools (moc, rcc, uic, and the
# CMake files that name them) of the same version as the Windows Qt.
bash "$root/scripts/deps.sh" g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 cmake \
    ninja-build qt6-base-dev qt6-base-dev-tools nsis osslsigncode
build=${QUILLMOOR_WINDOWS_BUILD:-$root/build-windows}
launcher=()
if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DQUILLMOOR_QT_MINGW="$qt" \
    -DCMAKE_BUILD_TYPE=Release -DQUILLMOOR_TESTS=ON -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
    "${launcher[@]}" >/dev/null
# The packages take the portable folder as it is: CPack builds nothing (no "all" before
# "install"), so --program never builds the tests behind its back.
step=$SECONDS
ninja -C "$build" -j"${JOBS:-2}" $targets
echo "build ($targets): $((SECONDS - step)) s"
step=$SECONDS

# The portable folder: everything quillmoor.exe loads, next to it.
portable=$build/portable/Quillmoor
rm -rf "$portable"
mkdir -p "$portable/platforms" "$portable/styles" "$portable/imageformats"
cp "$build/quillmoor.exe" "$portable/"
for module in Core Gui Widgets; do
    cp "$qt/bin/Qt6$module.dll" "$portable/"
done
cp "$qt/plugins/platforms/qwindows.dll" "$portable/platforms/"
cp "$qt/plugins/styles/"*.dll "$portable/styles/" 2>/dev/null || true
# The program reads icon.ico and splash.png only: the ICO plugin (PNG is built into Qt Gui).
cp "$qt/plugins/imageformats/qico.dll" "$portable/imageformats/"
gcc_runtime=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")
for dll in libstdc++-6.dll libgcc_s_seh-1.dll; do
    cp "$gcc_runtime/$dll" "$portable/"
done
cp /usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll "$portable/"
openssl=${QUILLMOOR_OPENSSL_MINGW:-$root/../shared/openssl-mingw/install}
cp "$openssl/bin/libcrypto-3-x64.dll" "$openssl/bin/libssl-3-x64.dll" "$portable/"
mkdir -p "$portable/resources"
touch "$portable/resources/.packaged"
icons=0
for file in icon.ico splash.png; do
    if [ -f "$root/resources/$file" ]; then
        cp "$root/resources/$file" "$portable/resources/"
        icons=$((icons + 1))
    fi
done
if [ "$icons" -lt 2 ]; then
    echo "warning: resources/icon.ico or splash.png is missing; the portable folder lacks them" >&2
fi
# Nothing the exe needs may be missing: every DLL it (or a plugin) imports is either here or
# part of Windows.
missing=0
for binary in "$portable"/*.exe "$portable"/*.dll "$portable"/platforms/*.dll; do
    for dll in $(x86_64-w64-mingw32-objdump -p "$binary" | sed -n 's/^\s*DLL Name: //p'); do
        if [ ! -e "$portable/$dll" ] && [[ "$dll" =~ ^(Qt6|lib) ]]; then
            echo "missing from the portable folder: $dll (needed by $(basename "$binary"))" >&2
            missing=1
        fi
    done
done
[ "$missing" = 0 ]
# Shipped without symbols: libstdc++-6.dll alone goes from 23.7 MB to 1.9 MB.
find "$portable" \( -name '*.exe' -o -name '*.dll' \) -exec x86_64-w64-mingw32-strip --strip-unneeded {} +
sign=$root/scripts/windows/sign.sh
if bash "$sign" --configured; then
    bash "$sign" "$portable/quillmoor.exe"
else
    echo "signing skipped: QUILLMOOR_SIGN_CERT and QUILLMOOR_SIGN_KEY are not set" \
        "(quillmoor.exe, the uninstaller and the installer stay unsigned)"
fi
echo "portable folder: $portable ($(du -sh "$portable" | cut -f1), $((SECONDS - step)) s)"

if [ "${QUILLMOOR_WINDOWS_PACKAGE:-1}" = 1 ]; then
    # makensis signs the uninstaller and the installer itself (!uninstfinalize, !finalize).
    step=$SECONDS
    (cd "$build" && cpack -G NSIS64 >/dev/null) || {
        tail -n 30 "$build"/_CPack_Packages/win64/NSIS64/NSISOutput.log >&2 2>/dev/null
        exit 1
    }
    echo "installer: $((SECONDS - step)) s"
    step=$SECONDS
    (cd "$build" && cpack -G ZIP >/dev/null)
    echo "zip: $((SECONDS - step)) s"
    ls "$build"/Quillmoor-*-win64.exe "$build"/Quillmoor-*-win64.zip
fi
