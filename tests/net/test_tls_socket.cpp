// Two DirectSockets that speak TLS over real loopback: the handshake, and reading and writing
// that stay independent in both directions at once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <QTest>

#include "net/direct_socket.h"
#include "net/tls_channel.h"
#include "net_test_util.h"

namespace {

// Both identities are made on the first call, whichever is asked for, and the references stay
// valid until the program exits. The handshake threads may enter at the same time; the language
// initialises function statics under a lock, so each identity is still made once. 0 gives "a", any
// other value "b".
const net::TlsIdentity &identity(int which)
{
    static const net::TlsIdentity a = net::make_self_signed_identity("a");
    static const net::TlsIdentity b = net::make_self_signed_identity("b");
    return which == 0 ? a : b;
}

struct TlsPair {
    DirectSocketPtr client;
    DirectSocketPtr server;
};

TlsPair make_tls_pair()
{
    LoopbackPair raw = make_loopback_pair();
    TlsPair pair{std::make_shared<DirectSocket>(std::move(raw.client)),
                 std::make_shared<DirectSocket>(std::move(raw.server))};
    std::string server_error;
    // A handshake needs answers from both ends, so the server's half runs in its own thread. One
    // after the other on a single thread, the first start_tls would wait for a peer that had not
    // begun.
    std::thread server([&] {
        try {
            pair.server->start_tls(
                std::make_unique<net::TlsChannel>(net::TlsChannel::Role::Server, identity(1)),
                30000);
        } catch (const std::exception &e) {
            // An exception leaving a thread's function would end the program, so its text is
            // carried out instead. It is read after join(), which makes a lock unnecessary.
            server_error = e.what();
        }
    });
    pair.client->start_tls(
        std::make_unique<net::TlsChannel>(net::TlsChannel::Role::Client, identity(0)), 30000);
    server.join();
    if (!server_error.empty())
        qFatal("server handshake: %s", server_error.c_str());
    return pair;
}

// Reads packets of the given size and checks that each is filled with its sequence number.
void read_stream(DirectSocket &sock, int packets, std::size_t size, std::atomic<int> &good)
{
    // Room for the header and the payload together, so one recv_into takes a whole packet and the
    // next read starts at the next header.
    std::string buffer(size + packet::HEADER_SIZE, '\0');
    for (int i = 0; i < packets; ++i) {
        sock.recv_into(buffer.data(), buffer.size());
        const packet::Header header = packet::decode_header(buffer.data());
        // The sequence number is compared as a single char at the first and last payload byte. 256
        // packets give the values 0 to 255, each once; a packet 256 would look like packet 0. A
        // mismatch ends the reader, and its count then stays below PACKETS.
        if (header.length != size || buffer[packet::HEADER_SIZE] != static_cast<char>(i) ||
            buffer.back() != static_cast<char>(i))
            return;
        ++good;
    }
}

} // namespace

class TestTlsSocket : public QObject {
    Q_OBJECT
private slots:
    void both_ways_at_once_with_posted_packets();
    void close_ends_the_stream_after_the_packet_under_way();
    void handshake_times_out_on_a_silent_peer();
    void garbage_instead_of_a_handshake_is_refused();
};

void TestTlsSocket::both_ways_at_once_with_posted_packets()
{
    const TlsPair pair = make_tls_pair();
    QVERIFY(pair.client->tls_channel() && pair.server->tls_channel());
    QCOMPARE(pair.server->tls_channel()->peer_certificate_der(),
             net::certificate_der(identity(0).certificate_pem));

    // 64 MiB each way, written by a worker while the other direction's reader runs: neither
    // side reads before its own sending is done, so a reader held up by a writer would stall
    // both for good.
    constexpr int PACKETS = 256;
    constexpr std::size_t SIZE = packet::CHUNK_SIZE;
    std::atomic<int> at_server{0};
    std::atomic<int> at_client{0};
    std::thread server_reader([&] { read_stream(*pair.server, PACKETS, SIZE, at_server); });
    std::thread client_reader([&] { read_stream(*pair.client, PACKETS, SIZE, at_client); });
    const auto send_all = [](DirectSocket &sock) {
        for (int i = 0; i < PACKETS; ++i) {
            // The same cast to char as in read_stream, so numbers above 127 match whether or not
            // char is signed.
            const std::string payload(SIZE, static_cast<char>(i));
            sock.send_data(payload, DataPacketType::FILE_CHUNK);
        }
    };
    std::thread client_writer([&] { send_all(*pair.client); });
    send_all(*pair.server);
    client_writer.join();
    server_reader.join();
    client_reader.join();
    QCOMPARE(at_server.load(), PACKETS);
    QCOMPARE(at_client.load(), PACKETS);

    // Posted packets (the window's) keep their order behind the worker's.
    pair.client->send_data("first", DataPacketType::CHAT);
    // The length counts the characters without the terminating null: 6 for "second", 5 for
    // "third".
    pair.client->post_data("second", 6, DataPacketType::CHAT);
    pair.client->post_data("third", 5, DataPacketType::CHAT);
    for (const char *expected : {"first", "second", "third"}) {
        // Packets may arrive joined, so the fixed-size header is read first and its length bounds
        // the next read. "first" is read as exactly 5 bytes, leaving the header of "second" next
        // in the stream.
        const std::string header = pair.server->recv_all(packet::HEADER_SIZE);
        const packet::Header h = packet::decode_header(header.data());
        QCOMPARE(pair.server->recv_all(h.length), std::string(expected));
    }

    // Our close ends the stream for the peer's reader.
    pair.client->close();
    // All three packets have been read by now, so this one-byte read can meet nothing but the end.
    QVERIFY_THROWS_EXCEPTION(net::NetError, pair.server->recv_all(1));
}

