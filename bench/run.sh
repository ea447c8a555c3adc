#!/usr/bin/env bash
# The transfer benchmark: two real Quillmoor windows (bench/quillmoor_peer, offscreen, each in
# its own process with its own settings, home and download folder) connected over loopback.
#
#   bash bench/run.sh [SIZE_MIB]        (default 2048)
#
# One file of SIZE_MIB of random bytes is made once. Runs: the baseline (a plain TCP copy to
# disk with the same chunk size, bench/plain_copy.cpp), two plain copies at once (what the
# machine gives two concurrent streams), A->B, B->A, both directions at once, and A->B with a
# SMALL_MIB prefix of the file (default 256; 0 skips it) to show that memory does not grow
# with the size. Every received file is checked with sha256sum against the source.
# Then the table section: TABLE_ROWS rows (default 10000; 0 skips it) added to the transfers
# table of a shown window, against the same rows in a plain QTableView
# (bench/table_rows.cpp): the longest stall of the window's event loop and the memory growth.
# Prints per run: seconds, MB/s (10^6 bytes/s), ratio to the baseline, peak resident memory
# of receiver and sender, the receiving window's longest stall (longest gap between ticks of
# a 10 ms timer); then a summary table and the goals.
#
# Exits non-zero if a file arrived damaged (or a run failed). Environment:
#   BUILD_DIR  build folder (default build-bench; configured RelWithDebInfo when missing)
#   WORK_DIR   where the temporary folder goes (default $TMPDIR or /tmp)
#   REPEAT     runs of each kind, the fastest counts (default 1)
#   SMALL_MIB  size of the memory comparison run (default 256)
#   TABLE_ROWS rows of the table section (default 10000; 0 skips it)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

size_mib=${1:-2048}
small_mib=${SMALL_MIB:-256}
repeat=${REPEAT:-1}
build_dir=${BUILD_DIR:-build-bench}
[[ $size_mib =~ ^[0-9]+$ && $size_mib -gt 0 ]] || { echo "SIZE_MIB must be a positive number" >&2; exit 2; }
[[ $small_mib =~ ^[0-9]+$ ]] || { echo "SMALL_MIB must be a number" >&2; exit 2; }
if ((small_mib >= size_mib)); then small_mib=0; fi
table_rows=${TABLE_ROWS:-10000}
[[ $table_rows =~ ^[0-9]+$ ]] || { echo "TABLE_ROWS must be a number" >&2; exit 2; }

