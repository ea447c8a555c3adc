#include <QtTest>

#include <memory>
#include <vector>

#include <QFile>
#include <QTemporaryDir>

#include "common/tunables.h"
#include "net/packet.h"
#include "net_test_util.h"
#include "packet_reader.h"
#include "reader_gate.h"
#include "support/test_env.h"
#include "transfer/file_transfer_manager.h"
#include "transfer/send_registry.h"
#include "worker_ending.h"

namespace {

// A sparse file of `size` bytes.
QString make_file(const QTemporaryDir &dir, const QString &name, qint64 size)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !file.resize(size))
        return QString();
    return path;
}

} // namespace

// The registry with real send workers on one loopback connection, read by a PacketReader.
class TestSendRegistry : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    SocketPair pair;
    ReaderGate gate;
    std::unique_ptr<PacketReader> reader;
    std::vector<std::unique_ptr<FileTransferManager>> workers;
    SendRegistry registry;

    FileTransferManager *start_worker(int id, qint64 size)
    {
        const QString path = make_file(*dir, QStringLiteral("f%1.bin").arg(id), size);
        workers.push_back(std::make_unique<FileTransferManager>(pair.tested, path));
        FileTransferManager *worker = workers.back().get();
        registry.add(id, worker);
        const int starts = reader->count(DataPacketType::FILE_START);
        worker->start();
        // Announced, and now waiting for its acknowledgement.
        if (!QTest::qWaitFor(
                [&] { return reader->count(DataPacketType::FILE_START) == starts + 1; }, 10000))
            qWarning("no FILE_START");
        return worker;
    }

private slots:
    void init()
    {
        tunables::end_pause_ms = 10;
        dir = std::make_unique<QTemporaryDir>();
        pair = make_socket_pair();
        gate.release();
        reader = std::make_unique<PacketReader>(
            pair.other, [this](const ReadPacket &, int) { gate.pass(); }, false);
        registry = SendRegistry();
    }
    void cleanup()
    {
        gate.release();
        registry.abort_all();
        for (const auto &worker : workers)
            worker->wait();
        workers.clear();
        pair.tested->close();
        reader->join();
        reader.reset();
        tunables::reset();
    }

    void ack_goes_to_the_newest_worker_waiting()
    {
        FileTransferManager *first = start_worker(0, 10);
        FileTransferManager *second = start_worker(1, 10);
        QVERIFY(registry.any_running());
        registry.route_ack();
        QVERIFY(second->is_ack_received());
        QVERIFY(!first->is_ack_received());
        QVERIFY(second->wait(20000));
        registry.route_ack(); // the newest one still waiting, though the other has ended
        QVERIFY(first->is_ack_received());
        QVERIFY(first->wait(20000));
        QTRY_COMPARE_WITH_TIMEOUT(reader->count(DataPacketType::FILE_END), 2, 20000);
        QVERIFY(!registry.any_running());
        QCOMPARE(registry.latest(), second);
    }

    void receivers_cancel_stops_the_newest_streaming_worker()
    {
        QVERIFY(!registry.cancel_by_receiver()); // nothing registered
        FileTransferManager *waiting = start_worker(0, 10);

        FileTransferManager *streaming = start_worker(1, qint64(64) << 20);
        QSignalSpy errors(streaming, &FileTransferManager::transfer_error);
        gate.close();
        registry.route_ack();
        QTRY_VERIFY_WITH_TIMEOUT(reader->count(DataPacketType::FILE_CHUNK) > 0, 10000);
        QVERIFY(registry.cancel_by_receiver());
        gate.release();
        QCOMPARE(worker_ending(streaming, errors), QStringLiteral("Cancelled by receiver"));
        QTRY_COMPARE_WITH_TIMEOUT(reader->types().back(), DataPacketType::FILE_CANCEL, 20000);
        QVERIFY(waiting->isRunning()); // still waiting for its own acknowledgement
    }

    void receivers_cancel_before_the_ack_is_a_refusal()
    {
        // A receiver that cannot take the file answers its FILE_START with FILE_CANCEL: the
        // wait ends at once (not after the 90 s), and nothing more of the file goes out.
        FileTransferManager *refused = start_worker(0, 10);
        QSignalSpy errors(refused, &FileTransferManager::transfer_error);
        QElapsedTimer timer;
        timer.start();
        QVERIFY(registry.cancel_by_receiver());
        QCOMPARE(worker_ending(refused, errors), QStringLiteral("Cancelled by receiver"));
        QVERIFY2(timer.elapsed() < 30000, qPrintable(QString::number(timer.elapsed())));
        pair.tested->close();
        reader->join();
        QCOMPARE(reader->types(), std::vector<DataPacketType>{DataPacketType::FILE_START});
        QVERIFY(!registry.cancel_by_receiver()); // no worker runs any more
    }

    void take_out_and_abort_at_shutdown()
    {
        // Without the abort each would wait 90 s for its acknowledgement.
        FileTransferManager *kept = start_worker(0, 10);
        FileTransferManager *left_behind = start_worker(1, 10);
        FileTransferManager *ended = start_worker(2, 10);
        QSignalSpy kept_errors(kept, &FileTransferManager::transfer_error);
        QSignalSpy left_errors(left_behind, &FileTransferManager::transfer_error);

        ended->acknowledge_received();
        QCOMPARE(registry.take(2, 20000), ended);
        QVERIFY(ended->isFinished());
        QCOMPARE(registry.take(2, 0), nullptr);
        QCOMPARE(registry.find(2), nullptr);
        QCOMPARE(registry.find(1), left_behind);
        QCOMPARE(registry.workers().size(), std::size_t(2));
        QCOMPARE(registry.workers()[0].worker, kept);

        // Let go of while it still waits, as by a teardown: still reached at shutdown.
        QCOMPARE(registry.take(1, 0), left_behind);
        QVERIFY(left_behind->isRunning());
        registry.abort_all();
        QCOMPARE(worker_ending(kept, kept_errors), QStringLiteral("Transfer cancelled"));
        QCOMPARE(worker_ending(left_behind, left_errors), QStringLiteral("Transfer cancelled"));
        // Nothing more goes out at shutdown: the reader sees all that was sent once the
        // connection is closed.
        pair.tested->close();
        reader->join();
        QCOMPARE(reader->count(DataPacketType::FILE_CANCEL), 0);
        QCOMPARE(reader->count(DataPacketType::FILE_END), 1);
        QCOMPARE(registry.take_all(), std::vector<QThread *>{kept});
        QVERIFY(registry.idle());
    }
};

QUILLMOOR_CORE_TEST_MAIN(TestSendRegistry)
#include "test_send_registry.moc"
