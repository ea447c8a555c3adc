#pragma once

#include <atomic>

// Waits and time-outs of the program. The shipped values are the defaults below; only tests
// shorten them, through these variables, before the objects that read them are created.
namespace tunables {

extern std::atomic<int> peer_socket_timeout_ms; // tuned peer sockets: 7200 s
extern std::atomic<int> accept_wait_ms;         // listen server's accept wait: 1 s
extern std::atomic<int> ack_timeout_ms;         // send worker's wait for FILE_ACK: 90 s
extern std::atomic<int> connect_timeout_ms;     // "Connect to Peer": 30 s
extern std::atomic<int> probe_timeout_ms;       // probe filter on accepted connections: 2 s
extern std::atomic<int> hello_wait_ms;          // after our HELLO, the peer's first packet: 3 s
extern std::atomic<int> capabilities_wait_ms;   // after both HELLOs, the peer's CAPABILITIES: 10 s
// The TLS handshake after the capabilities, when both sides offer encryption.
constexpr int TLS_HANDSHAKE_MS = 10 * 1000;
extern std::atomic<int> tls_handshake_ms;     // TLS_HANDSHAKE_MS
extern std::atomic<int> keepalive_idle_s;     // TCP_KEEPIDLE: 30 s
extern std::atomic<int> keepalive_interval_s; // TCP_KEEPINTVL: 10 s
extern std::atomic<int> keepalive_count;      // TCP_KEEPCNT: 9
extern std::atomic<int> end_pause_ms;         // pause before FILE_END: 0.2 s
extern std::atomic<int> thread_wait_ms;       // teardown's and shutdown's wait per thread: 2 s
extern std::atomic<int> posted_flush_ms;      // teardown's wait for queued packets to leave: 1 s
extern std::atomic<int> close_drain_ms;       // a closed connection's drain: 1 s
extern std::atomic<int> close_drain_mib;      // ... and at most this much read: 256 MiB
extern std::atomic<int> offer_click_guard_ms; // a new offer's Accept ignores clicks: 1 s
extern std::atomic<int> accept_all_gap_ms;    // "Accept all" ends when no file came for 5 s
extern std::atomic<int> arrival_quiet_ms;     // files received are told once quiet for 1.5 s
// The free space that the download folder's volume is taken to have; -1: ask the system.
// Tests that stream sparse files far larger than the disk set it.
extern std::atomic<long long> assumed_free_bytes;
// False: this side plays a peer of the basic protocol (no HELLO sent, a HELLO taken for any
// first packet). Tests of the basic protocol between two instances of this program turn it off.
extern std::atomic<bool> offer_extension;
// False: this side does not offer encryption in the first exchange, as a Quillmoor peer
// without an identity. Tests of the extension in the clear turn it off.
extern std::atomic<bool> offer_tls;

// Between two Quillmoor peers: how often the sender of a file held for the user's answer
// hears that it has not come yet (XFILE_WAITING): 30 s.
extern std::atomic<int> waiting_interval_ms;
// Tests: every new connection speaks the extension, as if both HELLOs had been seen.
extern std::atomic<bool> assume_extension;

// Restores every value above to its shipped default.
void reset();

} // namespace tunables