// A connection closed while a send worker's chunk waits for the peer's reader: the closing
// thread does not wait for that reader, and the peer still reads whole packets and then our
// end, not a cut record.
void TestTlsSocket::close_ends_the_stream_after_the_packet_under_way()
{
    const TlsPair pair = make_tls_pair();
    const std::string payload(packet::CHUNK_SIZE, 'c');
    std::atomic<bool> writer_failed{false};
    std::thread worker([&] {
        try {
            for (;;)
                pair.client->send_data(payload, DataPacketType::FILE_CHUNK);
        } catch (const net::NetError &) {
            writer_failed = true;
        }
    });
    // The peer reads nothing yet: the worker's write stops moving inside a chunk.
    QTRY_VERIFY_WITH_TIMEOUT(pair.client->output_stalled(200), 30000);

    // Were the close to wait for the chunk, nobody would read meanwhile and the bound would
    // run out, cutting the stream.
    pair.client->close(60000);
    std::string header(packet::HEADER_SIZE, '\0');
    std::string body(packet::CHUNK_SIZE, '\0');
    int whole = 0;
    try {
        for (;;) {
            pair.server->recv_into(header.data(), header.size());
            QCOMPARE(packet::decode_header(header.data()).length,
                     std::uint32_t(packet::CHUNK_SIZE));
            pair.server->recv_into(body.data(), body.size());
            QCOMPARE(body, payload);
            ++whole;
        }
    } catch (const net::TlsError &e) {
        QFAIL(e.what());
    } catch (const net::NetError &e) {
        QCOMPARE(e.kind(), net::ErrorKind::Closed);
    }
    QVERIFY(whole > 0);
    worker.join();
    QVERIFY(writer_failed);
}

void TestTlsSocket::handshake_times_out_on_a_silent_peer()
{
    // `raw` keeps the client's end until the test returns. The server therefore waits on an open,
    // silent connection and reports a time-out, not a close.
    LoopbackPair raw = make_loopback_pair();
    DirectSocket server(std::move(raw.server));
    try {
        server.start_tls(
            std::make_unique<net::TlsChannel>(net::TlsChannel::Role::Server, identity(1)), 300);
        QFAIL("a silent peer finished a handshake");
    } catch (const net::NetError &e) {
        QCOMPARE(e.kind(), net::ErrorKind::Timeout);
    }
    QVERIFY(!server.tls_channel());
}

void TestTlsSocket::garbage_instead_of_a_handshake_is_refused()
{
    LoopbackPair raw = make_loopback_pair();
    const std::string garbage(64, 'G');
    // Sent before the server starts, so the bytes are already on their way when it looks for a
    // handshake. A TLS handshake record begins with the byte 22, while 'G' is 71. The long limit
    // below keeps a time-out from coming before the refusal.
    raw.client.send_all(garbage.data(), garbage.size());
    DirectSocket server(std::move(raw.server));
    QVERIFY_THROWS_EXCEPTION(
        net::TlsError,
        server.start_tls(
            std::make_unique<net::TlsChannel>(net::TlsChannel::Role::Server, identity(1)), 30000));
}

QUILLMOOR_CORE_TEST_MAIN(TestTlsSocket)
#include "test_tls_socket.moc"
