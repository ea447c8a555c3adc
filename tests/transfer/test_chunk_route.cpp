#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "connection/peer_connection.h"
#include "net/packet.h"
#include "net/socket_listener.h"
#include "net_test_util.h"
#include "transfer/receive_slot.h"

namespace {

std::string packet_of(DataPacketType type, const std::string &payload = std::string())
{
    return packet::encode_packet(type, payload);
}

// The bytes of chunk `index` of file `file`: every chunk differs, so that a chunk out of its
// place or in the wrong file shows.
std::string chunk_bytes(char file, int index)
{
    std::string bytes(packet::CHUNK_SIZE, file);
    const std::string mark = std::string(1, file) + std::to_string(index) + ";";
    for (std::size_t at = 0; at + mark.size() <= bytes.size(); at += 4096)
        bytes.replace(at, mark.size(), mark);
    return bytes;
}

QByteArray read_file(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// A connection and the receive slot as the window wires them (its listener routes a file's
// chunks to the slot's writer), driven by a peer that writes a whole stream at once: the
// listener reads ahead of the handlers, so that chunks take both ways to the writer.
class TestChunkRoute : public QObject {
    Q_OBJECT
private slots:
    void files_keep_the_stream_order_data();
    void files_keep_the_stream_order();
    void a_dropped_file_takes_no_more_chunks();
};

void TestChunkRoute::files_keep_the_stream_order_data()
{
    // The stream: "a" starts file a, a digit N that many chunks of the current file, "c" a
    // chat line, "e" the file's end. "A" starts a file that the window does not open (it asks
    // its user first), as "a" with a capital.
    QTest::addColumn<QString>("stream");
    QTest::addColumn<QString>("complete");  // files that end whole
    QTest::addColumn<QString>("prefixes");  // files that keep what arrived of them
    QTest::addColumn<QString>("untouched"); // files that never get a byte
    QTest::newRow("one file") << "a9999e"
                              << "a"
                              << ""
                              << "";
    QTest::newRow("chat between chunks") << "a3c3c3c3c3c3c3e"
                                         << "a"
                                         << ""
                                         << "";
    QTest::newRow("newer announcement takes over") << "a99b99e"
                                                   << "b"
                                                   << "a"
                                                   << "";
    QTest::newRow("announcement left for the user") << "a99B99c9d9e"
                                                    << "d"
                                                    << "a"
                                                    << "b";
}

void TestChunkRoute::files_keep_the_stream_order()
{
    QFETCH(QString, stream);
    QFETCH(QString, complete);
    QFETCH(QString, prefixes);
    QFETCH(QString, untouched);

    QTemporaryDir folder;
    ReceiveSlot slot;
    LoopbackPair pair = make_loopback_pair();
    net::Socket peer = std::move(pair.client);
    PeerConnection connection(std::make_shared<DirectSocket>(std::move(pair.server)));
    slot.set_chunk_route(connection.listener()->chunk_route());

    std::map<char, std::string> sent; // each file's bytes as the peer sent them
    std::string bytes;
    char current = 0;
    int chats = 0;
    for (const QChar step : stream) {
        const char c = step.toLatin1();
        if (c >= '1' && c <= '9') {
            for (int i = 0; i < c - '0'; ++i) {
                const std::string chunk = chunk_bytes(current, int(sent[current].size() >> 18));
                sent[current] += chunk;
                bytes += packet_of(DataPacketType::FILE_CHUNK, chunk);
            }
        } else if (c == 'c') {
            bytes += packet_of(DataPacketType::CHAT, "line " + std::to_string(chats++));
        } else if (c == 'e') {
            bytes += packet_of(DataPacketType::FILE_END);
        } else {
            current = char(QChar(step).toLower().toLatin1());
            sent[current];
            bytes += packet_of(DataPacketType::FILE_START,
                               packet::encode_file_start(1ull << 30, std::string(1, current)));
        }
    }

    int next_id = 1;
    std::map<char, int> ids;
    std::map<int, QString> paths;
    QStringList lines;
    std::uint64_t via_window = 0;
    connect(&connection, &PeerConnection::file_start_received, this,
            [&](const QString &name, quint64 size) {
                const char file = name.toLatin1().at(0);
                const int id = next_id++;
                ids[file] = id;
                if (stream.contains(QChar(file).toUpper())) {
                    slot.interrupt(true);
                    return;
                }
                const ReceiveSlot::Begin begun = slot.begin(id, name, size, folder.path());
                QVERIFY2(begun.opened, qPrintable(begun.error));
                paths[id] = begun.path;
            });
    connect(&connection, &PeerConnection::file_chunk_received, this, [&](const QByteArray &data) {
        if (slot.write(data).kind == ReceiveSlot::Write::Written)
            via_window += std::uint64_t(data.size());
    });
    connect(&connection, &PeerConnection::file_end_received, this, [&] { slot.end(); });
    connect(&connection, &PeerConnection::new_message, this,
            [&](const QByteArray &data) { lines << QString::fromUtf8(data); });
    QSignalSpy finished(slot.writer(), &FileWriter::finished);

    // Counted on the listener's thread as it hands chunks to the window.
    std::atomic<int> handed{0};
    connect(
        connection.listener(), &SocketListener::file_chunk_received, this,
        [&handed](const QByteArray &) { ++handed; }, Qt::DirectConnection);

    connection.start();
    peer.set_timeout_ms(30000);
    std::thread pump([&] { peer.send_all(bytes.data(), bytes.size()); });
    const std::unique_ptr<std::thread, void (*)(std::thread *)> joined(
        &pump, [](std::thread *t) { t->join(); });
    // The window's thread handles nothing before the listener has handed it the first file's
    // first chunks: the route opens behind them, and the chunks after them must wait for them.
    QElapsedTimer waited;
    waited.start();
    while (handed < 3 && waited.elapsed() < 30000)
        std::this_thread::yield();
    QVERIFY(handed >= 3);

    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), qsizetype(1), 30000);
    QCOMPARE(finished.at(0).at(1).toString(), QString());
    QCOMPARE(lines.size(), chats);
    for (int i = 0; i < chats; ++i)
        QCOMPARE(lines.at(i), QStringLiteral("line %1").arg(i));

