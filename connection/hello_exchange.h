#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>

#include <QString>
#include <QThread>

#include "common/tunables.h"
#include "connection/hello.h"
#include "net/direct_socket.h"

// The first exchange of one connection, on a thread of its own so that the window stays live
// while the peer takes its time (at most the two waits below). The outcome is read on the GUI
// thread once the thread has finished.
//
// The side that connects has already sent nothing; this thread sends HELLO, then waits up to
// hello_wait_ms for the other side's first packet by peeking: a HELLO is taken out of the
// stream and the capabilities are exchanged; anything else (a NICKNAME), or nothing in time,
// is left where it is for the packet reader, and the connection speaks the basic protocol.
// The side that accepts comes here only once its probe filter has seen a HELLO: it takes it,
// answers HELLO and exchanges the capabilities. Should the peer's NICKNAME come instead of its
// CAPABILITIES, the peer gave up waiting for our HELLO: the connection speaks the basic
// protocol, and the NICKNAME is left for the reader.
//
// When both lists hold "tls" (and this side has an identity), the TLS handshake follows at
// once, on this thread, within tls_handshake_ms: the accepting side is the server, the
// connecting side the client, and each presents its certificate. From then on the socket
// encrypts everything (DirectSocket::start_tls), before the first NICKNAME. A connection that
// is not encrypted is refused here when the settings ask for peers that encrypt.
//
// No wait cycle can form: the thread writes only a HELLO and one CAPABILITIES (at most 4 KiB
// in all) into a socket on which nothing else has been written yet, so the system takes them
// without waiting for the peer; every read waits for the peer alone, and only until its
// deadline. The peer's exchange writes its own packets before it reads ours, so neither side
// ever waits for the other to read. The TLS handshake is the same: each flight is a few
// kilobytes written into a socket that the peer's exchange thread is reading (no other thread
// of either side touches the connection yet), and each read waits for the peer alone, in
// slices, until the handshake's deadline. The GUI thread never waits for this thread while it runs:
// abandon() closes the socket, which ends the thread within one 50 ms slice, and an owner
// that goes meanwhile waits only for that.
class HelloExchange : public QThread {
    Q_OBJECT
public:
    enum class Role { Connecting, Accepting };
    enum class Outcome {
        Basic,     // the peer speaks only the basic protocol, or went on with it
        Extension, // both sides speak the extension: peer_capabilities() holds what it said
        Failed,    // the peer's CAPABILITIES was bad or missing after both HELLOs, the TLS
                   // handshake failed, or the accepted connection failed: error() says which
        Refused,   // the peer does not encrypt and the settings ask for peers that do:
                   // error() says why
        Abandoned, // abandon() was called
    };

    HelloExchange(DirectSocketPtr sock, Role role, HelloSettings settings, int hello_wait_ms,
                  int capabilities_wait_ms, int tls_handshake_ms = tunables::TLS_HANDSHAKE_MS,
                  QObject *parent = nullptr);
    // Abandons an exchange still under way (closing its connection) and waits for its thread
    // (one read slice).
    ~HelloExchange() override;

    // Ends the exchange soon, closing the connection. Any thread.
    void abandon();
    bool abandoned() const { return abandon_asked; }

    // Once the thread has finished.
    Outcome outcome() const { return result; }
    const PeerCapabilities &peer_capabilities() const { return peer_caps; }
    const QString &error() const { return error_text; }
    // The device ID of the peer's certificate; empty when the connection is not encrypted.
    const QString &peer_device_id() const { return peer_id; }
    const DirectSocketPtr &socket() const { return sock; }

protected:
    void run() override;

private:
    using Clock = std::chrono::steady_clock;
    // Peeks at up to `size` bytes, waiting in slices until at least `at_least` are there (or
    // the stream has ended: fewer then). False when the deadline passed first. Throws
    // net::NetError when the socket fails or is closed.
    bool peek_until(char *bytes, std::size_t size, std::size_t at_least, Clock::time_point deadline,
                    std::size_t &seen);
    // Sends our CAPABILITIES and reads the peer's, within capabilities_wait_ms.
    void exchange_capabilities();
    // Runs the TLS handshake when both sides offered it; refuses a peer that does not encrypt
    // when the settings say so.
    void settle_encryption();

    const DirectSocketPtr sock;
    const Role role;
    const HelloSettings settings;
    const int hello_wait_ms;
    const int capabilities_wait_ms;
    const int tls_handshake_ms;
    std::atomic<bool> abandon_asked{false};

    Outcome result = Outcome::Abandoned;
    PeerCapabilities peer_caps;
    QString error_text;
    QString peer_id;
};
