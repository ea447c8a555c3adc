#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "net/packet.h"
#include "net/socket_layer.h"
#include "net/tls_channel.h"

// One connected, tuned TCP socket to the peer. Shared by the GUI thread (chat, nicknames,
// acknowledgements), the packet listener (the only reader) and the send workers; each packet
// is written whole under _lock.
//
// The window never waits for the socket: its packets go through post_data(), which writes at
// once when the lock is free and the system takes the whole packet, and otherwise queues it
// for the socket's own writer thread. A window that waited behind a send worker (whose write
// waits for the peer's reader, which waits for the peer's window) could close a wait cycle
// through the two processes. Whoever holds _lock writes the queue out before its own packet,
// so packets leave in the order in which they were handed over.
//
// close() shuts the sending side down and makes every later call fail, but the descriptor is
// released only when the last owner lets go of the wrapper, so that a thread still inside a
// call can never touch a descriptor that the system has handed to another connection. It is
// then closed in the background once the peer has read our end (net::close_gracefully).
class DirectSocket {
public:
    explicit DirectSocket(net::Socket raw);
    ~DirectSocket();
    DirectSocket(const DirectSocket &) = delete;
    DirectSocket &operator=(const DirectSocket &) = delete;

    // Bytes of posted packets that may wait for the writer thread at once.
    static constexpr std::size_t MAX_POSTED_BYTES = 8u << 20;

    // Writes one complete packet, waiting as long as that takes. For the send workers.
    // Throws net::NetError.
    void send_data(std::string_view data, DataPacketType data_type);
    // Hands one packet over without ever waiting for the network or another writer. Throws
    // net::NetError when the socket is closed or has failed, or the queue is full. Returns the
    // packet's number among those posted on this socket (1, 2, ...): it has left once
    // posted_written() has reached it.
    std::uint64_t post_data(std::string_view data, DataPacketType data_type);
    std::uint64_t post_data(const char *data, std::size_t size, DataPacketType data_type)
    {
        return post_data(std::string_view(data, size), data_type);
    }
    // How many posted packets have been handed whole to the system. Posted packets leave in
    // the order of their numbers, so every packet up to this number has left; one that is
    // dropped (the socket closed or failed first) never counts. Never waits.
    std::uint64_t posted_written() const { return posted_out.load(std::memory_order_acquire); }
    // Waits up to timeout_ms for posted packets to be written; true when none is left. Ends
    // at once when the output has stalled (output_stalled(STALLED_MS)): a peer that has
    // stopped reading takes none of it, however long we wait.
    bool flush_posted(int timeout_ms);
    // How long our output may wait without a byte of it being taken before the peer counts as
    // no longer reading: as long as the window's flush bound. A peer that reads takes
    // something far more often, unless its link is so slow that nothing queued could leave
    // within that bound anyway.
    static constexpr int STALLED_MS = 1000;
    // True when bytes of ours (a packet being written or posted ones) have waited at least
    // `ms` without any of them being taken: the peer has stopped reading, or its link is gone.
    bool output_stalled(int ms) const;
    // Chat lines handed to post_data that never went out: still queued when the socket was
    // closed or when the connection broke. Lines handed to the system before are not counted:
    // whether the peer read those, no one here can know.
    std::size_t undelivered_chat_lines() const;
    void send_data(const char *data, std::size_t size, DataPacketType data_type)
    {
        send_data(std::string_view(data, size), data_type);
    }

    // Exactly n bytes, read at most 262,144 at a time. On a TLS connection, throws
    // net::TlsError for what TLS refuses (its text says what). Throws net::NetError: kind Closed
    // ("Socket closed"), Timeout ("Socket timeout") or the system's error.
    std::string recv_all(std::size_t n);
    // The same into a caller's buffer of at least n bytes.
    void recv_into(char *buffer, std::size_t n);

    // Used by the probe filter before the listener starts.
    std::size_t peek(char *data, std::size_t size, int timeout_ms);

    // From here on everything sent and received goes through TLS: runs the handshake on this
    // thread (within timeout_ms) and then hands every packet to `channel`. Called once, before
    // the packet listener starts and before any other thread sends. Throws net::NetError
    // (a time-out, the peer's end) or net::TlsError (the handshake failed).
    void start_tls(std::unique_ptr<net::TlsChannel> channel, int timeout_ms);
    // The channel once start_tls has succeeded; null on a plain connection.
    const net::TlsChannel *tls_channel() const { return tls.get(); }
    void set_timeout_ms(int ms);   // 0: no time-out
    std::string peer_text() const; // "a.b.c.d:port" or "unknown"