    for (const QChar file : complete)
        QCOMPARE(read_file(paths[ids[file.toLatin1()]]),
                 QByteArray::fromStdString(sent[file.toLatin1()]));
    // The writer closed each dropped file before it finished the last one.
    for (const QChar file : prefixes) {
        const QByteArray kept = read_file(paths[ids[file.toLatin1()]]);
        QVERIFY(QByteArray::fromStdString(sent[file.toLatin1()]).startsWith(kept));
    }
    for (const QChar file : untouched)
        QVERIFY(!paths.count(ids[file.toLatin1()]));
    // Once the file was open, its chunks went past the window's thread: only those read
    // before, within the window's budget, took the other way.
    if (stream == QLatin1String("a9999e"))
        QVERIFY2(via_window <=
                     std::uint64_t(SocketListener::DEFAULT_CHUNK_BUDGET) + packet::CHUNK_SIZE,
                 qPrintable(QString::number(via_window)));
    peer.close();
}

void TestChunkRoute::a_dropped_file_takes_no_more_chunks()
{
    // Dropped by this side while its chunks stream (a user's cancel): what the file keeps is
    // a prefix of the stream, the count says so, and the next file on the same connection
    // arrives whole.
    QTemporaryDir folder;
    ReceiveSlot slot;
    LoopbackPair pair = make_loopback_pair();
    net::Socket peer = std::move(pair.client);
    PeerConnection connection(std::make_shared<DirectSocket>(std::move(pair.server)));
    slot.set_chunk_route(connection.listener()->chunk_route());
    int next_id = 1;
    std::map<int, QString> paths;
    connect(&connection, &PeerConnection::file_start_received, this,
            [&](const QString &name, quint64 size) {
                const int id = next_id++;
                paths[id] = slot.begin(id, name, size, folder.path()).path;
            });
    connect(&connection, &PeerConnection::file_chunk_received, this,
            [&](const QByteArray &data) { slot.write(data); });
    connect(&connection, &PeerConnection::file_end_received, this, [&] { slot.end(); });
    QSignalSpy finished(slot.writer(), &FileWriter::finished);
    connection.start();

    std::string first;
    peer.set_timeout_ms(30000);
    std::atomic<bool> dropped{false};
    std::atomic<bool> sent_all{false};
    const auto send = [&peer](const std::string &bytes) {
        peer.send_all(bytes.data(), bytes.size());
    };
    std::thread pump([&] {
        try {
            send(packet_of(DataPacketType::FILE_START,
                           packet::encode_file_start(1ull << 40, "first")));
            for (int i = 0; !dropped && i < 4000; ++i) {
                const std::string chunk = chunk_bytes('f', i);
                first += chunk;
                send(packet_of(DataPacketType::FILE_CHUNK, chunk));
            }
            // What the peer still sends of it after the drop is not written.
            for (int i = 0; i < 8; ++i)
                send(packet_of(DataPacketType::FILE_CHUNK, chunk_bytes('x', i)));
            send(packet_of(DataPacketType::FILE_CANCEL));
            send(packet_of(DataPacketType::FILE_START,
                           packet::encode_file_start(3 * packet::CHUNK_SIZE, "second")));
            for (int i = 0; i < 3; ++i)
                send(packet_of(DataPacketType::FILE_CHUNK, chunk_bytes('s', i)));
            send(packet_of(DataPacketType::FILE_END));
        } catch (const net::NetError &) {
        }
        sent_all = true;
    });
    const auto join = [&pump] {
        if (pump.joinable())
            pump.join();
    };
    const std::unique_ptr<decltype(join), void (*)(decltype(join) *)> joined(
        &join, [](decltype(join) *j) { (*j)(); });

    QTRY_VERIFY_WITH_TIMEOUT(slot.bytes_received() > 8 * packet::CHUNK_SIZE, 30000);
    const std::optional<ReceiveSlot::Interrupted> ended = slot.interrupt(false);
    dropped = true;
    QVERIFY(ended);
    // Whatever the window's thread is handed of it now is not written either.
    QTRY_VERIFY_WITH_TIMEOUT(sent_all, 30000);
    join();
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), qsizetype(1), 30000);
    QCOMPARE(finished.at(0).at(0).toInt(), 2);
    QCOMPARE(
        read_file(paths[2]),
        QByteArray::fromStdString(chunk_bytes('s', 0) + chunk_bytes('s', 1) + chunk_bytes('s', 2)));
    const QByteArray kept = read_file(paths[1]);
    QCOMPARE(std::uint64_t(kept.size()), ended->bytes_received);
    QVERIFY(!kept.contains('x'));
    QVERIFY(QByteArray::fromStdString(first).startsWith(kept));
    peer.close();
}

QUILLMOOR_CORE_TEST_MAIN(TestChunkRoute)
#include "test_chunk_route.moc"
