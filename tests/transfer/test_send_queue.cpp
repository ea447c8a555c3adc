#include <QtTest>

#include <atomic>
#include <memory>
#include <vector>

#include <QFile>
#include <QTemporaryDir>

#include "common/retired_threads.h"
#include "common/tunables.h"
#include "net/packet.h"
#include "net_test_util.h"
#include "packet_reader.h"
#include "reader_gate.h"
#include "support/test_env.h"
#include "transfer/send_queue.h"
#include "transfer/transfer_session.h"

namespace {

constexpr qint64 CHUNK = 262144;
constexpr int LONG_WAIT = 30000;

// A file of `size` bytes: counting bytes when small, sparse zeros otherwise.
QString make_file(const QTemporaryDir &dir, const QString &name, qint64 size)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    if (size > 4 * CHUNK) {
        file.resize(size);
        return path;
    }
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i * 7 + name.size());
    file.write(bytes);
    return path;
}

QByteArray file_bytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// The queue with real send workers on one loopback connection. The far end is a PacketReader
// that acknowledges every FILE_START, as a receiving peer does; the acknowledgement is handed
// to the session on this thread, as the window's packet handler would.
class TestSendQueue : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    SocketPair pair;
    ReaderGate gate;
    // Set: the reader stops at the first chunk, so that the sender stays inside its stream.
    std::atomic<bool> hold_at_chunk{false};
    std::unique_ptr<PacketReader> reader;
    std::unique_ptr<TransferSession> session;
    std::unique_ptr<RetiredThreads> retired;
    std::unique_ptr<SendQueue> queue;
    std::unique_ptr<QSignalSpy> started, completed, failed, cancelled, possible;
    std::unique_ptr<QSignalSpy> queue_started, queue_ended, summary;

    int first_id() const { return session->next_transfer_id(); }

    // Each signal's transfer ids, in order.
    static std::vector<int> ids(const QSignalSpy &spy)
    {
        std::vector<int> out;
        for (const QList<QVariant> &args : spy)
            out.push_back(args.at(0).toInt());
        return out;
    }

    // FILE_STARTs never overlap: each announced file ends before the next is announced.
    bool one_file_at_a_time() const
    {
        bool announced = false;
        for (const DataPacketType type : reader->types()) {
            if (type == DataPacketType::FILE_START) {
                if (announced)
                    return false;
                announced = true;
            } else if (type == DataPacketType::FILE_END || type == DataPacketType::FILE_CANCEL) {
                announced = false;
            }
        }
        return true;
    }

