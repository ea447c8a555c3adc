#!/usr/bin/env bash
# Builds Qt 6 (qtbase: Core, Gui, Widgets, Test and the windows, offscreen and minimal platform
# plugins) for 64-bit Windows from Debian's own qt6-base source, with MinGW-w64 (POSIX threads).
# About 40 minutes on two cores. The host tools (moc, rcc, uic) stay Debian's own Qt of the
# same version, which is why the source must be Debian's package of that version.
#
#   scripts/windows/build_cross_qt.sh PREFIX [WORK_DIR]
#
# Installs into PREFIX (e.g. ../shared/qt6-mingw/qt); WORK_DIR (default: a new temporary
# folder) holds the source and the build. Needs a deb-src line for the release, e.g.
#   deb-src http://deb.debian.org/debian bookworm main
set -euo pipefail
prefix=$(mkdir -p "$1" && cd "$1" && pwd)
work=${2:-$(mktemp -d "${TMPDIR:-/tmp}/qt6-mingw.XXXXXX")}
mkdir -p "$work"
work=$(cd "$work" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
bash "$root/scripts/deps.sh" g++-mingw-w64-x86-64-posix cmake ninja-build qt6-base-dev \
    qt6-base-dev-tools libwine-dev dpkg-dev

version=$(dpkg-query -W -f='${Version}' qt6-base-dev-tools)
upstream=${version%%+*}
cd "$work"
if [ ! -d "qtbase-everywhere-src-$upstream" ]; then
    # The source that matches the host tools exactly.
    apt-get source "qt6-base=$version"
fi
src=$work/qtbase-everywhere-src-$upstream

# Debian's source leaves out the Wintab headers that the windows plugin includes; Wine's
# carry the same declarations, written for Wine's own build, hence the three definitions.
wintab=$src/src/3rdparty/wintab
if [ ! -f "$wintab/wintab.h" ]; then
    mkdir -p "$wintab"
    {
        echo '#define API WINAPI'
        echo '#define DECL_WINELIB_TYPE_AW(t) typedef t##W t;'
        echo '#define WINELIB_NAME_AW(f) f##W'
        cat /usr/include/wine/wine/windows/wintab.h
    } >"$wintab/wintab.h"
    cp /usr/include/wine/wine/windows/pktdef.h "$wintab/"
fi
# Without Direct2D, Gui does not build the DirectWrite font database that the windows plugin
# would otherwise use.
integration=$src/src/plugins/platforms/windows/qwindowsintegration.cpp
if ! grep -q 'QT_CONFIG(directwrite3) && QT_CONFIG(direct2d)' "$integration"; then
    sed -i 's/^\(#[[:space:]]*if QT_CONFIG(directwrite3)\)[[:space:]]*$/\1 \&\& QT_CONFIG(direct2d)/' \
        "$integration"
fi
changed=$(grep -c 'QT_CONFIG(directwrite3) && QT_CONFIG(direct2d)' "$integration" || true)
if [ "$changed" != 2 ]; then
    echo "expected two '#if QT_CONFIG(directwrite3)' lines in $integration, changed $changed" >&2
    exit 1
fi

cat >"$work/mingw-toolchain.cmake" <<'TOOLCHAIN'
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
TOOLCHAIN

cmake -G Ninja -S "$src" -B "$work/build" \
    -DCMAKE_TOOLCHAIN_FILE="$work/mingw-toolchain.cmake" -DQT_HOST_PATH=/usr \
    -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF \
    -DFEATURE_sql=OFF -DFEATURE_network=OFF -DFEATURE_dbus=OFF -DFEATURE_opengl=OFF \
    -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF -DFEATURE_vulkan=OFF \
    -DFEATURE_system_zlib=OFF -DINPUT_opengl=no -DFEATURE_direct2d=OFF -DFEATURE_pkg_config=OFF
ninja -C "$work/build" -j"${JOBS:-2}"
cmake --install "$work/build"
echo "Qt for Windows installed in $prefix"
