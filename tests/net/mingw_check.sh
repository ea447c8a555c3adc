#!/bin/sh
# Compiles the Qt-free network sources for Windows with MinGW, syntax only.
# Usage: mingw_check.sh <source root>. Exits 77 (skipped) when no MinGW compiler is installed.
root=${1:-.}
# The posix-threads flavour has std::mutex; the win32 flavour of GCC 12 does not.
for candidate in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++; do
    if command -v "$candidate" >/dev/null 2>&1; then
        compiler=$candidate
        break
    fi
done
if [ -z "$compiler" ]; then
    echo "no MinGW compiler: skipped"
    exit 77
fi
status=0
for source in net/socket_layer.cpp net/socket_options.cpp net/socket_address.cpp net/socket_io.cpp \
    net/socket_connect.cpp net/socket_layer_windows.cpp net/socket_io_windows.cpp net/packet.cpp \
    net/socket_closer.cpp net/direct_socket.cpp net/interface_addresses_windows.cpp; do
    if "$compiler" -std=c++17 -Wall -Wextra -Werror -fsyntax-only -I"$root" "$root/$source"; then
        echo "ok: $source"
    else
        status=1
    fi
done
exit $status
