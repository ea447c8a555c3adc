#pragma once

// TLS 1.3 over one connection, as an engine that never touches the socket and never waits:
// the caller feeds it the bytes that arrived (feed) and sends what it hands out (take_output).
// OpenSSL works between two memory buffers that the channel owns (a BIO of our own over them,
// so that ciphertext is copied once on each side: the reader receives straight into the input
// buffer, and OpenSSL writes records straight into the output buffer that the sender sends
// from), and our own threads do the socket I/O.
//
// Why this cannot block, and why reading and writing stay independent: every call takes the
// engine's mutex only for one OpenSSL call at a time (one record at most), on memory, and
// returns. No call waits for
// the socket, for the peer or for another call to finish its I/O. A writer encrypts under the
// mutex and sends the ciphertext after releasing it; the reader decrypts under the mutex after
// its read has returned. So a send blocked on a full socket holds no lock the reader needs,
// and a read blocked on an empty socket holds none the writer needs.
//
// While a file streams each way, the reader and the writer each take the mutex for every
// record, thousands of times a second, and each holds it for microseconds: it is a ShortLock,
// which spins briefly before it sleeps, because a sleep and a wake-up per meeting would cost
// more than the record.
//
// Ciphertext must leave in the order OpenSSL produced it. take_output() hands out everything
// produced so far, in order; callers that send from several threads serialise take_output()
// and the send together (the socket's send lock). Bytes the reader's side produces (a
// KeyUpdate answer, an alert) are handed out the same way by the next take_output(), which
// the reader asks the socket's own writer to do instead of sending them itself.
//
// Both sides present a certificate (mutual TLS); the chain is not checked against any
// authority: identities are self-signed and are checked by their digest afterwards
// (peer_certificate_der), which the caller compares with what it knows of the peer. The
// handshake only refuses what is not one well-formed self-signed certificate; its dates do
// not count (tls_channel.cpp says why).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "common/short_lock.h"

struct ssl_st;
struct ssl_ctx_st;

namespace net {

// Bytes that grow without being zeroed first, and change hands by swapping: ciphertext moves
// from the engine to the sender without a copy or a fresh allocation per packet.
class ByteBuffer {
public:
    const char *data() const { return bytes.get(); }
    std::size_t size() const { return length; }
    bool empty() const { return length == 0; }
    void clear() { length = 0; }
    // Room for `n` more bytes at the end; commit(n) then counts those written there.
    char *tail(std::size_t n);
    void commit(std::size_t n) { length += n; }
    // Drops the first `n` bytes, moving the rest to the front.
    void consume(std::size_t n);
    void swap(ByteBuffer &other) noexcept
    {
        std::swap(bytes, other.bytes);
        std::swap(length, other.length);
        std::swap(capacity, other.capacity);
    }

private:
    std::unique_ptr<char[]> bytes;
    std::size_t length = 0;
    std::size_t capacity = 0;
};

// A certificate and its private key, PEM-encoded.
struct TlsIdentity {
    std::string certificate_pem;
    std::string private_key_pem;
};

class TlsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TlsChannel {
public:
    enum class Role { Client, Server };
    // How many post-handshake messages (KeyUpdate and the like) a connection takes within
    // POST_HANDSHAKE_WINDOW_MS before it is treated as a flood and ended. Our own peer sends one
    // KeyUpdate per KEY_UPDATE_BYTES.
    static constexpr int MAX_POST_HANDSHAKE_MESSAGES = 64;
    static constexpr std::int64_t POST_HANDSHAKE_WINDOW_MS = 60000;
    static constexpr std::uint64_t KEY_UPDATE_BYTES = 64ull << 30;

    // Throws TlsError when the identity cannot be used.
    TlsChannel(Role role, const TlsIdentity &identity);
    ~TlsChannel();
    TlsChannel(const TlsChannel &) = delete;
    TlsChannel &operator=(const TlsChannel &) = delete;

    // The client's first flight; the server's answer follows from feed(). Call once.
    void start();
    // Ciphertext that arrived. Returns the plaintext it completed (possibly empty). Throws
    // TlsError on anything TLS refuses (a bad record, a failed handshake, a peer without a
    // certificate, a flood of post-handshake messages), and on a close alert from the peer
    // that comes before the end of the stream (closed() tells the orderly case).
    std::string feed(const char *data, std::size_t size);
    // The same in two steps, for a reader that decrypts straight into its own buffer:
    // put_input buffers the ciphertext (and advances the handshake), read hands out at most
    // `size` bytes of plaintext (0: more ciphertext is needed, or the peer has closed).
    void put_input(const char *data, std::size_t size);
    std::size_t read(char *out, std::size_t size);
    // put_input without the copy: input_space(n) returns room for up to n bytes at the end of
    // the input buffer, which the caller fills (a receive straight into it, without the lock)
    // and then counts with commit_input. The input side (put_input, input_space,
    // commit_input) belongs to one thread, the reader's: OpenSSL only ever reads the bytes
    // committed before, never the room handed out.
    char *input_space(std::size_t n);
    void commit_input(std::size_t n);
    // Encrypts plaintext (only after the handshake). Throws TlsError.
    void write(std::string_view plain);
    // Everything produced for the peer so far, in order; empty when nothing is waiting.
    std::string take_output();
    // The same by swapping buffers: `out` is cleared first and its memory kept for reuse.
    void take_output(ByteBuffer &out);
    // True once something waits in take_output().
    bool has_output() const;
    // True once read() has produced bytes for the peer (a KeyUpdate answer, an alert) that no
    // take_output() has handed out since. A reader asks this rather than has_output(), which
    // is also true while a writer's records wait between its write() and its take_output().
    bool read_has_output() const;
    // Sends a close_notify (its bytes then wait in take_output()).
    void close();

    bool handshake_done() const;
    // The peer sent close_notify: no more plaintext comes.
    bool closed() const;
    // Ciphertext is buffered that does not yet make a whole record: a stream that ends now
    // was cut inside one.
    bool holds_partial_record() const;
    // The peer's certificate, DER-encoded; empty before the handshake.
    std::string peer_certificate_der() const;
    // "TLSv1.3 TLS_AES_128_GCM_SHA256", for the console.
    std::string description() const;

    // The two buffers between OpenSSL and the socket. OpenSSL reaches them through the
    // channel's BIO, only while a call of ours holds the mutex.
    struct Buffers {
        ByteBuffer input; // ciphertext received; OpenSSL has read the first `taken`
        std::size_t taken = 0;
        ByteBuffer pending; // ciphertext for the peer, in order
    };

private:
    [[noreturn]] void fail_locked(const char *what, int ret);
    void advance_handshake_locked();
    char *input_space_locked(std::size_t n);

    mutable ShortLock lock;
    ssl_ctx_st *ctx = nullptr;
    ssl_st *ssl = nullptr;
    Role role;
    Buffers buffers;
    bool done = false;
    bool peer_closed = false;
    bool read_made_output = false;

public:
    // Counted by OpenSSL's message callback while a call of ours runs, under the mutex.
    struct PostHandshakeCount {
        bool handshake_done = false;
        int messages = 0;
        std::int64_t window_start_ms = 0;
    };

private:
    PostHandshakeCount post_handshake;
    std::uint64_t written_since_update = 0;
};

// Creates a new identity: an Ed25519 key and a self-signed certificate naming `common_name`,
// without an expiry that matters (valid to the end of 9999). Throws TlsError.
TlsIdentity make_self_signed_identity(const std::string &common_name);
// The DER encoding of a PEM certificate; empty when it cannot be parsed.
std::string certificate_der(const std::string &certificate_pem);

} // namespace net
