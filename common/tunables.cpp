/*
 * Holds the program's adjustable waits and switches as global atomics, which one thread may change
 * while others read them, and a function that puts the defaults back.
 */
#include "common/tunables.h"

namespace tunables {

std::atomic<int> peer_socket_timeout_ms{7200 * 1000};
std::atomic<int> accept_wait_ms{1000};
std::atomic<int> ack_timeout_ms{90 * 1000};
std::atomic<int> waiting_interval_ms{30 * 1000};
std::atomic<bool> assume_extension{false};
std::atomic<int> connect_timeout_ms{30 * 1000};
std::atomic<int> probe_timeout_ms{2000};
std::atomic<int> hello_wait_ms{3000};
std::atomic<int> capabilities_wait_ms{10 * 1000};
std::atomic<int> tls_handshake_ms{TLS_HANDSHAKE_MS};
// Taken together, the three keepalive values give up a silent peer on an idle connection after
// about 30 + 9 x 10 = 120 s.
std::atomic<int> keepalive_idle_s{30};
std::atomic<int> keepalive_interval_s{10};
std::atomic<int> keepalive_count{9};
std::atomic<int> end_pause_ms{200};
std::atomic<int> thread_wait_ms{2000};
std::atomic<int> posted_flush_ms{1000};
std::atomic<int> close_drain_ms{1000};
std::atomic<int> close_drain_mib{256};
std::atomic<int> offer_click_guard_ms{1000};
std::atomic<long long> assumed_free_bytes{-1};
std::atomic<bool> offer_extension{true};
std::atomic<bool> offer_tls{true};
std::atomic<int> accept_all_gap_ms{5000};
std::atomic<int> arrival_quiet_ms{1500};

// Repeats the initial values above, so a changed default or a new variable must be entered in both
// places. Each store is atomic by itself but the whole is not: a thread reading meanwhile can see
// old and new values mixed.
void reset()
{
    peer_socket_timeout_ms = 7200 * 1000;
    accept_wait_ms = 1000;
    ack_timeout_ms = 90 * 1000;
    waiting_interval_ms = 30 * 1000;
    assume_extension = false;
    connect_timeout_ms = 30 * 1000;
    probe_timeout_ms = 2000;
    hello_wait_ms = 3000;
    capabilities_wait_ms = 10 * 1000;
    tls_handshake_ms = TLS_HANDSHAKE_MS;
    keepalive_idle_s = 30;
    keepalive_interval_s = 10;
    keepalive_count = 9;
    end_pause_ms = 200;
    thread_wait_ms = 2000;
    posted_flush_ms = 1000;
    close_drain_ms = 1000;
    close_drain_mib = 256;
    offer_click_guard_ms = 1000;
    assumed_free_bytes = -1;
    offer_extension = true;
    offer_tls = true;
    accept_all_gap_ms = 5000;
    arrival_quiet_ms = 1500;
}

} // namespace tunables
