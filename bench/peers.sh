# Shared by the benchmark scripts: scripted Quillmoor peers (bench/quillmoor_peer) driven
# through a FIFO each, in $work/NAME with its own home and download folder. The caller sets
# $work and $peer_bin and sources this file; folders of its own that the clean-up removes too
# go into cleanup_dirs.

declare -A peer_pid peer_fd peer_seen peer_port
# Options that every peer started from here on gets (for example "--extension 1").
declare -a peer_args
# A network namespace per peer (set by the caller, for example by link_rate.sh): the peer runs
# inside it, and A connects to B at peer_host[B] (default 127.0.0.1).
declare -A peer_ns peer_host
pids=()
declare -a cleanup_dirs # kept when the caller has set it
cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work" "${cleanup_dirs[@]}"
}
trap cleanup EXIT

die() {
    echo "bench: $*" >&2
    exit 1
}

# ---- peers -------------------------------------------------------------------------------------
# waits until peer $1 prints a line matching the regex $2 after the lines already consumed;
# the line is left in $line. $3: seconds to wait.
expect() {
    local name=$1 pattern=$2 limit=${3:-60} out=$work/$1/out
    local deadline=$((SECONDS + limit)) found
    while :; do
        found=$(tail -n +"$((peer_seen[$name] + 1))" "$out" | grep -n -m1 -E "$pattern" || true)
        if [[ -n $found ]]; then
            peer_seen[$name]=$((peer_seen[$name] + ${found%%:*}))
            line=${found#*:}
            return 0
        fi
        if ((SECONDS >= deadline)) || ! kill -0 "${peer_pid[$name]}" 2>/dev/null; then
            echo "---- last lines of $name:" >&2
            tail -n 20 "$out" >&2
            die "$name: no line matching '$pattern'"
        fi
        sleep 0.02
    done
}

say() { # say NAME COMMAND...
    local name=$1
    shift
    echo "$*" >&"${peer_fd[$name]}"
}

start_peer() { # start_peer NAME [DOWNLOADS]: the download folder defaults to $work/NAME/downloads
    local name=$1 dir=$work/$1 downloads=${2:-$work/$1/downloads} attempt port fd
    rm -rf "$dir"
    mkdir -p "$dir/home" "$downloads"
    for attempt in 1 2 3 4 5; do
        port=$((20000 + RANDOM % 40000))
        rm -f "$dir/in"
        mkfifo "$dir/in"
        : >"$dir/out"
        local prefix=()
        [[ -z ${peer_ns[$name]:-} ]] || prefix=(ip netns exec "${peer_ns[$name]}")
        "${prefix[@]}" "$peer_bin" --home "$dir/home" --port "$port" --downloads "$downloads" \
            --nickname "$name" "${peer_args[@]}" <"$dir/in" >"$dir/out" 2>"$dir/err" &
        peer_pid[$name]=$!
        pids+=("$!")
        exec {fd}>"$dir/in"
        peer_fd[$name]=$fd
        peer_seen[$name]=0
        expect "$name" '^@ (ready|server_error)' 30
        if [[ $line == "@ ready "* ]]; then
            peer_port[$name]=$port
            return 0
        fi
        stop_peer "$name"
    done
    die "$name: no free port"
}

stop_peer() {
    local name=$1
    local fd=${peer_fd[$name]}
    say "$name" quit || true
    exec {fd}>&-
    wait "${peer_pid[$name]}" 2>/dev/null || true
}

# "@ stats rss_peak_kb=N stall_max_ms=M" of peer $1 into $rss_kb and $stall_ms
stats() {
    say "$1" stats
    expect "$1" '^@ stats ' 30
    rss_kb=$(sed -E 's/.*rss_peak_kb=([0-9-]+).*/\1/' <<<"$line")
    stall_ms=$(sed -E 's/.*stall_max_ms=([0-9-]+).*/\1/' <<<"$line")
}

connect_pair() { # A connects to B
    say A connect "${peer_host[B]:-127.0.0.1}" "${peer_port[B]}"
    expect A '^@ (connected|status )' 60
    [[ $line == "@ connected" ]] || die "A could not connect: $line"
    expect B '^@ connected' 30
    for name in A B; do
        say "$name" stall_reset
        expect "$name" '^@ ok' 30
    done
}

verify() { # verify RECEIVED_FILE SOURCE_HASH: "ok" or "DAMAGED" in $check
    local got
    [[ -f $1 ]] || die "missing received file $1"
    got=$(sha256sum "$1" | cut -d' ' -f1)
    rm -f "$1"
    if [[ $got != "$2" ]]; then
        damaged=1
        check=DAMAGED
    else
        check=ok
    fi
}

# Dirty pages left by the previous run (or by making the source) would throttle the next
# run's writes; each run starts with the disk caught up.
settle() {
    sync
}
