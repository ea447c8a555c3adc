#!/usr/bin/env bash
# Signs Windows executables in place with Authenticode (osslsigncode), when a code-signing
# certificate is configured through the environment:
#   QUILLMOOR_SIGN_CERT           the certificate (PEM; with its chain, leaf first)
#   QUILLMOOR_SIGN_KEY            its private key (PEM)
#   QUILLMOOR_SIGN_PASSWORD_FILE  optional: a file holding the key's password
#   QUILLMOOR_SIGN_TIMESTAMP      optional: an RFC 3161 time-stamp server's URL, so that the
#                                 signature stays valid after the certificate expires
#
#   sign.sh FILE.exe...     signs each file (does nothing when no certificate is configured)
#   sign.sh --configured    exits 0 when a certificate is configured
#
# build.sh signs quillmoor.exe; makensis signs the uninstaller and the installer through
# this script (packaging/windows/NSIS.template.in).
set -euo pipefail
configured() { [ -n "${QUILLMOOR_SIGN_CERT:-}" ] && [ -n "${QUILLMOOR_SIGN_KEY:-}" ]; }
if [ "${1:-}" = --configured ]; then
    configured
    exit
fi
configured || exit 0
options=(-certs "$QUILLMOOR_SIGN_CERT" -key "$QUILLMOOR_SIGN_KEY" -h sha256 -n Quillmoor)
if [ -n "${QUILLMOOR_SIGN_PASSWORD_FILE:-}" ]; then
    options+=(-readpass "$QUILLMOOR_SIGN_PASSWORD_FILE")
fi
if [ -n "${QUILLMOOR_SIGN_TIMESTAMP:-}" ]; then
    options+=(-ts "$QUILLMOOR_SIGN_TIMESTAMP")
fi
for file in "$@"; do
    osslsigncode sign "${options[@]}" -in "$file" -out "$file.signed" >/dev/null
    mv "$file.signed" "$file"
    echo "signed: $file"
done
