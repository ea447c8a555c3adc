/*
 * Writes hand-made packets into one end of a loopback connection and checks what a SocketListener
 * reading the other end makes of them: signals, the reason for a lost connection and console
 * lines. Harness builds both ends, the listener and a Recorder, but leaves start() to the test, so
 * budgets and data can be put in place first. Signals cross from the reader's thread to the
 * test's, so a test has to let events run before it counts them. The stop and budget tests also
 * measure how many bytes are still unread in the socket, which shows exactly how far the reader
 * has gone.
 */
#include <memory>
#include <string>
#include <thread>

#include <QSignalSpy>
#include <QTest>

#include "common/tunables.h"
#include "net/packet.h"
#include "net/socket_listener.h"
#include "net_test_util.h"
#include "support/system_errors.h"

namespace {

// Records, on the test's thread, every signal of a listener in arrival order.
class Recorder : public QObject {
    Q_OBJECT
public:
    // With `this` as context object, the lambdas run on the recorder's thread and are disconnected
    // when it is destroyed. None of them calls release_packet(), so each recorded packet stays
    // charged to the listener's budget until the test releases it.
    explicit Recorder(SocketListener &listener)
    {
        connect(&listener, &SocketListener::new_message, this,
                [this](const QByteArray &data) { events << "message " + data; });
        connect(&listener, &SocketListener::peer_nickname_received, this,
                [this](const QByteArray &data) { events << "nickname " + data; });
        connect(&listener, &SocketListener::file_start_received, this,
                [this](const QString &name, quint64 size) {
                    events << "start " + name.toUtf8() + " " + QByteArray::number(size);
                });
        connect(&listener, &SocketListener::file_chunk_received, this,
                [this](const QByteArray &data) {
                    chunks << data;
                    events << "chunk " + QByteArray::number(data.size());
                });
        connect(&listener, &SocketListener::file_end_received, this,
                [this] { events << QByteArray("end"); });
        connect(&listener, &SocketListener::file_cancel_received, this,
                [this] { events << QByteArray("cancel"); });
        connect(&listener, &SocketListener::file_ack_received, this,
                [this] { events << QByteArray("ack"); });
        // Kept apart from the events, so that a test can count packets and losses separately.
        connect(&listener, &SocketListener::connection_lost, this,
                [this](const QString &reason) { lost << reason; });
    }
    // One line of text for each signal, such as "message hi" or "chunk 1000", so that order and
    // content are compared together.
    QList<QByteArray> events;
    QList<QByteArray> chunks;
    QStringList lost;
};

// Takes a plain int so that tests can also build packets of types the listener does not know, such
// as 2 or 200. A packet is a type byte, a four-byte big-endian length and the payload: 1000 bytes
// of payload make 1005.
std::string packet_bytes(int type, const std::string &payload)
{
    return packet::encode_packet(static_cast<DataPacketType>(type), payload);
}

// A listener reading the wrapped end of a loopback connection; the test writes to `peer`.
struct Harness {
    // The recorder is connected before any test can start the listener, so not even the first
    // signal is missed.
    Harness()
    {
        LoopbackPair pair = make_loopback_pair();
        sock = std::make_shared<DirectSocket>(std::move(pair.server));
        peer = std::move(pair.client);
        listener = std::make_unique<SocketListener>(sock);
        recorder = std::make_unique<Recorder>(*listener);
    }
    // Closing the socket ends a read that is still blocked, and wait() then makes sure that the
    // thread is gone before the members are destroyed. The listener may be null, because one test
    // destroys it early; a listener that was never started makes wait() return at once.
    ~Harness()
    {
        sock->close();
        if (listener)
            listener->wait();
    }
    void send(const std::string &bytes) { peer.send_all(bytes.data(), bytes.size()); }

    // Shared with the listener, so a test can close it or look at its unread bytes while the
    // reader uses it.
    DirectSocketPtr sock;
    net::Socket peer;
    std::unique_ptr<SocketListener> listener;
    std::unique_ptr<Recorder> recorder;
};

// What the peer does after its bytes: shut the connection down, reset it, or leave it open.
// StayOpen expects the bytes themselves to end the reading, Silent expects the read's time-out to
// do it.
enum class Ending { Close, Reset, StayOpen, Silent };

} // namespace

