# Needs the working directory at the top of the repository (the callers cd there first).
# Sourced by the scripts that build, test or run: started through sudo, they go on as the
# user who called sudo, so that build trees, settings and received files stay that user's.
# Root is only needed for apt-get, which scripts/deps.sh runs through sudo by itself.
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
    echo "Started through sudo: going on as $SUDO_USER."
    exec sudo -u "$SUDO_USER" -H \
        --preserve-env=DISPLAY,WAYLAND_DISPLAY,XAUTHORITY,XDG_RUNTIME_DIR,DBUS_SESSION_BUS_ADDRESS,BUILD_DIR,FUZZ_SECONDS,QUILLMOOR_SKIP_SANITIZERS \
        bash "scripts/$(basename "$0")" "$@"
fi
