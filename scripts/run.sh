#!/usr/bin/env bash
# Installs what is missing, builds, and starts Quillmoor.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh build-essential cmake qt6-base-dev fonts-dejavu-core fonts-noto-color-emoji
bash scripts/build.sh -DQUILLMOOR_TESTS=OFF
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    # No desktop session: run on a virtual screen so that the program still starts.
    bash scripts/deps.sh xvfb xauth
    echo "No display found: running on a virtual X screen (xvfb-run)."
    exec xvfb-run -a -s "-screen 0 1600x1000x24" ./build/quillmoor "$@"
fi
exec ./build/quillmoor "$@"