private slots:
    void init()
    {
        tunables::end_pause_ms = 10;
        hold_at_chunk = false;
        dir = std::make_unique<QTemporaryDir>();
        pair = make_socket_pair();
        gate.release();
        session = std::make_unique<TransferSession>();
        session->set_socket(pair.tested);
        retired = std::make_unique<RetiredThreads>();
        queue = std::make_unique<SendQueue>(*session, *retired);
        reader = std::make_unique<PacketReader>(pair.other, [this](const ReadPacket &packet, int) {
            if (packet.type == DataPacketType::FILE_START)
                QMetaObject::invokeMethod(
                    this, [this] { session->file_ack(); }, Qt::QueuedConnection);
            if (packet.type == DataPacketType::FILE_CHUNK && hold_at_chunk.exchange(false))
                gate.close();
            gate.pass();
        });
        started = std::make_unique<QSignalSpy>(queue.get(), &SendQueue::send_started);
        completed = std::make_unique<QSignalSpy>(queue.get(), &SendQueue::send_completed);
        failed = std::make_unique<QSignalSpy>(queue.get(), &SendQueue::send_failed);
        cancelled = std::make_unique<QSignalSpy>(queue.get(), &SendQueue::send_cancelled);
        possible = std::make_unique<QSignalSpy>(queue.get(), &SendQueue::send_possible_changed);
        queue_started = std::make_unique<QSignalSpy>(queue.get(), &SendQueue::queue_started);
        queue_ended = std::make_unique<QSignalSpy>(queue.get(), &SendQueue::queue_ended);
        summary = std::make_unique<QSignalSpy>(queue.get(), &SendQueue::summary_changed);
    }

    // The run's end was announced once, with these counts, and its line cleared.
    void expect_queue_ended(int sent, int failed_count, int cancelled_count)
    {
        QTRY_COMPARE_WITH_TIMEOUT(queue_ended->size(), 1, LONG_WAIT);
        QCOMPARE(queue_ended->at(0).at(0).toInt(), sent);
        QCOMPARE(queue_ended->at(0).at(1).toInt(), failed_count);
        QCOMPARE(queue_ended->at(0).at(2).toInt(), cancelled_count);
        QVERIFY(summary->last().at(0).toString().isEmpty());
        QVERIFY(!queue->queue_running());
    }
    void cleanup()
    {
        gate.release();
        queue->shut_down();
        for (QThread *worker : session->stop(20000))
            retired->release(worker);
        pair.tested->close();
        reader->join();
        reader.reset();
        queue.reset();
        retired.reset(); // waits for every worker let go of
        session.reset();
        tunables::reset();
    }

    void sends_every_chosen_file_in_turn()
    {
        const QStringList paths{make_file(*dir, QStringLiteral("a.bin"), 10),
                                make_file(*dir, QStringLiteral("b.bin"), 2 * CHUNK + 1),
                                make_file(*dir, QStringLiteral("c.bin"), 0)};
        queue->choose(paths);
        QVERIFY(queue->can_send());
        QCOMPARE(possible->last().at(0).toBool(), true);

        QSignalSpy queued(queue.get(), &SendQueue::queued);
        const int first = first_id();
        QVERIFY(queue->queue_chosen().isEmpty());
        // Each file has its row at once; the choice is used up.
        QCOMPARE(queued.size(), 3);
        QCOMPARE(queued.at(1).at(0).toInt(), first + 1);
        QCOMPARE(queued.at(1).at(1).toString(), QStringLiteral("b.bin"));
        QCOMPARE(queued.at(1).at(2).value<std::uint64_t>(), std::uint64_t(2 * CHUNK + 1));
        QVERIFY(queue->chosen().isEmpty());
        QVERIFY(!queue->can_send());
        QCOMPARE(possible->last().at(0).toBool(), false);
        QCOMPARE(ids(*started), std::vector<int>{first});
        // Announced once as a queue, with its line at once.
        QCOMPARE(queue_started->size(), 1);
        QCOMPARE(queue_started->at(0).at(0).toInt(), 3);
        QCOMPARE(queue_started->at(0).at(1).value<std::uint64_t>(), std::uint64_t(2 * CHUNK + 11));
        QCOMPARE(summary->at(0).at(0).toString(), QStringLiteral("0 of 3 files, 0.0 of 512.0 KB"));
        QVERIFY(queue->queue_running());

        QTRY_COMPARE_WITH_TIMEOUT(completed->size(), 3, LONG_WAIT);
        QCOMPARE(ids(*started), (std::vector<int>{first, first + 1, first + 2}));
        QCOMPARE(ids(*completed), (std::vector<int>{first, first + 1, first + 2}));
        QVERIFY(failed->isEmpty());
        QVERIFY(queue->is_idle());
        QTRY_COMPARE_WITH_TIMEOUT(reader->count(DataPacketType::FILE_END), 3, LONG_WAIT);
        QVERIFY(one_file_at_a_time());
        QCOMPARE(reader->content(), file_bytes(paths[0]) + file_bytes(paths[1]));
        expect_queue_ended(3, 0, 0);
        QCOMPARE(queue->summary().bytes_sent(), std::uint64_t(2 * CHUNK + 11));

        // A new choice is offered again; a single file makes no queue.
        queue->choose({paths[0]});
        QCOMPARE(possible->last().at(0).toBool(), true);
        queue->queue_chosen();
        QTRY_COMPARE_WITH_TIMEOUT(completed->size(), 4, LONG_WAIT);
        QVERIFY(queue->is_idle());
        QCOMPARE(queue_started->size(), 1);
        QCOMPARE(queue_ended->size(), 1);
    }

    // "Send File" while a queue runs adds the new files to it: one run, one start, one end.
    void files_join_a_running_queue()
    {
        const QString big = make_file(*dir, QStringLiteral("big.bin"), qint64(64) << 20);
        const QString small = make_file(*dir, QStringLiteral("small.bin"), 100);
        queue->choose({big});
        hold_at_chunk = true;
        queue->queue_chosen();
        QTRY_VERIFY_WITH_TIMEOUT(reader->count(DataPacketType::FILE_CHUNK) > 0, LONG_WAIT);
        QVERIFY(queue_started->isEmpty()); // one file so far
        // Files of a folder keep where they lie in it.
        queue->choose(std::vector<SendQueue::Choice>{{small, "photos", "2024/small.bin"},
                                                     {small, QString(), QString()}});
        QVERIFY(queue->can_send());
        queue->queue_chosen();
        QCOMPARE(queue->waiting().size(), std::size_t(2));
        QCOMPARE(queue->waiting().front().folder, QStringLiteral("photos"));
        QCOMPARE(queue->waiting().front().relative_path, QStringLiteral("2024/small.bin"));
        QVERIFY(queue->waiting().back().relative_path.isEmpty());
        QCOMPARE(queue_started->size(), 1);
        QCOMPARE(queue_started->at(0).at(0).toInt(), 3);
        QCOMPARE(ids(*started).size(), std::size_t(1)); // still one at a time
        gate.release();
        QTRY_COMPARE_WITH_TIMEOUT(completed->size(), 3, LONG_WAIT);
        QVERIFY(one_file_at_a_time());
        expect_queue_ended(3, 0, 0);
        QCOMPARE(queue->summary().text().left(29), QStringLiteral("3 of 3 files, 64.0 of 64.0 MB"));
    }

    void cancel_queued_and_running_read_alike()
    {
        const QString big = make_file(*dir, QStringLiteral("big.bin"), qint64(256) << 20);
        const QString small = make_file(*dir, QStringLiteral("small.bin"), 100);
        queue->choose({big, small, small});
        const int first = first_id();
        hold_at_chunk = true; // the big file stays in its stream
        queue->queue_chosen();
        QTRY_VERIFY_WITH_TIMEOUT(reader->count(DataPacketType::FILE_CHUNK) > 0, LONG_WAIT);

        // A queued file ends at once.
        QVERIFY(queue->cancel_send(first + 1));
        QCOMPARE(cancelled->size(), 1);
        QCOMPARE(cancelled->at(0).at(0).toInt(), first + 1);
        QCOMPARE(cancelled->at(0).at(1).toBool(), true);
        QVERIFY(!queue->contains(first + 1));

        // The running one is told to stop, and ends "Cancelled" too once its worker has ended.
        QVERIFY(queue->cancel_send(first));
        QCOMPARE(cancelled->size(), 2);
        QCOMPARE(cancelled->at(1).at(1).toBool(), false);
        gate.release();
        QTRY_COMPARE_WITH_TIMEOUT(cancelled->size(), 3, LONG_WAIT);
        QCOMPARE(cancelled->at(2).at(0).toInt(), first);
        QCOMPARE(cancelled->at(2).at(1).toBool(), true);

        // The queue goes on with the last file; nothing failed.
        QTRY_COMPARE_WITH_TIMEOUT(ids(*completed), std::vector<int>{first + 2}, LONG_WAIT);
        QVERIFY(failed->isEmpty());
        QCOMPARE(ids(*started), (std::vector<int>{first, first + 2}));
        QVERIFY(!queue->cancel_send(first + 5)); // no send of ours
        expect_queue_ended(1, 0, 2);
    }

    void a_dead_connection_starts_no_next_file()
    {
        const QString big = make_file(*dir, QStringLiteral("big.bin"), qint64(256) << 20);
        const QString small = make_file(*dir, QStringLiteral("small.bin"), 100);
        queue->choose({big, small, small});
        const int first = first_id();
        hold_at_chunk = true;
        queue->queue_chosen();
        QTRY_VERIFY_WITH_TIMEOUT(reader->count(DataPacketType::FILE_CHUNK) > 0, LONG_WAIT);

        // The connection breaks in the middle of the big file.
        pair.tested->close();
        gate.release();
        QTRY_COMPARE_WITH_TIMEOUT(failed->size(), 1, LONG_WAIT);
        QCOMPARE(failed->at(0).at(0).toInt(), first);
        QVERIFY2(failed->at(0).at(1).toString().startsWith(QStringLiteral("Connection lost at ")),
                 qPrintable(failed->at(0).at(1).toString()));
        QVERIFY(queue->halted());
        // The rest waits for the connection's end instead of failing on the dead socket.
        QCOMPARE(ids(*started), std::vector<int>{first});
        QCOMPARE(queue->queued_count(), std::size_t(2));
        queue->start_next();
        QCOMPARE(ids(*started), std::vector<int>{first});

        queue->halt(QStringLiteral("Not connected"));
        QCOMPARE(ids(*failed), (std::vector<int>{first, first + 1, first + 2}));
        QCOMPARE(failed->at(2).at(1).toString(), QStringLiteral("Not connected"));
        QVERIFY(queue->nothing_queued());
        reader->join();
        QCOMPARE(reader->count(DataPacketType::FILE_START), 1);
        expect_queue_ended(0, 3, 0);

        // A new connection takes the next files again.
        pair = make_socket_pair();
        session->teardown(2000);
        session->set_socket(pair.tested);
        reader = std::make_unique<PacketReader>(pair.other, [this](const ReadPacket &packet, int) {
            if (packet.type == DataPacketType::FILE_START)
                QMetaObject::invokeMethod(
                    this, [this] { session->file_ack(); }, Qt::QueuedConnection);
        });
        queue->resume();
        queue->choose({small});
        queue->queue_chosen();
        QTRY_COMPARE_WITH_TIMEOUT(ids(*completed), std::vector<int>{first + 3}, LONG_WAIT);
    }

    void unfinished_sends_continue_with_the_same_peer()
    {
        // The far end says who it is; the queue's files are pushed without starting, so that
        // the connection's end finds them all still queued.
        const auto peer = [this](char who) {
            extension::Capabilities caps;
            caps.instance = std::string(extension::INSTANCE_BYTES, who);
            session->set_peer_capabilities(caps);
        };
        const QString kept = dir->filePath(QStringLiteral("unfinished.json"));
        const QStringList paths{make_file(*dir, QStringLiteral("a.bin"), 10),
                                make_file(*dir, QStringLiteral("b.bin"), 20)};
        std::vector<int> rows;
        {
            SendQueue q(*session, *retired, nullptr, kept);
            QSignalSpy offered(&q, &SendQueue::retry_offered);
            peer('A');
            rows = {session->next_transfer_id(), session->next_transfer_id() + 1};
            QVERIFY(q.push({paths[0], QString(), QString()}) &&
                    q.push({paths[1], QString(), QString()}));
            q.halt(QStringLiteral("Not connected"));
            QCOMPARE(ids(offered), rows);
            QVERIFY(offered.at(0).at(1).toBool());

            // Retry on a row while not connected does nothing; another peer takes none.
            session->set_socket(nullptr);
            QVERIFY(!q.retry(rows[0]));
            session->set_socket(pair.tested);
            peer('B');
            QSignalSpy queued(&q, &SendQueue::queued);
            q.resume();
            QCOMPARE(queued.size(), 0);
            // A retry on one row queues that file again, in the same row.
            QVERIFY(q.retry(rows[1]));
            QCOMPARE(queued.size(), 1);
            QCOMPARE(queued.at(0).at(0).toInt(), rows[1]);
            QCOMPARE(queued.at(0).at(1).toString(), QStringLiteral("b.bin"));
            QCOMPARE(offered.last().at(0).toInt(), rows[1]);
            QVERIFY(!offered.last().at(1).toBool());
            QVERIFY(!q.retry(rows[1]));
            q.shut_down();
            for (QThread *worker : session->stop(20000))
                retired->release(worker);
        }
        // The program closed with a.bin unfinished; the next run takes it up with peer A.
        SendQueue q(*session, *retired, nullptr, kept);
        QSignalSpy queued(&q, &SendQueue::queued);
        peer('A');
        q.halt(QStringLiteral("Not connected"));
        q.resume();
        QCOMPARE(queued.size(), 1);
        QCOMPARE(queued.at(0).at(1).toString(), QStringLiteral("a.bin"));
        q.shut_down();
    }
};

QUILLMOOR_CORE_TEST_MAIN(TestSendQueue)
#include "test_send_queue.moc"
