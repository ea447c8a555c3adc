#!/usr/bin/env bash
# Installs what is missing (through sudo, only then), builds into build/ and starts Quillmoor
# as the calling user. Started through sudo, it still builds and runs as the user who called
# sudo: the program must not keep its settings in /root or write received files as root.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake qt6-base-dev libssl-dev fonts-dejavu-core fonts-noto-color-emoji)
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    packages+=(xvfb xauth)
fi
bash scripts/deps.sh "${packages[@]}"

source scripts/as_caller.sh

build_dir="${BUILD_DIR:-build}"
if [ -e "$build_dir" ] && [ ! -w "$build_dir" ]; then
    echo "$build_dir/ is not writable by $(id -un) (left by an earlier run as root?)." >&2
    echo "Remove it with: sudo rm -rf $(realpath "$build_dir")" >&2
    exit 1
fi
bash scripts/build.sh -DQUILLMOOR_TESTS=OFF
program="$(realpath "$build_dir/quillmoor")"
# An unpackaged build reads icon.ico and splash.png from its working directory.
cd resources
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    # No desktop session: run on a virtual screen so that the program still starts.
    echo "No display found: running on a virtual X screen (xvfb-run)."
    exec xvfb-run -a -s "-screen 0 1600x1000x24" "$program" "$@"
fi
exec "$program" "$@"