// Needed for the enum to be a test data column, and only allowed outside the unnamed namespace.
Q_DECLARE_METATYPE(Ending)

class TestSocketListener : public QObject {
    Q_OBJECT
private slots:
    // Undoes the short time-out that the silent rows set, before the next row begins.
    void init() { tunables::reset(); }
    void every_packet_type_gives_its_signal();
    void announced_names_cannot_forge_console_lines();
    void announcements_are_charged_what_the_window_spends_on_them();
    void reading_ends_with_one_connection_lost_data();
    void reading_ends_with_one_connection_lost();
    void loss_reasons_data();
    void loss_reasons();
    void stop_during_a_chunk_finishes_it_and_reads_no_more();
    void stop_then_close_ends_a_waiting_reader();
    void destroying_a_running_listener_ends_it();
    void budget_holds_the_reader_back_data();
    void budget_holds_the_reader_back();
    void a_chunk_kept_by_a_handler_keeps_its_bytes();
};

// Eleven packets give nine signals: types 2 and 200 are unknown and are passed over without one.
void TestSocketListener::every_packet_type_gives_its_signal()
{
    ConsoleCapture console;
    Harness h;
    const std::string five_gib_name = "\xC3\xA4.txt";
    // Sent in one piece, so only the lengths in the headers separate the packets. The payload of
    // the unknown type has to be consumed as well, or its text would be taken for the next header.
    h.send(packet_bytes(3, "Ann") + packet_bytes(1, "  hi  ") +
           packet_bytes(5, packet::encode_file_start(5ull << 30, five_gib_name)) +
           packet_bytes(6, std::string(packet::CHUNK_SIZE, 'z')) + packet_bytes(6, "") +
           packet_bytes(2, "unknown payload") + packet_bytes(200, "") +
           packet_bytes(7, "xyz") + // an announced payload is read and dropped
           packet_bytes(8, "") + packet_bytes(9, "") + packet_bytes(1, "last"));
    // The probe filter peeks first; the listener must still read those bytes as the header.
    char first = 0;
    QCOMPARE(h.sock->peek(&first, 1, 5000), std::size_t(1));
    QCOMPARE(int(first), 3);

    h.listener->start();
    // Signals arrive in sending order, so the ninth being there means that the final chat message
    // has come through behind all the others.
    QTRY_COMPARE_WITH_TIMEOUT(h.recorder->events.size(), qsizetype(9), 10000);
    const QList<QByteArray> expected = {"nickname Ann",
                                        "message   hi  ",
                                        "start \xC3\xA4.txt " + QByteArray::number(5ull << 30),
                                        "chunk 262144",
                                        "chunk 0",
                                        "end",
                                        "cancel",
                                        "ack",
                                        "message last"};
    QCOMPARE(h.recorder->events, expected);
    QVERIFY(h.recorder->chunks[0] == QByteArray(int(packet::CHUNK_SIZE), 'z'));
    QVERIFY(h.recorder->lost.isEmpty());
    // The whole console is compared: chat, nicknames, chunks and unknown types leave no line. The
    // announced 5368709120 bytes, divided by 1024 three times, print as 5.00 GB.
    QCOMPARE(console.lines(),
             (QStringList{QStringLiteral("Socket configured (keepalive, 2hr timeout)"),
                          QStringLiteral("Listener started"),
                          QStringLiteral("FILE RECEIVE: FILE_START \u00e4.txt 5.00 GB")}));
}

