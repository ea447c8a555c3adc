#!/usr/bin/env bash
# Installs those of the Debian packages named on the command line that are missing.
# Nothing is installed, and no password asked, when all are there. As a normal user
# apt-get runs through sudo; without sudo the script prints the command to run and fails.
set -euo pipefail

missing=()
for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$pkg")
    fi
done
[ ${#missing[@]} -gt 0 ] || exit 0

command_text="apt-get update && apt-get install --no-install-recommends ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
    as_root=()
elif command -v sudo >/dev/null 2>&1; then
    as_root=(sudo)
else
    echo "Missing packages: ${missing[*]}" >&2
    echo "Install them as root, then run this script again:" >&2
    echo "    su -c '$command_text'" >&2
    exit 1
fi

echo "Installing: ${missing[*]}"
if ! "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq ||
    ! "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; then
    echo "Could not install: ${missing[*]}" >&2
    echo "Install them as root, then run this script again:" >&2
    echo "    sudo sh -c '$command_text'" >&2
    echo "or, without sudo rights:" >&2
    echo "    su -c '$command_text'" >&2
    exit 1
fi