# ---- build -----------------------------------------------------------------------------------
[[ $build_dir == /* ]] || build_dir=$root/$build_dir
peer_bin=$build_dir/bench/quillmoor_peer
copy_bin=$build_dir/bench/quillmoor_plain_copy
table_bin=$build_dir/bench/quillmoor_table_bench
if [[ ! -x $peer_bin || ! -x $copy_bin || ! -x $table_bin || -n ${REBUILD:-} ]]; then
    bash scripts/deps.sh build-essential cmake qt6-base-dev libssl-dev
    if [[ ! -f $build_dir/CMakeCache.txt ]]; then
        cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMOOR_TESTS=OFF >/dev/null
    fi
    cmake --build "$build_dir" -j2 --target quillmoor_peer quillmoor_plain_copy \
        quillmoor_table_bench >/dev/null
fi

# ---- work folder and clean-up ------------------------------------------------------------------
work=$(mktemp -d "${WORK_DIR:-${TMPDIR:-/tmp}}/quillmoor-bench-XXXXXX")
source bench/peers.sh

# ---- results -----------------------------------------------------------------------------------
rows=()
# record LABEL BYTES SECONDS RECV_RSS_KB SEND_RSS_KB STALL_MS CHECK
record() {
    rows+=("$*")
    awk -v label="$1" -v bytes="$2" -v s="$3" -v rr="$4" -v sr="$5" -v st="$6" -v ck="$7" \
        -v base="${base_seconds:-0}" -v base_bytes="${base_bytes:-0}" 'BEGIN {
            ratio = (base > 0 && base_bytes == bytes) ? sprintf("%.2f", s / base) : "-"
            printf "  %-22s %8.3f s %9.1f MB/s  ratio %-5s  RSS recv %6.1f MiB, send %6.1f MiB  stall %s ms  sha256 %s\n",
                label, s, bytes / s / 1e6, ratio, rr / 1024, sr / 1024, st, ck }'
}

best() { # smallest of the numbers given
    printf '%s\n' "$@" | sort -g | head -n1
}

max2() {
    awk -v a="$1" -v b="$2" 'BEGIN { print (a > b ? a : b) }'
}

# ---- the runs ----------------------------------------------------------------------------------
damaged=0
src=$work/source.bin
echo "Quillmoor benchmark: ${size_mib} MiB over loopback, $(nproc) cores, $(uname -sr)"
echo "Making ${size_mib} MiB of random bytes..."
head -c "$((size_mib * 1048576))" /dev/urandom >"$src"
src_hash=$(sha256sum "$src" | cut -d' ' -f1)
src_bytes=$(stat -c %s "$src")

# A plain-copy receiver for $1 in the background: its port in $copy_port, pid in $copy_pid.
start_copy_receiver() {
    local out=$1.out deadline=$((SECONDS + 60))
    : >"$out"
    "$copy_bin" recv "$1" >>"$out" 2>&1 &
    copy_pid=$!
    pids+=("$copy_pid")
    until grep -q '^@ ready' "$out"; do
        if ((SECONDS >= deadline)) || ! kill -0 "$copy_pid" 2>/dev/null; then
            cat "$out" >&2
            die "plain-copy receiver did not start"
        fi
        sleep 0.02
    done
    copy_port=$(awk '/^@ ready/ { print $3 }' "$out")
}

# seconds of a finished plain copy into $1 whose sender printed $2
copy_seconds() {
    max2 "$(awk '/^@ received/ { print $4 }' "$1.out")" "$(awk '/^@ sent/ { print $4 }' "$2")"
}

baseline_run() {
    local times=()
    for ((i = 0; i < repeat; i++)); do
        settle
        start_copy_receiver "$work/baseline.bin"
        "$copy_bin" send 127.0.0.1 "$copy_port" "$src" >"$work/baseline.sent"
        wait "$copy_pid"
        times+=("$(copy_seconds "$work/baseline.bin" "$work/baseline.sent")")
        verify "$work/baseline.bin" "$src_hash"
    done
    base_seconds=$(best "${times[@]}")
    base_bytes=$src_bytes
    record "plain copy" "$src_bytes" "$base_seconds" 0 0 - "$check"
}

# Two plain copies at the same time: what this machine gives two concurrent streams to disk.
baseline_pair_run() {
    local times=() best_1 best_2 t1 t2 slower port_1 pid_1 check_1 check_2
    for ((i = 0; i < repeat; i++)); do
        settle
        start_copy_receiver "$work/pair1.bin"
        port_1=$copy_port pid_1=$copy_pid
        start_copy_receiver "$work/pair2.bin"
        "$copy_bin" send 127.0.0.1 "$port_1" "$src" >"$work/pair1.sent" &
        "$copy_bin" send 127.0.0.1 "$copy_port" "$src" >"$work/pair2.sent"
        wait "$pid_1" "$copy_pid"
        wait
        t1=$(copy_seconds "$work/pair1.bin" "$work/pair1.sent")
        t2=$(copy_seconds "$work/pair2.bin" "$work/pair2.sent")
        verify "$work/pair1.bin" "$src_hash"
        check_1=$check
        verify "$work/pair2.bin" "$src_hash"
        check_2=$check
        slower=$(max2 "$t1" "$t2")
        times+=("$slower")
        if [[ $slower == "$(best "${times[@]}")" ]]; then
            best_1=$t1 best_2=$t2
        fi
    done
    record "plain copy, two at once: 1" "$src_bytes" "$best_1" 0 0 - "$check_1"
    record "plain copy, two at once: 2" "$src_bytes" "$best_2" 0 0 - "$check_2"
}

one_way_run() { # one_way_run LABEL SENDER RECEIVER FILE
    local label=$1 from=$2 to=$3 file=$4 bytes times=() best_s rss_r rss_s stall check
    local hash
    bytes=$(stat -c %s "$file")
    hash=$(sha256sum "$file" | cut -d' ' -f1)
    for ((i = 0; i < repeat; i++)); do
        settle
        start_peer A
        start_peer B
        connect_pair
        say "$from" send "$file"
        expect "$to" '^@ (received|receive_failed) ' $((120 + size_mib))
        [[ $line == "@ received "* ]] || die "$label: $line"
        local recv_s=${line##* }
        expect "$from" '^@ (send_complete|send_failed) ' 120
        [[ $line == "@ send_complete "* ]] || die "$label: $line"
        local send_s=${line##* }
        stats "$to"
        local r=$rss_kb st=$stall_ms
        stats "$from"
        local s=$rss_kb
        stop_peer A
        stop_peer B
        verify "$work/$to/downloads/$(basename "$file")" "$hash"
        local t
        t=$(max2 "$recv_s" "$send_s")
        times+=("$t")
        if [[ $t == "$(best "${times[@]}")" ]]; then
            rss_r=$r rss_s=$s stall=$st best_s=$t
        fi
    done
    record "$label" "$bytes" "$best_s" "$rss_r" "$rss_s" "$stall" "$check"
}

both_ways_run() {
    local times=() best_ab best_ba a_s b_s ab ba a_rss b_rss a_stall b_stall check_a check_b
    for ((i = 0; i < repeat; i++)); do
        settle
        start_peer A
        start_peer B
        connect_pair
        say A send "$src"
        say B send "$src"
        local ab_recv ab_send ba_recv ba_send
        for _ in 1 2; do
            expect B '^@ (received|receive_failed|send_complete|send_failed) ' $((240 + size_mib))
            case $line in
            "@ received "*) ab_recv=${line##* } ;;
            "@ send_complete "*) ba_send=${line##* } ;;
            *) die "both ways: B: $line" ;;
            esac
        done
        for _ in 1 2; do
            expect A '^@ (received|receive_failed|send_complete|send_failed) ' $((240 + size_mib))
            case $line in
            "@ received "*) ba_recv=${line##* } ;;
            "@ send_complete "*) ab_send=${line##* } ;;
            *) die "both ways: A: $line" ;;
            esac
        done
        stats A
        local ar=$rss_kb ast=$stall_ms
        stats B
        local br=$rss_kb bst=$stall_ms
        stop_peer A
        stop_peer B
        verify "$work/B/downloads/$(basename "$src")" "$src_hash"
        check_b=$check
        verify "$work/A/downloads/$(basename "$src")" "$src_hash"
        check_a=$check
        ab=$(max2 "$ab_recv" "$ab_send")
        ba=$(max2 "$ba_recv" "$ba_send")
        local slower
        slower=$(max2 "$ab" "$ba")
        times+=("$slower")
        if [[ $slower == "$(best "${times[@]}")" ]]; then
            best_ab=$ab best_ba=$ba a_rss=$ar b_rss=$br a_stall=$ast b_stall=$bst
        fi
    done
    # Each process both sends and receives: its peak is the same number in both columns.
    record "A<->B at once: A->B" "$src_bytes" "$best_ab" "$b_rss" "$a_rss" "$b_stall" "$check_b"
    record "A<->B at once: B->A" "$src_bytes" "$best_ba" "$a_rss" "$b_rss" "$a_stall" "$check_a"
}

echo "Runs (best of $repeat):"
baseline_run
baseline_pair_run
one_way_run "A->B" A B "$src"
one_way_run "B->A" B A "$src"
both_ways_run
if ((small_mib > 0)); then
    small=$work/small/source.bin
    mkdir -p "$work/small"
    head -c "$((small_mib * 1048576))" "$src" >"$small"
    one_way_run "A->B ${small_mib} MiB" A B "$small"
fi

# ---- summary -----------------------------------------------------------------------------------
echo
printf '%s\n' "${rows[@]}" | awk -v size="$size_mib" -v small="$small_mib" '
    {
        n++
        # the label is everything before the six trailing fields
        k = split($0, f, " ")
        l = f[1]; for (j = 2; j <= k - 6; j++) l = l " " f[j]
        labels[n] = l; bytes[n] = f[k-5]; secs[n] = f[k-4]; rr[n] = f[k-3]; sr[n] = f[k-2]
        st[n] = f[k-1]; ck[n] = f[k]; rate[n] = bytes[n] / secs[n]
    }
    function pct(a, b) { return 100 * a / b }
    END {
        # rows: 1 plain copy, 2-3 two plain copies at once, 4 A->B, 5 B->A, 6-7 both at once,
        # 8 the small file
        print "| Run | Size | Seconds | MB/s | Ratio to plain copy | Receiver peak RSS | Sender peak RSS | Receiving window longest stall | sha256 |"
        print "|---|---|---|---|---|---|---|---|---|"
        for (i = 1; i <= n; i++) {
            ratio = (bytes[i] == bytes[1] && i > 1) ? sprintf("%.2f", secs[i] / secs[1]) : "-"
            mem_r = rr[i] > 0 ? sprintf("%.1f MiB", rr[i] / 1024) : "-"
            mem_s = sr[i] > 0 ? sprintf("%.1f MiB", sr[i] / 1024) : "-"
            stall = st[i] == "-" ? "-" : st[i] " ms"
            printf "| %s | %d MiB | %.3f | %.0f | %s | %s | %s | %s | %s |\n", labels[i],
                bytes[i] / 1048576, secs[i], rate[i] / 1e6, ratio, mem_r, mem_s, stall, ck[i]
        }
        one = secs[4] > secs[5] ? secs[4] : secs[5]
        one_rate = rate[4] > rate[5] ? rate[4] : rate[5]
        low = rate[6] < rate[7] ? rate[6] : rate[7]
        print ""
        print "Goals:"
        printf "  one direction within 1.15 x plain copy:      %.2f, %.2f  %s", secs[4] / secs[1],
            secs[5] / secs[1], (one / secs[1] <= 1.15 ? "PASS" : "FAIL")
        # The sender waits 0.2 s after its last chunk before FILE_END, and the receiving row
        # reads "Complete" only at FILE_END: a fixed cost that a plain copy does not have.
        printf "  (without the fixed 0.2 s end pause: %.2f, %.2f)\n", (secs[4] - 0.2) / secs[1],
            (secs[5] - 0.2) / secs[1]
        printf "  both at once, each >= 40 %% of one-way rate:  %.0f %%, %.0f %%  %s", pct(rate[6], one_rate),
            pct(rate[7], one_rate), (low >= 0.4 * one_rate ? "PASS" : "FAIL")
        printf "  (two plain copies at once: %.0f %%, %.0f %% of one)\n", pct(rate[2], rate[1]), pct(rate[3], rate[1])
        peak = 0
        for (i = 4; i <= n; i++) { if (rr[i] > peak) peak = rr[i]; if (sr[i] > peak) peak = sr[i] }
        printf "  peak RSS below 120 MiB per process:          %.1f MiB  %s\n", peak / 1024,
            (peak < 120 * 1024 ? "PASS" : "FAIL")
        if (n >= 8)
            printf "  RSS not growing with size (%d vs %d MiB):   receiver %.1f vs %.1f MiB, sender %.1f vs %.1f MiB\n",
                small, size, rr[8] / 1024, rr[4] / 1024, sr[8] / 1024, sr[4] / 1024
        worst = 0
        for (i = 4; i <= n; i++) if (st[i] + 0 > worst) worst = st[i] + 0
        printf "  receiving window longest stall < 100 ms:     %d ms  %s\n", worst, (worst < 100 ? "PASS" : "FAIL")
    }'

# ---- the table -----------------------------------------------------------------------------------
# "@ table mode=M rows=N add_ms=A stall_max_ms=S rss_growth_kb=R ..." of one mode, in $line
table_run() {
    line=$(QT_QPA_PLATFORM=offscreen "$table_bin" "$1" "$table_rows" 2>/dev/null | grep '^@ table ') ||
        die "table benchmark ($1) printed no result"
}

field() { # field NAME: the value of NAME=... in $line
    sed -E "s/.* $1=([0-9-]+).*/\1/" <<<"$line"
}

if ((table_rows > 0)); then
    echo
    echo "Transfers table: $table_rows rows added in one go to a shown window (offscreen), best of $repeat"
    declare -A t_stall t_add t_rss
    for mode in transfers plain; do
        for ((i = 0; i < repeat; i++)); do
            table_run "$mode"
            st=$(field stall_max_ms)
            if [[ -z ${t_stall[$mode]:-} ]] || ((st < t_stall[$mode])); then
                t_stall[$mode]=$st t_add[$mode]=$(field add_ms) t_rss[$mode]=$(field rss_growth_kb)
                [[ $mode == transfers ]] && t_extra="progress: $(field progress_calls) calls in 1 s shown $(field repaints) times"
            fi
        done
        printf '  %-34s adding %5d ms  longest stall %5d ms  memory growth %6.1f MiB\n' \
            "$([[ $mode == transfers ]] && echo "TransfersTable" || echo "plain QTableView (baseline)")" \
            "${t_add[$mode]}" "${t_stall[$mode]}" "$(awk -v k="${t_rss[$mode]}" 'BEGIN { print k / 1024 }')"
    done
    echo "  $t_extra"
    echo "Goals:"
    printf '  longest stall < 100 ms:                      %d ms  %s\n' "${t_stall[transfers]}" \
        "$( ((t_stall[transfers] < 100)) && echo PASS || echo FAIL)"
    printf '  memory growth <= 50 MB for 10,000 rows:      %.1f MiB  %s\n' \
        "$(awk -v k="${t_rss[transfers]}" 'BEGIN { print k / 1024 }')" \
        "$(awk -v k="${t_rss[transfers]}" -v n="$table_rows" 'BEGIN { print (k * 1024 * 10000 / n <= 50e6 ? "PASS" : "FAIL") }')"
fi

if ((damaged)); then
    echo "bench: a received file differs from its source" >&2
    exit 1
fi
