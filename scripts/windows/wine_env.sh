# Sourced by the Wine scripts: wine_prepare PREFIX sets up the environment for a headless Wine
# run in the prefix PREFIX (copied from $QUILLMOOR_WINE_TEMPLATE when that names a booted one).
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
wineserver=/usr/lib/wine/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)

wine_prepare() {
    local prefix=$1
    export WINEPREFIX=$prefix WINEDEBUG=${QUILLMOOR_WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml="
    mkdir -p "$prefix"
    if [ -n "${QUILLMOOR_WINE_TEMPLATE:-}" ] && [ -f "$QUILLMOOR_WINE_TEMPLATE/system.reg" ]; then
        cp -a "$QUILLMOOR_WINE_TEMPLATE/." "$prefix/"
    fi
    # Wine offers the host's fonts to Windows programs. Colour fonts (Noto Color Emoji) crash
    # Qt's GDI font engine while it reads their character map, and Windows has none: Wine
    # sees every host font except those.
    # QUILLMOOR_WINE_COLOR_FONTS=1 offers them anyway, to reproduce that crash.
    local fonts=$prefix/host-fonts visible=':color=False'
    [ "${QUILLMOOR_WINE_COLOR_FONTS:-0}" = 1 ] && visible=''
    mkdir -p "$fonts"
    fc-list --format '%{file}\n' $visible 2>/dev/null | while read -r file; do
        ln -sf "$file" "$fonts/"
    done
    # A booted prefix also lists the host fonts it has seen in its registry, and loads them.
    local file pattern reg
    [ -n "$visible" ] && fc-list --format '%{file}\n' ':color=True' 2>/dev/null | while read -r file; do
        pattern="Z:${file//\//\\\\}"
        for reg in "$prefix"/*.reg; do
            [ -f "$reg" ] || continue
            grep -v -F -- "$pattern" "$reg" >"$reg.new" || true
            mv "$reg.new" "$reg"
        done
    done
    cat >"$prefix/fonts.conf" <<CONF
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig><dir>$fonts</dir><cachedir>$prefix/fontconfig-cache</cachedir></fontconfig>
CONF
    export FONTCONFIG_FILE=$prefix/fonts.conf
}

windows_path() { printf 'Z:%s' "${1//\//\\}"; }