// The name goes to the window as it was announced; only the console line is escaped.
void TestSocketListener::announced_names_cannot_forge_console_lines()
{
    ConsoleCapture console;
    Harness h;
    // Holds a line feed, a carriage return, U+202E, which reverses the text direction, and U+2028,
    // a line separator. Printed raw, the first would start a line that looks like the program's
    // own.
    const std::string name = "a\nFILE RECEIVE: Complete\r\xE2\x80\xAE\xE2\x80\xA8.txt";
    h.send(packet_bytes(5, packet::encode_file_start(100, name)));
    h.listener->start();
    QTRY_COMPARE_WITH_TIMEOUT(h.recorder->events.size(), qsizetype(1), 10000);
    QCOMPARE(h.recorder->events.first(), "start " + QByteArray::fromStdString(name) + " 100");
    QCOMPARE(console.lines().last(),
             QStringLiteral("FILE RECEIVE: FILE_START a\\u{000a}FILE RECEIVE: "
                            "Complete\\u{000d}\\u{202e}\\u{2028}.txt 100.00 B"));
}

// A flood of short FILE_STARTs is let in a few at a time, however little each one's bytes weigh.
void TestSocketListener::announcements_are_charged_what_the_window_spends_on_them()
{
    Harness h;
    // What one announcement is charged: its cost for a name of three characters plus the queued
    // signal. The budget of three such costs is used up by exactly three packets.
    const std::int64_t one_cost = SocketListener::file_start_cost(3) + SocketListener::SIGNAL_COST;
    h.listener->set_chunk_budget(3 * one_cost);
    h.listener->start();
    // The names run from 100 to 119, all three digits long, so the packets are equal in size: 5
    // bytes of header, 8 of file size, 2 of name length and 3 of name make 18. With four packets
    // read, 16 * 18 = 288 bytes remain.
    std::string flood;
    for (int i = 0; i < 20; ++i)
        flood += packet_bytes(
            5, packet::encode_file_start(1, QByteArray::number(100 + i).toStdString()));
    const std::size_t packet_size = flood.size() / 20;
    h.send(flood);
    // Three are handed over; the fourth has been read and waits; the rest stays in the socket.
    QTRY_COMPARE_WITH_TIMEOUT(bytes_waiting(h.sock->raw_socket), 16 * packet_size, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(h.recorder->events.size(), qsizetype(3), 10000);
    // One release makes room for one packet: the fourth goes out and the reader takes the fifth
    // from the socket, which leaves 15.
    h.listener->release_packet();
    QTRY_COMPARE_WITH_TIMEOUT(h.recorder->events.size(), qsizetype(4), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(bytes_waiting(h.sock->raw_socket), 15 * packet_size, 10000);
    // The reader is waiting for the budget with the fifth packet in hand; stop() has to wake it,
    // or the wait below would time out.
    h.listener->stop();
    QVERIFY(h.listener->wait(10000));
}

// Each row gives the bytes sent, what the peer does next, the one reason expected and how many
// packets must still have come through before it.
void TestSocketListener::reading_ends_with_one_connection_lost_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Ending>("ending");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<int>("events");
    // Passes the length explicitly, because the packets contain zero bytes at which a plain C
    // string would end.
    auto bytes = [](const std::string &s) {
        return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
    };
    const QString closed = QStringLiteral("Connection lost: ConnectionError");
    QTest::newRow("closed between packets")
        << bytes(packet_bytes(1, "hi")) << Ending::Close << closed << 1;
    // Three of the five header bytes.
    QTest::newRow("closed inside a header")
        << bytes(from_hex("06 0000")) << Ending::Close << closed << 0;
    // The header announces 0x3E8 = 1000 bytes and 500 follow. An incomplete chunk gives no signal,
    // hence no events.
    QTest::newRow("closed inside a chunk")
        << bytes(from_hex("06 000003E8") + std::string(500, 'p')) << Ending::Close << closed << 0;
    // Wine's receive reports a reset connection as the end of the stream (0 bytes), where
    // Windows and Linux report the reset.
    QTest::newRow("reset") << bytes(packet_bytes(1, "hi")) << Ending::Reset
                           << (running_under_wine()
                                   ? QStringLiteral("Connection lost: ConnectionError")
                                   : QStringLiteral("Connection lost: ConnectionResetError"))
                           << 1;
    // The peer goes quiet: the read's time-out, the way a dead keep-alive also ends it.
    const QString silent = QStringLiteral("Peer stopped responding");
    QTest::newRow("silent between packets")
        << bytes(packet_bytes(1, "hi")) << Ending::Silent << silent << 1;
    QTest::newRow("silent inside a chunk")
        << bytes(from_hex("06 000003E8") + std::string(500, 'p')) << Ending::Silent << silent << 0;
    // Eight bytes of file size and only one of the two that hold the name's length, so 9 where at
    // least 10 are needed.
    QTest::newRow("9-byte FILE_START")
        << bytes(from_hex("05 00000009 0000000000000001 00")) << Ending::StayOpen
        << QStringLiteral("Listener error: FILE_START payload of 9 bytes is shorter than 10 bytes")
        << 0;
    // The lengths are consistent, 8 + 2 + 2 = 12; only the byte FF in the name is wrong, as it
    // never occurs in UTF-8.
    QTest::newRow("invalid UTF-8 name")
        << bytes(from_hex("05 0000000C 0000000000000001 0002 61FF")) << Ending::StayOpen
        << QStringLiteral("Listener error: FILE_START file name is not valid UTF-8") << 0;
    // Nothing of the announced 4 GiB is ever sent: the length alone ends the reading.
    QTest::newRow("oversized length")
        << bytes(packet_bytes(1, "hi") + from_hex("06 FFFFFFFF")) << Ending::StayOpen
        << QStringLiteral(
               "Listener error: packet of 4294967295 bytes exceeds the limit of 262144 bytes")
        << 1;
    // No packet of the program's own is longer than a chunk, of whatever type.
    QTest::newRow("oversized unknown type")
        << bytes(from_hex("63 00040001")) << Ending::StayOpen
        << QStringLiteral(
               "Listener error: packet of 262145 bytes exceeds the limit of 262144 bytes")
        << 0;
    // 0x00040001 is 262145, one more than the limit. The 100 bytes that did arrive change nothing,
    // since the length is refused before the payload is read.
    QTest::newRow("oversized chat")
        << bytes(from_hex("01 00040001") + std::string(100, 'x')) << Ending::StayOpen
        << QStringLiteral(
               "Listener error: packet of 262145 bytes exceeds the limit of 262144 bytes")
        << 0;
}

void TestSocketListener::reading_ends_with_one_connection_lost()
{
    QFETCH(QByteArray, bytes);
    QFETCH(Ending, ending);
    QFETCH(QString, reason);
    QFETCH(int, events);
    ConsoleCapture console;
    // Set before the harness exists, so the short time-out is in force for the socket and the
    // reader from the start.
    if (ending == Ending::Silent)
        tunables::peer_socket_timeout_ms = 300;
    Harness h;
    const std::string sent(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    // What comes before the silence is there before the reader starts to wait for it.
    if (ending == Ending::Silent)
        h.send(sent);
    h.listener->start();
    if (ending != Ending::Silent)
        h.send(sent);
    if (ending == Ending::Close)
        h.peer.shutdown_both();
    else if (ending == Ending::Reset)
        close_with_reset(h.peer);
    // The thread has to end by itself in each row: neither stop() nor a close of the listener's
    // own socket helps it.
    QVERIFY(h.listener->wait(10000));
    QTRY_COMPARE_WITH_TIMEOUT(h.recorder->lost.size(), qsizetype(1), 10000);
    // Gives a second connection_lost, were one queued, the chance to arrive before the list is
    // compared with a single reason.
    QCoreApplication::processEvents();
    QCOMPARE(h.recorder->lost, QStringList{reason});
    QCOMPARE(h.recorder->events.size(), qsizetype(events));
    QCOMPARE(console.lines().last(), QStringLiteral("Listener stopped"));
    QCOMPARE(console.lines().count(QStringLiteral("Listener stopped")), 1);
}

void TestSocketListener::stop_during_a_chunk_finishes_it_and_reads_no_more()
{
    Harness h;
    h.listener->start();
    // 1005 bytes in all: the first 505 are the header and half of the payload, so the reader is
    // left waiting for the other 500.
    const std::string chunk = packet_bytes(6, std::string(1000, 'c'));
    h.send(chunk.substr(0, 505));
    // Once the header and the first bytes are taken, the listener is inside the chunk's read.
    QTRY_COMPARE_WITH_TIMEOUT(bytes_waiting(h.sock->raw_socket), std::size_t(0), 10000);
    h.listener->stop();
    // The rest of the chunk and a further packet arrive together. The reader may take only the 500
    // bytes that it still lacks.
    h.send(chunk.substr(505) + packet_bytes(1, "not read"));
    QVERIFY(h.listener->wait(10000));
    QCoreApplication::processEvents();
    QCOMPARE(h.recorder->events, QList<QByteArray>{"chunk 1000"});
    // An ending asked for by stop() is not a lost connection, so no reason is reported.
    QVERIFY(h.recorder->lost.isEmpty());
    QCOMPARE(bytes_waiting(h.sock->raw_socket), packet_bytes(1, "not read").size());
}

void TestSocketListener::loss_reasons_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("reason");
    using namespace system_errors;
    // Goes through classify_error, so these rows check the way from a system code to the text and
    // not just the text for a kind. Kinds travel as int, which needs no metatype.
    const auto kind = [](int code) { return int(net::classify_error(code)); };
    QTest::newRow("end of stream")
        << int(net::ErrorKind::Closed) << "Connection lost: ConnectionError";
    QTest::newRow("timed out") << kind(TIMED_OUT) << "Peer stopped responding";
    QTest::newRow("read time-out") << int(net::ErrorKind::Timeout) << "Peer stopped responding";
    QTest::newRow("reset") << kind(CONNECTION_RESET) << "Connection lost: ConnectionResetError";
    QTest::newRow("aborted") << kind(CONNECTION_ABORTED)
                             << "Connection lost: ConnectionAbortedError";
    // A code without a wording of its own ends in the general OSError.
    QTest::newRow("network reset") << kind(NETWORK_RESET) << "Connection lost: OSError";
}

void TestSocketListener::loss_reasons()
{
    QFETCH(int, kind);
    QFETCH(QString, reason);
    QCOMPARE(SocketListener::loss_reason(static_cast<net::ErrorKind>(kind)), reason);
}

void TestSocketListener::stop_then_close_ends_a_waiting_reader()
{
    ConsoleCapture console;
    Harness h;
    h.listener->start();
    // Makes sure that the thread is running before stop() is called, so that the stop meets a
    // reader and not a thread that is yet to start.
    QTRY_VERIFY_WITH_TIMEOUT(console.contains(QStringLiteral("Listener started")), 10000);
    h.listener->stop();
    QVERIFY(!h.listener->wait(100)); // stop alone does not interrupt the read
    h.sock->close();
    QVERIFY(h.listener->wait(10000));
    // Closing breaks off the read, and this is reported as a loss even though stop() came first.
    QTRY_COMPARE_WITH_TIMEOUT(h.recorder->lost.size(), qsizetype(1), 10000);
    QCOMPARE(h.recorder->lost.first(), QStringLiteral("Connection lost: ConnectionError"));
}

void TestSocketListener::destroying_a_running_listener_ends_it()
{
    ConsoleCapture console;
    Harness h;
    h.listener->start();
    QTRY_VERIFY_WITH_TIMEOUT(console.contains(QStringLiteral("Listener started")), 10000);
    // Destroys the listener while its thread sits in a read. The next line checks the console
    // without waiting, so the thread must have finished before the destructor returns.
    h.listener.reset();
    QVERIFY(console.contains(QStringLiteral("Listener stopped")));
    h.recorder.reset();
}

void TestSocketListener::budget_holds_the_reader_back_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("payload");
    QTest::newRow("chunks") << 6 << 20000;
    QTest::newRow("chat messages") << 1 << 20000;
    QTest::newRow("nicknames") << 3 << 20000;
    // Empty packets cost their queued signal: a flood of them is held back too.
    QTest::newRow("empty FILE_END") << 7 << 0;
}

