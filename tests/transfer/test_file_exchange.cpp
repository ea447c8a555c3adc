#include <QtTest>

#include <memory>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "common/tunables.h"
#include "net/packet.h"
#include "packet_reader.h"
#include "support/test_env.h"
#include "transfer/file_exchange.h"
#include "transfer/file_writer.h"
#include "transfer/transfer_session.h"

Q_DECLARE_METATYPE(TransferSession::Start)
Q_DECLARE_METATYPE(TransferSession::End)

// The peer's file packets as the file exchange takes them, with no window: the session's
// socket is one end of a real loopback connection, and a PacketReader on the other end records
// what this side answers.
class TestFileExchange : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> downloads;
    SocketPair pair;
    std::unique_ptr<PacketReader> reader;
    std::unique_ptr<TransferSession> session;
    std::unique_ptr<FileExchange> exchange;
    int markers = 0;

    // What this side has sent so far, CHAT markers left out; a marker posted behind it tells
    // when all of it is in.
    QStringList answers()
    {
        pair.tested->post_data(std::string_view(), DataPacketType::CHAT);
        ++markers;
        if (!QTest::qWaitFor([&] { return reader->count(DataPacketType::CHAT) == markers; }, 20000))
            return {QStringLiteral("<marker lost>")};
        QStringList result;
        for (const DataPacketType type : reader->types()) {
            if (type == DataPacketType::FILE_ACK)
                result << QStringLiteral("FILE_ACK");
            else if (type != DataPacketType::CHAT)
                result << QString::number(static_cast<int>(type));
        }
        return result;
    }

private slots:
    void init()
    {
        qRegisterMetaType<TransferSession::Start>();
        qRegisterMetaType<TransferSession::End>();
        tunables::end_pause_ms = 10;
        downloads = std::make_unique<QTemporaryDir>();
        pair = make_socket_pair();
        reader = std::make_unique<PacketReader>(pair.other);
        session = std::make_unique<TransferSession>();
        session->set_socket(pair.tested);
        exchange = std::make_unique<FileExchange>(*session, downloads->path());
        markers = 0;
    }
    void cleanup()
    {
        exchange.reset();
        for (QThread *thread : session->stop(0)) {
            // The writer is handed over for its owner to let go of.
            if (qobject_cast<FileWriter *>(thread)) {
                thread->wait();
                delete thread;
            }
        }
        session.reset();
        pair.tested->close();
        reader->join();
        reader.reset();
        tunables::reset();
    }

    void an_offer_is_held_or_acknowledged_data()
    {
        QTest::addColumn<bool>("hold");
        QTest::newRow("held for an answer") << true;
        QTest::newRow("acknowledged") << false;
    }
    void an_offer_is_held_or_acknowledged()
    {
        QFETCH(bool, hold);
        // The folder as it is when the file comes, not as it was at the start.
        const QString folder = downloads->filePath(QStringLiteral("chosen"));
        QVERIFY(QDir().mkpath(folder));
        exchange->set_download_folder(folder);
        int asked = 0;
        exchange->set_hold_rule([&] {
            ++asked;
            return hold;
        });
        QSignalSpy announced(exchange.get(), &FileExchange::file_announced);

        exchange->handle_file_start(QStringLiteral("a.txt"), 3);

        QCOMPARE(asked, 1);
        QCOMPARE(announced.count(), 1);
        const auto start = announced.at(0).at(0).value<TransferSession::Start>();
        QCOMPARE(announced.at(0).at(1).value<quint64>(), quint64(3));
        QCOMPARE(start.name, QStringLiteral("a.txt"));
        QCOMPARE(start.asked, hold);
        QCOMPARE(start.ok, !hold);
        QCOMPARE(QFileInfo::exists(QDir(folder).filePath(QStringLiteral("a.txt"))), !hold);
        QCOMPARE(answers(), hold ? QStringList{} : QStringList{QStringLiteral("FILE_ACK")});
    }

    // The row of a file ends once the writer has closed it, not at its FILE_END.
    void a_received_file_is_reported_once_written()
    {
        QSignalSpy received(exchange.get(), &FileExchange::file_received);
        QSignalSpy failed(exchange.get(), &FileExchange::transfer_failed);
        exchange->handle_file_start(QStringLiteral("a.txt"), 3);
        exchange->handle_file_chunk("abc");
        exchange->handle_file_end();
        QVERIFY(received.wait(20000));
        QCOMPARE(received.count(), 1);
        const auto ended = received.at(0).at(0).value<TransferSession::End>();
        QCOMPARE(ended.name, QStringLiteral("a.txt"));
        QCOMPARE(failed.count(), 0);
        QFile file(downloads->filePath(QStringLiteral("a.txt")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("abc"));
    }

    void a_cancel_from_the_sender_ends_the_file()
    {
        QSignalSpy announced(exchange.get(), &FileExchange::file_announced);
        QSignalSpy cancelled(exchange.get(), &FileExchange::cancelled_by_peer);
        exchange->handle_file_start(QStringLiteral("a.txt"), 10);
        const int id = announced.at(0).at(0).value<TransferSession::Start>().transfer_id;
        exchange->handle_file_cancel();
        QCOMPARE(cancelled.count(), 1);
        QVERIFY(cancelled.at(0).at(0).value<std::optional<int>>() == id);
        QCOMPARE(cancelled.at(0).at(1).toString(), QStringLiteral("Cancelled by sender"));
    }

    // The file coming in when the sender announces its queue is the queue's first; the end of
    // the connection ends the queue, and a queue word after shutdown changes nothing.
    void a_queue_from_the_peer_counts_the_files_it_offers()
    {
        QSignalSpy announced(exchange.get(), &FileExchange::file_announced);
        QSignalSpy notices(&exchange->receive_queue_log(), &ReceiveQueueLog::notice);
        exchange->handle_file_start(QStringLiteral("a.txt"), 10);
        const int id = announced.at(0).at(0).value<TransferSession::Start>().transfer_id;
        QVERIFY(!exchange->in_queue(id));

        extension::QueueState queue;
        queue.id = 1;
        queue.files = 2;
        queue.bytes = 20;
        exchange->handle_xqueue(queue);
        QCOMPARE(notices.count(), 1);
        QCOMPARE(notices.at(0).at(1).toString(), ReceiveQueueLog::start_text(2, 20));
        QVERIFY(exchange->in_queue(id));

        exchange->connection_ended();
        QCOMPARE(notices.count(), 2);
        QCOMPARE(notices.at(1).at(1).toString(), ReceiveQueueLog::cut_short_text(0, 0, 0, 2));

        exchange->shut_down();
        queue.id = 2;
        exchange->handle_xqueue(queue);
        QCOMPARE(notices.count(), 2);
    }

    void nothing_changes_once_shut_down()
    {
        QSignalSpy announced(exchange.get(), &FileExchange::file_announced);
        exchange->shut_down();
        exchange->handle_file_start(QStringLiteral("a.txt"), 3);
        QCOMPARE(announced.count(), 0);
        QVERIFY(!QFileInfo::exists(downloads->filePath(QStringLiteral("a.txt"))));
        QVERIFY(!session->receive_slot().receiving());
        QCOMPARE(answers(), QStringList{});
    }
};

QUILLMOOR_TEST_MAIN(TestFileExchange)
#include "test_file_exchange.moc"
