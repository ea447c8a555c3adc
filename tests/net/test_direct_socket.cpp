#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <mstcpip.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <QElapsedTimer>
#include <QTest>

#include "common/tunables.h"
#include "net/direct_socket.h"
#include "net/socket_closer.h"
#include "net_test_util.h"
#include "support/system_errors.h"

namespace {

// A connected pair: `sock` is the wrapped end, `peer` the plain one (with a read time-out so
// that a failing test cannot hang).
struct WrappedPair {
    DirectSocketPtr sock;
    net::Socket peer;
};

// Wraps the connecting end and leaves the accepted end plain. Constructing the wrapper also writes
// its configuration line to the console, which tunes_the_socket relies on.
WrappedPair make_wrapped_pair()
{
    LoopbackPair pair = make_loopback_pair();
    WrappedPair wrapped;
    wrapped.sock = std::make_shared<DirectSocket>(std::move(pair.client));
    wrapped.peer = std::move(pair.server);
    wrapped.peer.set_timeout_ms(10000);
    return wrapped;
}

// Byte i is (i * 7 + seed) modulo 256, so seed 1 gives 01 08 0F. As 7 is odd, the values repeat
// only after 256 bytes, and a shift by fewer bytes than that shows up in a comparison.
std::string pattern(std::size_t n, unsigned seed)
{
    std::string data(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        data[i] = static_cast<char>((i * 7 + seed) & 0xFF);
    return data;
}

// The payload of packet `seq` of sender `sender`; its size varies from 0 to over a chunk.
std::string stress_payload(int sender, int seq)
{
    static const std::size_t sizes[] = {0, 1, 5, 1000, 65536, 262144, 300001};
    // The senders stay three places apart in the table, so packets with the same number differ in
    // size: for number 0, sender 0 writes nothing and sender 1 writes 1000 bytes.
    const std::size_t size = sizes[(seq + sender * 3) % 7];
    std::string data = pattern(size, static_cast<unsigned>(sender * 100 + seq));
    const std::string tag = std::to_string(sender) + ":" + std::to_string(seq) + ";";
    // The tag overwrites the start without changing the size, and is cut to fit. Packet 1 of
    // sender 0 has one byte, so of "0:1;" only "0" remains.
    data.replace(0, std::min(tag.size(), data.size()), tag.substr(0, data.size()));
    return data;
}

// Reads an integer socket option. A failure comes back as the negated error code, so that a test
// can compare it like a value and a failed comparison shows the reason.
int int_option(const net::Socket &sock, int level, int name)
{
    int value = 0;
#ifdef _WIN32
    int len = sizeof value;
#else
    socklen_t len = sizeof value;
#endif
    if (::getsockopt(sock.handle(), level, name, reinterpret_cast<char *>(&value), &len) != 0)
        return -net::last_error_code();
    return value;
}

// The system's own words for an error number, decoded by Qt from the system's wide or
// locale text: what net::system_error_text must give, as UTF-8.
QString system_text(int code)
{
#ifdef _WIN32
    QString text = QString::fromStdWString(net::system_message(code)).trimmed();
    // Windows ends its messages with a full stop, which the expected text leaves out.
    while (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    if (text.isEmpty())
        text = QStringLiteral("Unknown error"); // Wine has no texts for most Winsock errors
    return QStringLiteral("[WinError %1] %2").arg(code).arg(text);
#else
    return QString::fromUtf8(std::strerror(code));
#endif
}

// Builds a packet as plain bytes, so that the unwrapped end can send one too.
std::string packet_bytes_of(int type, const std::string &payload)
{
    return packet::encode_header(static_cast<DataPacketType>(type),
                                 static_cast<std::uint32_t>(payload.size())) +
           payload;
}

} // namespace

class TestDirectSocket : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void tunes_the_socket();
    void warns_and_goes_on_when_tuning_fails();
    void empty_payload_writes_exactly_five_bytes();
    void concurrent_senders_never_interleave();
    void posting_never_waits_for_a_peer_that_does_not_read();
    void connections_are_not_inherited();
    void recv_all_returns_exact_counts_data();
    void recv_all_returns_exact_counts();
    void recv_all_fails_when_peer_closes_midway();
    void recv_all_times_out();
    void close_wakes_a_blocked_reader();
    void shutdown_read_wakes_the_reader_but_sending_goes_on();
    void data_after_shutdown_read_leaves_cancel_then_end();
    void closing_while_the_peer_streams_ends_the_stream_in_order();
    void close_twice_is_harmless_and_later_calls_fail();
    void send_to_a_vanished_peer_fails_without_killing_us();
    void reader_after_a_timed_out_write_says_the_peer_stopped_responding();
    void peek_leaves_bytes_in_the_stream();
    void recv_ready_takes_only_what_has_arrived();
    void connect_failures_data();
    void connect_failures();
    void error_kinds_data();
    void error_kinds();

private:
    // Owned by the test object: init makes a new one for each test and cleanup deletes it, so
    // lines() holds only what the running test has caused.
    ConsoleCapture *console = nullptr;
};

void TestDirectSocket::init()
{
    tunables::reset();
    console = new ConsoleCapture;
}

// Runs after a failed test as well, so changed tunables do not leak into the next one.
void TestDirectSocket::cleanup()
{
    delete console;
    console = nullptr;
    tunables::reset();
}

void TestDirectSocket::tunes_the_socket()
{
    WrappedPair pair = make_wrapped_pair();
    // Compares the whole list, so a second line or a warning would fail as well.
    QCOMPARE(console->lines(),
             QStringList{QStringLiteral("Socket configured (keepalive, 2hr timeout)")});
    const net::Socket &raw = pair.sock->raw_socket;
    // Two hours in milliseconds, as the console line says.
    QCOMPARE(raw.timeout_ms(), 7200 * 1000);
    QCOMPARE(int_option(raw, IPPROTO_TCP, TCP_NODELAY), 1);
    QCOMPARE(int_option(raw, SOL_SOCKET, SO_KEEPALIVE), 1);
#ifdef _WIN32
    // What SIO_KEEPALIVE_VALS set, read back in seconds through the options that Windows 10
    // added (TCP_KEEPALIVE 3, TCP_KEEPINTVL 17; MinGW's headers lack them).
    // Wine sets them but cannot read them back (the call fails with WSAENOPROTOOPT).
    if (!running_under_wine()) {
        QCOMPARE(int_option(raw, IPPROTO_TCP, 3), 30);
        QCOMPARE(int_option(raw, IPPROTO_TCP, 17), 10);
    } else {
        // int_option negates the error code, hence the minus sign.
        QCOMPARE(int_option(raw, IPPROTO_TCP, 3), -WSAENOPROTOOPT);
    }
#endif
#ifdef TCP_KEEPIDLE
    // Probing starts after 30 s of silence and allows nine probes 10 s apart, so a peer that has
    // vanished is noticed after about 30 + 9 * 10 = 120 s.
    QCOMPARE(int_option(raw, IPPROTO_TCP, TCP_KEEPIDLE), 30);
    QCOMPARE(int_option(raw, IPPROTO_TCP, TCP_KEEPINTVL), 10);
    QCOMPARE(int_option(raw, IPPROTO_TCP, TCP_KEEPCNT), 9);
#endif
}

void TestDirectSocket::warns_and_goes_on_when_tuning_fails()
{
    // A descriptor the system does not know refuses the very first step.
    DirectSocket sock{net::Socket()};
    // The constructor must turn the failure into a single warning and not throw; an exception here
    // would fail the test.
    QCOMPARE(
        console->lines(),
        QStringList{QStringLiteral("Socket config warning: ") +
                    QString::fromStdString(net::system_error_text(system_errors::NOT_A_SOCKET))});
}

void TestDirectSocket::empty_payload_writes_exactly_five_bytes()
{
    WrappedPair pair = make_wrapped_pair();
    pair.sock->send_data("", 0, DataPacketType::FILE_END);
    // Closed before the peer reads, so that the attempt to read a sixth byte meets the end of the
    // stream and does not wait for more.
    pair.sock->close();
    // One type byte, then a length of zero in four bytes.
    QCOMPARE(read_exact(pair.peer, 5), from_hex("07 00000000"));
    char extra = 0;
    QCOMPARE(pair.peer.recv_some(&extra, 1), std::size_t(0)); // end of stream, nothing more
}

void TestDirectSocket::concurrent_senders_never_interleave()
{
    WrappedPair pair = make_wrapped_pair();
    DirectSocket reader(std::move(pair.peer));
    // The two senders write about 27 MB between them, so the reader gets a generous limit.
    reader.set_timeout_ms(30000);
    constexpr int PACKETS = 150;
    const DataPacketType types[2] = {DataPacketType::CHAT, DataPacketType::FILE_CHUNK};
    std::vector<std::future<void>> senders;
    for (int sender = 0; sender < 2; ++sender) {
        senders.push_back(std::async(std::launch::async, [&, sender] {
            for (int seq = 0; seq < PACKETS; ++seq)
                pair.sock->send_data(stress_payload(sender, seq), types[sender]);
        }));
    }
    // The number expected next from each sender. Packets of one sender must arrive in order, while
    // the two senders may alternate in any way.
    int next[2] = {0, 0};
    for (int i = 0; i < 2 * PACKETS; ++i) {
        const packet::Header header = packet::decode_header(reader.recv_all(5).data());
        // Type 1 is CHAT, which sender 0 uses. Anything else is taken for sender 1, and the next
        // line then rejects a type that is neither of the two, as a torn packet would produce.
        const int sender = header.type == 1 ? 0 : 1;
        QCOMPARE(int(header.type), int(types[sender]));
        const std::string payload = reader.recv_all(header.length);
        QVERIFY2(
            payload == stress_payload(sender, next[sender]),
            qPrintable(QStringLiteral("packet %1 of sender %2").arg(next[sender]).arg(sender)));
        ++next[sender];
    }
    // get() rethrows what a sender threw, which would otherwise go unnoticed.
    for (auto &sender : senders)
        sender.get();
    QCOMPARE(next[0], PACKETS);
    QCOMPARE(next[1], PACKETS);
}

void TestDirectSocket::posting_never_waits_for_a_peer_that_does_not_read()
{
    // The window's sends: written at once while there is room (on Windows too), queued for
    // the writer thread when not, refused when the queue is full, never waiting.
    WrappedPair pair = make_wrapped_pair();
    const std::size_t size = packet::CHUNK_SIZE;
    int posted = 0;
    qint64 longest_ms = 0;
    // Nobody reads during this loop, so it ends when a post is refused; the check on the counter
    // stops it if that never happens.
    for (;;) {
        std::string payload = pattern(size, static_cast<unsigned>(posted));
        // The pattern repeats after 256 packets, so packets 3 and 259 would look alike. The number
        // in front tells them apart: "1003" and "1259". It keeps its four digits for the first
        // 9000 packets.
        payload.replace(0, 4, std::to_string(1000 + posted));
        QElapsedTimer clock;
        clock.start();
        try {
            pair.sock->post_data(payload, DataPacketType::FILE_CHUNK);
        } catch (const net::NetError &e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Send queue full"));
            break;
        }
        longest_ms = std::max(longest_ms, clock.elapsed());
        ++posted;
        QVERIFY2(posted < 100000, "the queue never filled");
    }
    QVERIFY2(longest_ms < 1000, qPrintable(QString::number(longest_ms)));
    // What was accepted fills the system's buffers as well as the queue, so the total cannot be
    // below the queue's own limit.
    QVERIFY(posted * size >= DirectSocket::MAX_POSTED_BYTES);
    // Only now does the peer read. Each accepted packet must arrive whole and in the order of
    // posting, whether it was written at once or came through the queue.
    for (int i = 0; i < posted; ++i) {
        const std::string header = read_exact(pair.peer, packet::HEADER_SIZE);
        QCOMPARE(header, packet::encode_header(DataPacketType::FILE_CHUNK, size));
        const std::string payload = read_exact(pair.peer, size);
        QCOMPARE(payload.substr(0, 4), std::to_string(1000 + i));
        QVERIFY(payload.substr(4) == pattern(size, static_cast<unsigned>(i)).substr(4));
    }
    // Everything posted has been read by now, so the flush has nothing left to wait for.
    QVERIFY(pair.sock->flush_posted(10000));
}

void TestDirectSocket::connections_are_not_inherited()
{
    // A program that the window starts (the Winsock repair's shutdown) must not hold our
    // connections open.
    LoopbackPair pair = make_loopback_pair();
    // Both ends are checked because one comes from a connect and the other from an accept, and a
    // flag set on one path says nothing about the other.
    for (const net::Socket *sock : {&pair.client, &pair.server}) {
#ifdef _WIN32
        DWORD flags = 0;
        QVERIFY(::GetHandleInformation(reinterpret_cast<HANDLE>(sock->handle()), &flags));
        QCOMPARE(flags & HANDLE_FLAG_INHERIT, DWORD(0));
#else
        const int flags = ::fcntl(sock->handle(), F_GETFD);
        QVERIFY(flags >= 0);
        QVERIFY(flags & FD_CLOEXEC);
#endif
    }
}

void TestDirectSocket::recv_all_returns_exact_counts_data()
{
    QTest::addColumn<int>("count");
    // Reads are capped at one chunk of 262144 bytes: a count of 262145 must still report 262144 as
    // the largest.
    QTest::addColumn<int>("largest_read");
    QTest::newRow("none") << 0 << 0;
    QTest::newRow("one") << 1 << 1;
    QTest::newRow("header") << 5 << 5;
    QTest::newRow("one chunk") << 262144 << 262144;
    QTest::newRow("chunk and one") << 262145 << 262144;
    QTest::newRow("one million") << 1000000 << 262144;
}

void TestDirectSocket::recv_all_returns_exact_counts()
{
    QFETCH(int, count);
    QFETCH(int, largest_read);
    WrappedPair pair = make_wrapped_pair();
    // Three bytes more than asked for, to show that recv_all neither takes nor loses what follows.
    const std::string data = pattern(static_cast<std::size_t>(count) + 3, 1);
    // A million bytes may not fit in the socket buffers, and send_all would then wait for a
    // reader, so it needs a thread of its own.
    std::thread writer([&] { pair.peer.send_all(data.data(), data.size()); });
    const std::string got = pair.sock->recv_all(static_cast<std::size_t>(count));
    writer.join();
    QVERIFY(got == data.substr(0, static_cast<std::size_t>(count)));
    QCOMPARE(pair.sock->largest_read(), std::size_t(largest_read));
    // The bytes after the count are still there for the next read.
    QVERIFY(pair.sock->recv_all(3) == data.substr(static_cast<std::size_t>(count)));
}

void TestDirectSocket::recv_all_fails_when_peer_closes_midway()
{
    WrappedPair pair = make_wrapped_pair();
    pair.peer.send_all("abc", 3);
    // The stream ends after three of five bytes. recv_all must report that as an error and not
    // hand back the short piece.
    pair.peer.shutdown_both();
    try {
        pair.sock->recv_all(5);
        QFAIL("no error");
    } catch (const net::NetError &e) {
        QCOMPARE(e.kind(), net::ErrorKind::Closed);
        QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Socket closed"));
        QCOMPARE(QString::fromUtf8(net::error_kind_name(e.kind())),
                 QStringLiteral("ConnectionError"));
    }
}

void TestDirectSocket::recv_all_times_out()
{
    // Set before the pair is made, because the wrapper takes its time-out over when it is
    // constructed.
    tunables::peer_socket_timeout_ms = 200;
    WrappedPair pair = make_wrapped_pair();
    // Two of the three bytes arrive, so the time-out strikes in the middle of a read and the
    // partial data must not count as success.
    pair.peer.send_all("ab", 2);
    try {
        pair.sock->recv_all(3);
        QFAIL("no error");
    } catch (const net::NetError &e) {
        QCOMPARE(e.kind(), net::ErrorKind::Timeout);
        QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Socket timeout"));
        QCOMPARE(QString::fromUtf8(net::error_kind_name(e.kind())),
                 QStringLiteral("ConnectionError"));
    }
}

void TestDirectSocket::close_wakes_a_blocked_reader()
{
    WrappedPair pair = make_wrapped_pair();
    // Without a read time-out, only close() can end the read.
    pair.sock->set_timeout_ms(0);
    auto reader = std::async(std::launch::async, [&] { pair.sock->recv_all(5); });
    // Whether the reader is already blocked or not, close must end its read.
    pair.sock->close();
    // Bounded, so that a reader that stays asleep is reported as a failed comparison.
    QCOMPARE(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    QVERIFY_THROWS_EXCEPTION(net::NetError, reader.get());
    char byte = 0;
    QCOMPARE(pair.peer.recv_some(&byte, 1), std::size_t(0)); // the peer sees the end
}

void TestDirectSocket::data_after_shutdown_read_leaves_cancel_then_end()
{
    // The teardown under a running send: the reading side stops first, the peer goes on
    // sending, then the worker's FILE_CANCEL goes out and the connection closes. On Windows a
    // receiving side that is shut down resets the connection when data arrives, and the peer
    // would lose the cancel. The peer must read the cancel and then an ordinary end.
    WrappedPair pair = make_wrapped_pair();
    pair.sock->shutdown_read();
    const std::string late = packet_bytes_of(1, "still talking");
    pair.peer.send_all(late.data(), late.size());
    // Waits until the late data lies unread on our side, since that is the state in which closing
    // could turn into a reset.
    QTRY_VERIFY_WITH_TIMEOUT(bytes_waiting(pair.sock->raw_socket) > 0, 10000);
    pair.sock->send_data("", 0, DataPacketType::FILE_CANCEL);
    pair.sock->close();
    pair.sock.reset(); // the descriptor itself is closed here
    QCOMPARE(read_exact(pair.peer, 5), from_hex("08 00000000"));
    char byte = 0;
    // Starts at 1, so that the 0 checked below can only come from the read.
    std::size_t got = 1;
    try {
        got = pair.peer.recv_some(&byte, 1);
    } catch (const net::NetError &e) {
        // A reset would arrive as an exception; reporting its text tells it apart from an ordinary
        // end.
        QFAIL(e.what());
    }
    QCOMPARE(got, std::size_t(0));
}

void TestDirectSocket::closing_while_the_peer_streams_ends_the_stream_in_order()
{
    // Closing while the peer still sends (a file streaming towards us) must not reset the
    // connection: a reset throws away what the peer had not read yet of ours. The peer reads
    // our last packet and then an ordinary end of the stream.
    WrappedPair pair = make_wrapped_pair();
    // Shared with the streaming thread, which looks at it between two writes.
    std::atomic<bool> stop{false};
    std::thread streamer([&] {
        const std::string chunk(65536, 's');
        try {
            while (!stop)
                pair.peer.send_all(chunk.data(), chunk.size());
        } catch (const net::NetError &) {
            // Our side has gone.
        }
    });
    // Makes sure that the stream is already flowing before our side closes.
    QTRY_VERIFY_WITH_TIMEOUT(bytes_waiting(pair.sock->raw_socket) > 0, 10000);
    pair.sock->send_data("", 0, DataPacketType::FILE_CANCEL);
    pair.sock->close();
    pair.sock.reset();
    std::string last;
    std::size_t got = 1;
    // Errors are kept and checked after the join. A failing check returns from the test at once,
    // and destroying a thread that is still joinable would terminate the whole program.
    QString failure;
    try {
        last = read_exact(pair.peer, 5);
        char byte = 0;
        got = pair.peer.recv_some(&byte, 1);
    } catch (const net::NetError &e) {
        failure = QString::fromUtf8(e.what());
    }
    stop = true;
    pair.peer.shutdown_write(); // the peer ends its side too
    streamer.join();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QCOMPARE(last, from_hex("08 00000000"));
    QCOMPARE(got, std::size_t(0));
    QVERIFY(net::wait_closed(10000));
}

void TestDirectSocket::shutdown_read_wakes_the_reader_but_sending_goes_on()
{
    WrappedPair pair = make_wrapped_pair();
    pair.sock->set_timeout_ms(0);
    auto reader = std::async(std::launch::async, [&] { pair.sock->recv_all(5); });
    pair.sock->shutdown_read();
    QCOMPARE(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    QVERIFY_THROWS_EXCEPTION(net::NetError, reader.get());
    // Shutting down the reading side must leave the sending side usable, because a teardown still
    // has to get its FILE_CANCEL out.
    pair.sock->send_data("", 0, DataPacketType::FILE_CANCEL);
    QCOMPARE(read_exact(pair.peer, 5), from_hex("08 00000000"));
}

void TestDirectSocket::close_twice_is_harmless_and_later_calls_fail()
{
    WrappedPair pair = make_wrapped_pair();
    pair.peer.close(); // the peer has gone first
    pair.sock->close();
    pair.sock->close();
    QVERIFY(pair.sock->is_closed());
    QVERIFY(pair.sock->raw_socket.valid()); // released only with the wrapper
    // The first round tries a send, the second a read. Both must be named "OSError", which differs
    // from the "ConnectionError" that a close by the peer gives.
    for (int i = 0; i < 2; ++i) {
        try {
            if (i == 0)
                pair.sock->send_data("x", 1, DataPacketType::CHAT);
            else
                pair.sock->recv_all(1);
            QFAIL("no error");
        } catch (const net::NetError &e) {
            QCOMPARE(QString::fromUtf8(net::error_kind_name(e.kind())), QStringLiteral("OSError"));
        }
    }
}

// On POSIX systems a write to a reset connection raises SIGPIPE, which ends the process by
// default, so getting past the loop is part of the check.
void TestDirectSocket::send_to_a_vanished_peer_fails_without_killing_us()
{
    WrappedPair pair = make_wrapped_pair();
    close_with_reset(pair.peer);
    const std::string chunk(65536, 'c');
    bool failed = false;
    // The first writes may still be accepted by the system; the reset shows soon after.
    for (int i = 0; i < 1000 && !failed; ++i) {
        try {
            pair.sock->send_data(chunk, DataPacketType::FILE_CHUNK);
        } catch (const net::NetError &) {
            failed = true;
        }
    }
    QVERIFY(failed);
}

void TestDirectSocket::reader_after_a_timed_out_write_says_the_peer_stopped_responding()
{
#ifndef TCP_USER_TIMEOUT
    QSKIP("No bound on unacknowledged data here: a write into a full peer only blocks.");
#else
    // The system gives up on a peer that takes nothing for 1 + 1 x 2 s, and reports that to
    // one call only. Here the writer meets it first; the reader must still learn why the
    // stream ended, not read it as the peer's close.
    tunables::keepalive_idle_s = 1;
    tunables::keepalive_interval_s = 1;
    tunables::keepalive_count = 2;
    WrappedPair pair = make_wrapped_pair();
    const std::string chunk(packet::CHUNK_SIZE, 'c');
    std::optional<net::ErrorKind> write_error;
    // The peer never reads, so the buffers fill, a send gets stuck, and the loop ends with the
    // error that the system then reports.
    for (int i = 0; i < 100000 && !write_error; ++i) {
        try {
            pair.sock->send_data(chunk, DataPacketType::FILE_CHUNK);
        } catch (const net::NetError &e) {
            write_error = e.kind();
        }
    }
    QVERIFY(write_error);
    QCOMPARE(*write_error, net::ErrorKind::Timeout);
    try {
        pair.sock->recv_all(1);
        QFAIL("the read succeeded");
    } catch (const net::NetError &e) {
        // The read must repeat the writer's reason, in kind and in code. ErrorKind::Closed here
        // would blame an ordinary close by the peer.
        QCOMPARE(e.kind(), net::ErrorKind::Timeout);
        QCOMPARE(e.code(), ETIMEDOUT);
    }
#endif
}

void TestDirectSocket::peek_leaves_bytes_in_the_stream()
{
    WrappedPair pair = make_wrapped_pair();
    char byte = 0;
    // With nothing to read, peek must throw when its 100 ms are over. It cannot return 0, because
    // that stands for the end of the stream, as the last check shows.
    QVERIFY_THROWS_EXCEPTION(net::NetError, pair.sock->peek(&byte, 1, 100));
    pair.peer.send_all("xyz", 3);
    QCOMPARE(pair.sock->peek(&byte, 1, 5000), std::size_t(1));
    QCOMPARE(byte, 'x');
    // The byte seen by peek is delivered again as the first of the three.
    QCOMPARE(QString::fromStdString(pair.sock->recv_all(3)), QStringLiteral("xyz"));
    pair.peer.shutdown_both();
    QCOMPARE(pair.sock->peek(&byte, 1, 5000), std::size_t(0));
}

void TestDirectSocket::recv_ready_takes_only_what_has_arrived()
{
    LoopbackPair pair = make_loopback_pair();
    char buffer[8] = {};
    // Nothing yet: no wait (the socket would block for ever: no time-out is set).
    QVERIFY(!pair.client.recv_ready(buffer, sizeof buffer).has_value());
    pair.server.send_all("abc", 3);
#ifdef _WIN32
    // Winsock cannot receive without waiting here: the caller waits, then receives.
    QVERIFY(!pair.client.recv_ready(buffer, sizeof buffer).has_value());
#else
    QVERIFY(net::wait_readable(pair.client.handle(), 10000));
    std::optional<std::size_t> got = pair.client.recv_ready(buffer, sizeof buffer);
    QVERIFY(got.has_value());
    QCOMPARE(*got, std::size_t(3));
    QCOMPARE(std::string(buffer, 3), std::string("abc"));
    QVERIFY(!pair.client.recv_ready(buffer, sizeof buffer).has_value());
    pair.server.shutdown_both();
    QVERIFY(net::wait_readable(pair.client.handle(), 10000));
    got = pair.client.recv_ready(buffer, sizeof buffer);
    QVERIFY(got.has_value());
    QCOMPARE(*got, std::size_t(0));
#endif
}

void TestDirectSocket::connect_failures_data()
{
    QTest::addColumn<QString>("host");
    // Wider than a port, so that 70000 and -1 reach tcp_connect unchanged. Cut to 16 bits, 70000
    // would become the valid port 4464.
    QTest::addColumn<qlonglong>("port");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("message");
    // Nothing may be listening on this port, otherwise the connection would succeed.
    QTest::newRow("refused") << "127.0.0.1" << qlonglong(free_tcp_port())
                             << int(net::ErrorKind::Refused)
                             << QString::fromStdString(
                                    net::system_error_text(system_errors::CONNECTION_REFUSED));
    QTest::newRow("port too large") << "127.0.0.1" << qlonglong(70000) << int(net::ErrorKind::Other)
                                    << "connect(): port must be 0-65535.";
    QTest::newRow("negative port") << "127.0.0.1" << qlonglong(-1) << int(net::ErrorKind::Other)
                                   << "connect(): port must be 0-65535.";
    // The top-level name "invalid" is reserved and does not resolve. The expected message stays
    // empty because the resolver's wording differs between systems.
    QTest::newRow("unresolvable") << "no-such-host.invalid" << qlonglong(8000)
                                  << int(net::ErrorKind::Other) << QString();
}

void TestDirectSocket::connect_failures()
{
    QFETCH(QString, host);
    QFETCH(qlonglong, port);
    QFETCH(int, kind);
    QFETCH(QString, message);
    try {
        net::tcp_connect(host.toStdString(), port, 5000);
        QFAIL("no error");
    } catch (const net::NetError &e) {
        QCOMPARE(int(e.kind()), kind);
        // The first character must not be the terminator: every failure has to carry some text,
        // even where the wording is not compared.
        QVERIFY(*e.what());
        if (!message.isEmpty())
            QCOMPARE(QString::fromUtf8(e.what()), message);
    }
}

void TestDirectSocket::error_kinds_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("name");
    using namespace system_errors;
    QTest::newRow("timed out") << TIMED_OUT << int(net::ErrorKind::Timeout) << "ConnectionError";
    // On POSIX systems a read that runs into its socket time-out reports "would block", so this
    // code counts as a time-out too.
    QTest::newRow("would block") << WOULD_BLOCK << int(net::ErrorKind::Timeout)
                                 << "ConnectionError";
    QTest::newRow("reset") << CONNECTION_RESET << int(net::ErrorKind::Reset)
                           << "ConnectionResetError";
    QTest::newRow("aborted") << CONNECTION_ABORTED << int(net::ErrorKind::Aborted)
                             << "ConnectionAbortedError";
    // A refusal has a kind of its own but shares its name with the kind Other, which is why kind
    // and name are separate columns.
    QTest::newRow("refused") << CONNECTION_REFUSED << int(net::ErrorKind::Refused) << "OSError";
    QTest::newRow("shut down") << SHUT_DOWN << int(net::ErrorKind::Other) << "OSError";
    QTest::newRow("network reset") << NETWORK_RESET << int(net::ErrorKind::Other) << "OSError";
}

void TestDirectSocket::error_kinds()
{
    QFETCH(int, code);
    QFETCH(int, kind);
    QFETCH(QString, name);
    QCOMPARE(int(net::classify_error(code)), kind);
    QCOMPARE(QString::fromUtf8(net::error_kind_name(net::classify_error(code))), name);
    // The expected text is obtained by another route, through Qt's own decoding, so a wrongly
    // converted character in a localised message shows up.
    QCOMPARE(QString::fromStdString(net::system_error_text(code)), system_text(code));
    // None of the rows yields Closed, so its name is checked here directly.
    QCOMPARE(QString::fromUtf8(net::error_kind_name(net::ErrorKind::Closed)),
             QStringLiteral("ConnectionError"));
}

QUILLMOOR_CORE_TEST_MAIN(TestDirectSocket)
#include "test_direct_socket.moc"