// The budget is half a payload, 10000 for the rows of 20000 bytes and 0 for the empty packet.
// Either way one packet at a time passes, and a packet leaves the budget only through
// release_packet().
void TestSocketListener::budget_holds_the_reader_back()
{
    QFETCH(int, type);
    QFETCH(int, payload);
    Harness h;
    // Smaller than one packet: a packet is still admitted when nothing is held.
    h.listener->set_chunk_budget(payload / 2);
    h.listener->start();
    const std::string one = packet_bytes(type, std::string(std::size_t(payload), 'b'));
    const std::size_t packet_size = one.size();
    for (int i = 0; i < 5; ++i)
        h.send(one);

    // The second packet has been read but waits for the budget; the rest stays in the socket.
    QTRY_COMPARE_WITH_TIMEOUT(bytes_waiting(h.sock->raw_socket), 3 * packet_size, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(h.recorder->events.size(), qsizetype(1), 10000);
    // Asked again now that the first signal has been delivered: delivery alone must not let the
    // reader go on.
    QCOMPARE(bytes_waiting(h.sock->raw_socket), 3 * packet_size);

    // The second packet goes out, the third is read and waits in its turn; with packets of 20005
    // bytes, 40010 stay in the socket.
    h.listener->release_packet();
    QTRY_COMPARE_WITH_TIMEOUT(bytes_waiting(h.sock->raw_socket), 2 * packet_size, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(h.recorder->events.size(), qsizetype(2), 10000);

    // stop opens the budget: the waiting packet goes out and the reader ends without reading on.
    h.listener->stop();
    QVERIFY(h.listener->wait(10000));
    QCoreApplication::processEvents();
    // Two were let through by the budget and the third by stop(); the last two were never read.
    QCOMPARE(h.recorder->events.size(), qsizetype(3));
    QCOMPARE(bytes_waiting(h.sock->raw_socket), 2 * packet_size);
    QVERIFY(h.recorder->lost.isEmpty());
}

void TestSocketListener::a_chunk_kept_by_a_handler_keeps_its_bytes()
{
    // The reader refills buffers that every holder has dropped; one still held must never
    // be written into, however many chunks follow.
    Harness h;
    // The recorder would keep a reference to each chunk, and then no buffer would ever be free for
    // refilling.
    h.recorder.reset();
    constexpr int CHUNKS = 60;
    // Neighbouring chunks get different letters and a letter returns only after 50 chunks, so a
    // buffer overwritten by one of the next chunks shows.
    const auto fill = [](int i) { return char('A' + i % 50); };
    QList<QByteArray> kept;
    int handled = 0;
    int wrong_on_arrival = 0;
    SocketListener *listener = h.listener.get();
    // The test object as context makes the handler run on the test's thread, so the counters and
    // the list are touched by one thread only. Signals keep their order, so `handled` is also the
    // index of the chunk that has arrived.
    connect(listener, &SocketListener::file_chunk_received, this, [&](const QByteArray &data) {
        if (data != QByteArray(int(packet::CHUNK_SIZE), fill(handled)))
            ++wrong_on_arrival;
        // Keeps chunks 0, 3, 6 up to 57, which is 20 of the 60; the other buffers are given up and
        // may be used again.
        if (handled % 3 == 0)
            kept << data;
        ++handled;
        listener->release_packet();
    });
    h.listener->start();
    // Sending needs its own thread: 60 chunks of 256 KiB are 15 MiB, more than the socket is sure
    // to hold, and a send blocked on the test's thread would stop the handler that releases the
    // packets.
    std::thread writer([&] {
        for (int i = 0; i < CHUNKS; ++i)
            h.send(packet_bytes(6, std::string(packet::CHUNK_SIZE, fill(i))));
    });
    QTRY_COMPARE_WITH_TIMEOUT(handled, CHUNKS, 30000);
    writer.join();
    QCOMPARE(wrong_on_arrival, 0);
    QCOMPARE(kept.size(), qsizetype(CHUNKS / 3));
    // kept[k] was chunk 3 * k, so the last one, k = 19, must still hold the letter of chunk 57:
    // 'A' + 7, an 'H'.
    for (int k = 0; k < kept.size(); ++k)
        QCOMPARE(kept[k], QByteArray(int(packet::CHUNK_SIZE), fill(3 * k)));
}

QUILLMOOR_CORE_TEST_MAIN(TestSocketListener)
#include "test_socket_listener.moc"
