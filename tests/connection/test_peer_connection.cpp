#include <memory>
#include <string>
#include <thread>

#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include "connection/peer_connection.h"
#include "net/packet.h"
#include "net/socket_listener.h"
#include "net_test_util.h"

namespace {

// Records every signal of a connection in arrival order.
class Recorder : public QObject {
    Q_OBJECT
public:
    explicit Recorder(PeerConnection &c)
    {
        connect(&c, &PeerConnection::new_message, this,
                [this](const QByteArray &data) { events << "message " + data; });
        connect(&c, &PeerConnection::peer_nickname_received, this,
                [this](const QByteArray &data) { events << "nickname " + data; });
        connect(&c, &PeerConnection::file_start_received, this,
                [this](const QString &name, quint64 size) {
                    events << "start " + name.toUtf8() + " " + QByteArray::number(size);
                });
        connect(&c, &PeerConnection::file_chunk_received, this,
                [this](const QByteArray &data) { events << "chunk " + data.left(8); });
        connect(&c, &PeerConnection::file_end_received, this,
                [this] { events << QByteArray("end"); });
        connect(&c, &PeerConnection::file_cancel_received, this,
                [this] { events << QByteArray("cancel"); });
        connect(&c, &PeerConnection::file_ack_received, this,
                [this] { events << QByteArray("ack"); });
        connect(&c, &PeerConnection::connection_lost, this,
                [this](const QString &) { events << QByteArray("lost"); });
    }
    QList<QByteArray> events;
};

std::string packet_of(DataPacketType type, const std::string &payload = std::string())
{
    return packet::encode_packet(type, payload);
}

std::string start_of(const std::string &name, std::uint64_t size)
{
    return packet_of(DataPacketType::FILE_START, packet::encode_file_start(size, name));
}

} // namespace

// One connection without a window: the wrapped end of a loopback connection; the test
// writes the peer's packets to the other end.
class TestPeerConnection : public QObject {
    Q_OBJECT

    net::Socket peer;
    QPointer<PeerConnection> connection;
    std::unique_ptr<Recorder> recorder;

    void send(const std::string &bytes) { peer.send_all(bytes.data(), bytes.size()); }

private slots:
    void init()
    {
        LoopbackPair pair = make_loopback_pair();
        peer = std::move(pair.client);
        connection = new PeerConnection(std::make_shared<DirectSocket>(std::move(pair.server)));
        recorder = std::make_unique<Recorder>(*connection);
    }
    void cleanup()
    {
        recorder.reset();
        delete connection.data();
        peer = net::Socket();
    }

    void packets_are_re_emitted_in_order()
    {
        connection->start();
        send(packet_of(DataPacketType::NICKNAME, "Ann") + packet_of(DataPacketType::CHAT, "hi") +
             start_of("f.txt", 3) + packet_of(DataPacketType::FILE_CHUNK, "abc") +
             packet_of(DataPacketType::FILE_END) + packet_of(DataPacketType::FILE_CANCEL) +
             packet_of(DataPacketType::FILE_ACK));
        peer.close();
        const QList<QByteArray> expected{"nickname Ann", "message hi", "start f.txt 3", "chunk abc",
                                         "end",          "cancel",     "ack",           "lost"};
        QTRY_COMPARE_WITH_TIMEOUT(recorder->events.size(), expected.size(), 10000);
        QCOMPARE(recorder->events, expected);
    }

    void every_packet_gives_its_budget_back_data()
    {
        QTest::addColumn<bool>("retired");
        QTest::newRow("current") << false;
        QTest::newRow("retired") << true;
    }
    void every_packet_gives_its_budget_back()
    {
        // Far more chunks than a budget of one: without the releases the reader would stop
        // and the closing chat line would never come. A retired connection drops the file
        // packets but still gives their budget back.
        QFETCH(bool, retired);
        connection->listener()->set_chunk_budget(packet::CHUNK_SIZE);
        if (retired)
            connection->retire();
        connection->start();
        // Sent from another thread, as the socket buffers cannot hold them all; a reader held
        // back for good ends the sends by their time-out.
        peer.set_timeout_ms(20000);
        std::thread pump([this] {
            try {
                const std::string chunk(packet::CHUNK_SIZE, 'c');
                for (int i = 0; i < 40; ++i)
                    send(packet_of(DataPacketType::FILE_CHUNK, chunk));
                send(packet_of(DataPacketType::CHAT, "done"));
            } catch (const net::NetError &) {
            }
        });
        const std::unique_ptr<std::thread, void (*)(std::thread *)> joined(
            &pump, [](std::thread *t) { t->join(); });
        QTRY_VERIFY_WITH_TIMEOUT(recorder->events.contains("message done"), 30000);
        QCOMPARE(recorder->events.count("chunk cccccccc"), retired ? 0 : 40);
    }

    void retired_connection_shows_only_chat()
    {
        connection->start();
        connection->retire();
        send(packet_of(DataPacketType::CHAT, "late") + start_of("x", 1) +
             packet_of(DataPacketType::FILE_CHUNK, "x") + packet_of(DataPacketType::FILE_END) +
             packet_of(DataPacketType::FILE_CANCEL) + packet_of(DataPacketType::FILE_ACK) +
             packet_of(DataPacketType::NICKNAME, "Bob"));
        peer.close();
        QTRY_COMPARE_WITH_TIMEOUT(recorder->events,
                                  (QList<QByteArray>{"message late", "nickname Bob"}), 10000);
        // The loss report, which came last, is not re-emitted either.
        QTRY_VERIFY_WITH_TIMEOUT(!connection->listener()->isRunning(), 10000);
        QCoreApplication::processEvents();
        QCOMPARE(recorder->events.size(), 2);
    }

    void stop_reading_wakes_the_reader_while_sending_stays_open()
    {
        connection->start();
        connection->retire();
        connection->stop_reading(10000);
        QVERIFY(connection->listener()->isFinished());
        connection->socket()->send_data(std::string_view("x"), DataPacketType::CHAT);
        const std::string expected = packet_of(DataPacketType::CHAT, "x");
        QCOMPARE(read_exact(peer, expected.size()), expected);
        connection->close_socket(1000);
        QVERIFY(connection->socket()->is_closed());
    }

    void deleting_ends_what_is_still_queued()
    {
        connection->start();
        send(packet_of(DataPacketType::CHAT, "queued"));
        peer.close();
        // Waits without an event loop, so that the packet and the loss stay queued.
        QVERIFY(connection->listener()->wait(10000));
        delete connection.data();
        QCoreApplication::processEvents();
        QVERIFY(recorder->events.isEmpty());
    }
};

QUILLMOOR_CORE_TEST_MAIN(TestPeerConnection)
#include "test_peer_connection.moc"