    // Wakes the listener's blocked read (it sees the end of the stream) while sending stays
    // possible, so that a send worker can still write its FILE_CANCEL.
    void shutdown_read() noexcept;
    // Shuts both directions down. Never fails and never waits; harmless twice. On a TLS
    // connection our end is marked with close_notify, so that the peer reads an end and not
    // a cut. When another thread is writing a packet meanwhile, a thread of the socket's own
    // lets it finish, within finish_ms, before the close_notify and the shutdown; with 0 the
    // stream is cut at once.
    void close(int finish_ms = 0) noexcept;
    bool is_closed() const;

    // The largest byte count asked of a single receive so far (never above 262,144).
    std::size_t largest_read() const;

    net::Socket raw_socket;
    // When this wrapper was made: for an accepted connection, the moment of the accept.
    const std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();

private:
    void _configure_socket();
    // With _lock held: writes every queued packet. Throws net::NetError.
    void write_posted();
    void writer_loop();
    // One receive of at most `size` bytes; end of stream and time-out become NetErrors.
    std::size_t read_some(char *buffer, std::size_t size);
    // Waits until a receive will not block, looking at this side's flags meanwhile.
    // Throws NetError: Closed once this side has shut reading down or closed, Timeout when the
    // socket's time-out runs out.
    void wait_for_data();
    // One receive of at most `size` bytes (0 at end of stream): what has arrived is taken at
    // once, and only an empty socket costs a wait first (a system call fewer per read while a
    // file streams in).
    std::size_t receive_some(char *buffer, std::size_t size);
    void note_read(std::size_t size);
    // A write failed because the system gave up on the peer (ETIMEDOUT). The system reports
    // that to one call only: when a writer took it, the reader meets a plain end of stream,
    // and end_of_stream() then says why the stream ended.
    void note_write_failure(const net::NetError &e) noexcept;
    net::NetError end_of_stream() const;
    // Runs one system send, counted in sends_under_way, noting a failure as above.
    template <typename Call> auto noted_send(Call &&call) -> decltype(call());
    // raw_socket.send_now, noting a failure as above.
    std::size_t send_now_noting(const char *head, std::size_t head_size, const char *body,
                                std::size_t body_size);
    // Our output moved (or began): bytes were taken by the system, or a write started.
    void note_output();
    // With post_lock held: drops what is queued, counting the chat lines among it.
    void drop_posted();
    // With _lock held: encrypts a packet (and whatever TLS had waiting before it) into
    // sealed_out.
    void seal(std::string_view head, std::string_view body);
    // The reader's side of TLS produced bytes for the peer: the writer thread sends them, so
    // that the reader never waits for a writer.
    void post_tls_output();
    // With _lock held: the rest of a record that was partly written, then close_notify, as far
    // as the system takes them by the deadline. Nothing follows a record that stays cut.
    void end_tls_stream(std::chrono::steady_clock::time_point deadline) noexcept;
    // close()'s wait for a packet under way, on the `finisher` thread; false when no thread
    // could be started.
    bool finish_in_background(int finish_ms) noexcept;
    // Shuts the sending side down and stops the writer thread, dropping what is queued.
    void shut_down_sending() noexcept;
    // One receive through TLS into `buffer`.
    std::size_t read_tls(char *buffer, std::size_t size);

    std::timed_mutex _lock;
    mutable std::mutex state_lock;
    bool closed = false;
    std::atomic<bool> read_shut{false};

    // Posted packets (the first may be the rest of one that was partly written) and the
    // writer thread that empties the queue when no other writer does.
    mutable std::mutex post_lock;
    std::condition_variable post_cv;
    struct Posted {
        std::string bytes;
        bool chat = false; // a CHAT packet: counted when it never goes out
        std::uint64_t number = 0;
        // Already encrypted (the rest of a packet that was partly written); otherwise, on a
        // TLS connection, the bytes are encrypted when they are written. Empty and not
        // sealed: only what TLS itself has for the peer goes out.
        bool sealed = false;
    };
    std::deque<Posted> posted;
    std::size_t posted_bytes = 0;
    std::size_t lost_chat_lines = 0;
    std::uint64_t posted_count = 0; // numbers given out by post_data
    std::atomic<std::uint64_t> posted_out{0};
    std::optional<net::NetError> post_failure;
    bool writer_stop = false;
    std::thread writer;
    // Ends a TLS stream once the packet under way is written (close with finish_ms).
    std::thread finisher;
    std::atomic<std::size_t> largest_read_size{0};
    std::atomic<int> write_timeout_code{0};
    std::atomic<int> sends_under_way{0};
    // Writes under way (0 or 1: they hold _lock) and when our output last moved.
    std::atomic<int> writing{0};
    std::atomic<std::int64_t> output_moved_ms{0};

    // Set by start_tls (under state_lock, which close() also takes to look at it) before other
    // threads read or write through the socket, then never changed.
    std::unique_ptr<net::TlsChannel> tls;
    // What seal() made (under _lock).
    net::ByteBuffer sealed_out;
};

using DirectSocketPtr = std::shared_ptr<DirectSocket>;
