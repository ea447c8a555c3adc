#!/usr/bin/env bash
# Writes the seed corpus: short conversations as a peer sends them after connecting.
# The files are committed; run this only to change them.
set -euo pipefail
out="$(dirname "$0")/corpus"
rm -rf "$out"
mkdir -p "$out"

hex() { # bytes of a text, as hex
    printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n'
}
u32() { printf '%08x' "$1"; }
u64() { printf '%016x' "$1"; }
pkt() { # type (decimal), payload (hex)
    printf '%02x%s%s' "$1" "$(u32 $((${#2} / 2)))" "$2"
}
start() { # size, name (text)
    local name
    name="$(hex "$2")"
    pkt 5 "$(u64 "$1")$(printf '%04x' $((${#name} / 2)))$name"
}
chunk() { pkt 6 "$(hex "$1")"; }
xstart() { # id, size, flags (hex byte), path (text), tree id: XFILE_START, the tree id with bit 1
    local path tree=''
    path="$(hex "$4")"
    [ $((0x$3 & 2)) -eq 0 ] || tree="$(u32 "$5")"
    pkt 12 "$(u32 "$1")$(u64 "$2")$(u64 0)$3$(printf '%04x' $((${#path} / 2)))$path$tree"
}
seed() { # file name, hex
    printf '%s' "$2" | sed 's/../\\x&/g' | xargs -0 printf '%b' >"$out/$1"
}

nick="$(pkt 3 "$(hex bob)")"
seed chat "$nick$(pkt 1 "$(hex hello)")$(pkt 1 "$(hex '  hi  ')")$(pkt 3 "$(hex '  ')")"
seed file "$nick$(start 11 a.txt)$(chunk 'hello world')$(pkt 7 '')"
seed file_empty "$nick$(start 0 empty.bin)$(pkt 7 '')"
seed file_two_chunks "$nick$(start 8 two.dat)$(chunk abcd)$(chunk efgh)$(pkt 7 '')"
seed file_cancel "$nick$(start 100 c.txt)$(chunk part)$(pkt 8 '')$(chunk late)$(pkt 7 '')"
seed collision "$nick$(start 1 same.txt)$(chunk x)$(pkt 7 '')$(start 1 same.txt)$(chunk y)$(pkt 7 '')"
seed takeover "$nick$(start 9 first.txt)$(chunk 1234)$(start 2 second.txt)$(chunk ab)$(pkt 7 '')"
seed names "$nick$(start 1 ../../up.txt)$(pkt 7 '')$(start 1 'a/b/c.txt')$(pkt 7 '')$(start 1 '..\x.txt')$(pkt 7 '')$(start 1 ..)$(pkt 7 '')$(start 1 '')$(pkt 7 '')"
seed idle_packets "$nick$(pkt 6 "$(hex stray)")$(pkt 7 '')$(pkt 8 '')$(pkt 9 '')$(pkt 7 00ff)"
seed unknown_codes "$nick$(pkt 2 "$(hex skip)")$(pkt 0 '')$(pkt 200 "$(hex xyz)")$(pkt 1 "$(hex after)")"
seed bad_utf8 "$(pkt 3 c3)$(pkt 1 eda080)$(pkt 1 "$(hex ok)")"
seed short_file_start "$nick$(pkt 5 000000000000000000)"
seed name_length_past_end "$nick$(pkt 5 "$(u64 3)00ff$(hex x.txt)")$(chunk abc)$(pkt 7 '')"
seed tree_starts "$(xstart 1 3 02 photos/a/b.jpg 7)$(xstart 2 0 06 photos/empty 7)$(xstart 3 1 00 flat.txt 0)$(xstart 4 0 06 ../up 7)$(xstart 5 0 04 lone 0)"
xqueue() { # id, state (hex byte), files, bytes: XQUEUE
    pkt 19 "$(u32 "$1")$2$(u32 "$3")$(u64 "$4")"
}
seed queue_states "$(xqueue 1 00 3 300)$(xstart 1 100 00 a.bin 0)$(xqueue 1 00 4 400)$(xqueue 1 01 4 400)$(xqueue 2 02 1 1)$(pkt 19 "$(u32 3)00")"
seed over_limit "$nick$(printf '06%08x' $((16 * 1024 * 1024 + 1)))00"
