#include <QtTest>

#include <csignal>
#include <memory>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "common/tunables.h"
#include "net/packet.h"
#include "net_test_util.h"
#include "packet_reader.h"
#include "reader_gate.h"
#include "support/test_env.h"
#include "transfer/disk_space.h"
#include "transfer/file_transfer_manager.h"
#include "transfer/transfer_session.h"
#include "worker_ending.h"

namespace {

QString type_name(DataPacketType type)
{
    switch (type) {
    case DataPacketType::FILE_ACK:
        return QStringLiteral("FILE_ACK");
    case DataPacketType::FILE_CANCEL:
        return QStringLiteral("FILE_CANCEL");
    case DataPacketType::FILE_END:
        return QStringLiteral("FILE_END");
    default:
        return QString::number(static_cast<int>(type));
    }
}

QByteArray file_bytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

// The session's decisions with no window: its socket is one end of a real loopback
// connection, and a PacketReader on the other end records every answer it sends.
class TestTransferSession : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> downloads;
    std::unique_ptr<QTemporaryDir> sources;
    SocketPair pair;
    ReaderGate gate;
    std::unique_ptr<PacketReader> reader;
    std::vector<std::unique_ptr<FileTransferManager>> workers;
    std::unique_ptr<TransferSession> session;
    int markers = 0;
    std::size_t seen = 0;

    // What went out since the last call, without the packets that only a send worker writes
    // (FILE_START, FILE_CHUNK). A CHAT marker posted behind it tells when all of it is in.
    QStringList answers()
    {
        pair.tested->post_data(std::string_view(), DataPacketType::CHAT);
        ++markers;
        if (!QTest::qWaitFor([&] { return reader->count(DataPacketType::CHAT) == markers; }, 20000))
            return {QStringLiteral("<marker lost>")};
        const std::vector<DataPacketType> types = reader->types();
        QStringList result;
        for (std::size_t i = seen; i < types.size(); ++i) {
            if (types[i] != DataPacketType::CHAT && types[i] != DataPacketType::FILE_START &&
                types[i] != DataPacketType::FILE_CHUNK)
                result << type_name(types[i]);
        }
        seen = types.size();
        return result;
    }

    // A send of ours, announced and waiting for its acknowledgement.
    FileTransferManager *start_send(qint64 size)
    {
        const int id = session->take_transfer_id();
        const QString path = sources->filePath(QStringLiteral("s%1.bin").arg(id));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(size))
            qWarning("cannot make %s", qPrintable(path));
        file.close();
        workers.push_back(std::make_unique<FileTransferManager>(pair.tested, path));
        FileTransferManager *worker = workers.back().get();
        session->add_send(id, worker);
        const int starts = reader->count(DataPacketType::FILE_START);
        worker->start();
        if (!QTest::qWaitFor(
                [&] { return reader->count(DataPacketType::FILE_START) == starts + 1; }, 10000))
            qWarning("no FILE_START");
        return worker;
    }

    TransferSession::Start start(const QString &name)
    {
        return session->file_start(name, 100, downloads->path());
    }

    // Waits until the writer has written every chunk queued to it.
    bool flush()
    {
        return QTest::qWaitFor(
            [&] { return session->receive_slot().write_backlog()->bytes() == 0; }, 20000);
    }

    // The writer's failure reports, as the window gets them.
    QList<std::pair<int, QString>> write_failures;

private slots:
    void initTestCase()
    {
#ifdef SIGXFSZ
        std::signal(SIGXFSZ, SIG_IGN); // as the program does: a write past the limit fails
#endif
    }
    void init()
    {
        tunables::end_pause_ms = 10;
        downloads = std::make_unique<QTemporaryDir>();
        sources = std::make_unique<QTemporaryDir>();
        pair = make_socket_pair();
        gate.release();
        reader = std::make_unique<PacketReader>(
            pair.other, [this](const ReadPacket &, int) { gate.pass(); }, false);
        session = std::make_unique<TransferSession>();
        session->set_socket(pair.tested);
        write_failures.clear();
        connect(session->receive_slot().writer(), &FileWriter::write_failed, this,
                [this](int id, const QString &error) {
                    write_failures.append({id, error});
                });
        markers = 0;
        seen = 0;
    }
    void cleanup()
    {
        gate.release();
        for (QThread *thread : session->stop(0)) {
            // The writer is handed over like the workers, which this test owns itself.
            if (qobject_cast<FileWriter *>(thread)) {
                thread->wait();
                delete thread;
            }
        }
        for (const auto &worker : workers)
            worker->wait();
        workers.clear();
        session.reset();
        pair.tested->close();
        reader->join();
        reader.reset();
        tunables::reset();
    }

    void file_start_answers_ack_once_the_file_exists_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("sent");
        QTest::addColumn<bool>("receiving");

        QTest::newRow("opened") << "folder" << true << QString() << QStringList{"FILE_ACK"} << true;
        // Refused at once, so that the sender does not wait for an acknowledgement.
        QTest::newRow("folder missing") << "missing" << false << QStringLiteral("does not exist")
                                        << QStringList{"FILE_CANCEL"} << false;
        // The peer would take the cancel for the end of our file: the refusal stays here.
        QTest::newRow("folder missing, our send announced")
            << "missing, our send" << false << QStringLiteral("does not exist") << QStringList{}
            << false;
        // The file exists, so the slot receives into it; the sender is never acknowledged.
        QTest::newRow("no connection")
            << "no socket" << false << QStringLiteral("Not connected") << QStringList{} << true;
    }
    void file_start_answers_ack_once_the_file_exists()
    {
        QFETCH(QString, where);
        QFETCH(bool, ok);
        QFETCH(QString, error);
        QFETCH(QStringList, sent);
        QFETCH(bool, receiving);

        if (where == QLatin1String("no socket"))
            session->set_socket(nullptr);
        FileTransferManager *ours = nullptr;
        if (where.endsWith(QLatin1String("our send"))) {
            ours = start_send(10);
            answers();
        }
        const int id = session->next_transfer_id();
        const QString gone = downloads->filePath(QStringLiteral("gone"));
        const QString folder =
            where.startsWith(QLatin1String("missing")) ? gone : downloads->path();
        const TransferSession::Start s =
            session->file_start(QStringLiteral("a/b\\c.txt"), 7, folder);
        QCOMPARE(s.transfer_id, id);
        QCOMPARE(session->next_transfer_id(), id + 1);
        QCOMPARE(s.name, QStringLiteral("c.txt"));
        QCOMPARE(s.ok, ok);
        if (error == QLatin1String("does not exist")) {
            // The folder named, and what to do.
            QCOMPARE(s.error, QStringLiteral("download folder %1 does not exist - choose another")
                                  .arg(QDir::toNativeSeparators(gone)));
            QVERIFY(s.folder_problem);
            QVERIFY(!QFileInfo::exists(gone));
        } else {
            QCOMPARE(s.error, error);
            QVERIFY(!s.folder_problem);
        }
        if (ours)
            QVERIFY(ours->isRunning() && !ours->is_cancelled);
        QCOMPARE(answers(), sent);
        QCOMPARE(session->receive_slot().receiving(), receiving);
        QCOMPARE(QFile::exists(downloads->filePath(QStringLiteral("c.txt"))), receiving);
        // The acknowledgement and the refusal are bare 5-byte packets.
        for (const ReadPacket &p : reader->packets())
            if (p.type != DataPacketType::FILE_START)
                QCOMPARE(p.size, qsizetype(0));
    }

    void space_refusals_data()
    {
        QTest::addColumn<quint64>("size");
        QTest::addColumn<qint64>("free");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("50 MB for 19.8 MB") << quint64(50) * 1048576 << qint64(20761805)
                                           << "not enough space: needs 50.00 MB, 19.80 MB free";
        QTest::newRow("one byte too many")
            << quint64(1001) << qint64(1000) << "not enough space: needs 1001.00 B, 1000.00 B free";
        QTest::newRow("full volume")
            << quint64(1) << qint64(0) << "not enough space: needs 1.00 B, 0.00 B free";
        QTest::newRow("largest announced") << ~quint64(0) << (qint64(1) << 40)
                                           << "not enough space: needs 16384.00 PB, 1.00 TB free";
        QTest::newRow("exactly fits") << quint64(1000) << qint64(1000) << "";
        QTest::newRow("empty file on a full volume") << quint64(0) << qint64(0) << "";
        QTest::newRow("free space unknown") << quint64(50) << qint64(-1) << "";
    }
    void space_refusals()
    {
        QFETCH(quint64, size);
        QFETCH(qint64, free);
        QFETCH(QString, refusal);
        const std::optional<std::int64_t> known =
            free < 0 ? std::nullopt : std::optional<std::int64_t>(free);
        QCOMPARE(disk_space::refusal(size, known), refusal);
    }

    void file_that_cannot_fit_is_refused_before_anything_is_created_data()
    {
        QTest::addColumn<bool>("our_send");
        QTest::addColumn<QStringList>("sent");
        QTest::newRow("no send of ours") << false << QStringList{"FILE_ACK", "FILE_CANCEL"};
        // The peer would take the cancel for the end of our file: the refusal stays here.
        QTest::newRow("our send announced") << true << QStringList{"FILE_ACK"};
    }
    void file_that_cannot_fit_is_refused_before_anything_is_created()
    {
        QFETCH(bool, our_send);
        QFETCH(QStringList, sent);
        FileTransferManager *worker = our_send ? start_send(10) : nullptr;
        if (worker)
            answers();
        // A file still coming in ends with the announcement after it.
        const int first = start(QStringLiteral("first.bin")).transfer_id;
        QCOMPARE(session->file_chunk("ab").kind, TransferSession::Chunk::Written);
        // No volume has room for this.
        const TransferSession::Start s =
            session->file_start(QStringLiteral("huge.bin"), quint64(1) << 62, downloads->path());
        QVERIFY(!s.ok);
        QVERIFY(!s.folder_problem);
        QVERIFY2(s.error.startsWith(QStringLiteral("not enough space: needs 4096.00 PB, ")) &&
                     s.error.endsWith(QStringLiteral(" free")),
                 qPrintable(s.error));
        QVERIFY(s.interrupted && s.interrupted->transfer_id == first);
        QVERIFY(s.saved_path.isEmpty());
        QVERIFY(!QFileInfo::exists(downloads->filePath(QStringLiteral("huge.bin"))));
        QVERIFY(!session->receive_slot().receiving());
        QCOMPARE(session->file_chunk("x").kind, TransferSession::Chunk::Ignored);
        QCOMPARE(answers(), sent);
        if (worker)
            QVERIFY(worker->isRunning() && !worker->is_cancelled);
    }

#ifndef _WIN32
    void failed_write_tells_the_sender_unless_our_send_is_announced_data()
    {
        QTest::addColumn<bool>("our_send");
        QTest::addColumn<QStringList>("sent");
        QTest::newRow("no send of ours") << false << QStringList{"FILE_ACK", "FILE_CANCEL"};
        // The peer would take the cancel for the end of our file: the rest is only dropped.
        QTest::newRow("our send announced") << true << QStringList{"FILE_ACK"};
    }
    void failed_write_tells_the_sender_unless_our_send_is_announced()
    {
        QFETCH(bool, our_send);
        QFETCH(QStringList, sent);
        FileTransferManager *worker = our_send ? start_send(10) : nullptr;
        const int id = start(QStringLiteral("w.bin")).transfer_id;
        QCOMPARE(session->file_chunk("ab").kind, TransferSession::Chunk::Written);

        // Writes past 4 bytes fail, as on a full disk.
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit limited = old;
        limited.rlim_cur = 4;
        setrlimit(RLIMIT_FSIZE, &limited);
        // Queued at once; the writer reports the failure later, as the window gets it.
        QCOMPARE(session->file_chunk("cdefgh").kind, TransferSession::Chunk::Written);
        const bool reported = QTest::qWaitFor([&] { return !write_failures.isEmpty(); }, 20000);
        setrlimit(RLIMIT_FSIZE, &old);
        QVERIFY(reported);
        QCOMPARE(write_failures.first().first, id);
        const TransferSession::Chunk failed =
            session->write_failed(id, write_failures.first().second);

        QCOMPARE(failed.kind, TransferSession::Chunk::Failed);
        QCOMPARE(failed.transfer_id, id);
        QCOMPARE(failed.error, QStringLiteral("File too large"));
        QCOMPARE(session->file_chunk("x").kind, TransferSession::Chunk::Ignored);
        QCOMPARE(answers(), sent);
        QCOMPARE(file_bytes(downloads->filePath(QStringLiteral("w.bin"))), QByteArray("abcd"));
        if (worker)
            QVERIFY(worker->isRunning() && !worker->is_cancelled);
    }
#endif

    void peer_cancel_is_routed_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QStringList>("sent");

        QTest::newRow("file being received") << "receive"
                                             << "FileCancelled 1" << QStringList{"FILE_ACK"};
        QTest::newRow("end of a file dropped here")
            << "receive, drop"
            << "DroppedFileEnded" << QStringList{"FILE_ACK", "FILE_CANCEL"};
        // The worker stops and still closes its stream with one FILE_CANCEL.
        QTest::newRow("our send streaming") << "stream"
                                            << "SendCancelled" << QStringList{"FILE_CANCEL"};
        // Before its acknowledgement the peer refuses the file: nothing more goes out.
        // A file this side could not open while our send runs cannot be refused on the wire
        // (the peer would take it for a cancel of our file): its sender's closing FILE_CANCEL
        // is the end of that file, not a cancel of our send.
        QTest::newRow("end of a file not opened here, our send streaming")
            << "unopened, stream"
            << "DroppedFileEnded" << QStringList{"FILE_END"};
        QTest::newRow("our send waiting for its ack") << "send"
                                                      << "SendCancelled" << QStringList{};
        QTest::newRow("nothing") << ""
                                 << "Ignored" << QStringList{};
    }
    void peer_cancel_is_routed()
    {
        QFETCH(QString, before);
        QFETCH(QString, outcome);
        QFETCH(QStringList, sent);

        session->take_transfer_id(); // ids of the rows are not those of the slot's first file
        FileTransferManager *worker = nullptr;
        if (before.startsWith(QLatin1String("receive"))) {
            start(QStringLiteral("r.bin"));
            session->file_chunk("abc");
            QVERIFY(flush());
            if (before.endsWith(QLatin1String("drop")))
                session->cancel(1);
        } else if (before == QLatin1String("send")) {
            worker = start_send(10);
        } else if (before.endsWith(QLatin1String("stream"))) {
            worker = start_send(qint64(64) << 20);
            gate.close();
            session->file_ack();
            QTRY_VERIFY_WITH_TIMEOUT(reader->count(DataPacketType::FILE_CHUNK) > 0, 10000);
            if (before.startsWith(QLatin1String("unopened")))
                session->file_start(QStringLiteral("r.bin"), 100,
                                    downloads->filePath(QStringLiteral("missing")));
        }
        std::unique_ptr<QSignalSpy> errors;
        if (worker)
            errors = std::make_unique<QSignalSpy>(worker, &FileTransferManager::transfer_error);

        const TransferSession::PeerCancel c = session->file_cancel();
        const QString kinds[] = {"FileCancelled", "DroppedFileEnded", "SendCancelled", "Ignored"};
        QString got = kinds[c.kind];
        if (c.transfer_id)
            got += QLatin1Char(' ') + QString::number(*c.transfer_id);
        QCOMPARE(got, outcome);
        QVERIFY(!session->receive_slot().receiving());

        gate.release();
        if (before.startsWith(QLatin1String("unopened")))
            QCOMPARE(worker_ending(worker, *errors), QStringLiteral("complete"));
        else if (worker)
            QCOMPARE(worker_ending(worker, *errors), QStringLiteral("Cancelled by receiver"));
        QCOMPARE(answers(), sent);
        if (before.startsWith(QLatin1String("receive")))
            QCOMPARE(file_bytes(downloads->filePath(QStringLiteral("r.bin"))), QByteArray("abc"));
    }

    void held_file_waits_for_the_answer_data()
    {
        QTest::addColumn<QString>("steps");
        QTest::addColumn<bool>("our_send");
        QTest::addColumn<QStringList>("sent");
        QTest::addColumn<bool>("created");
        QTest::newRow("accept") << "accept" << false << QStringList{"FILE_ACK"} << true;
        QTest::newRow("accept, our send running")
            << "accept" << true << QStringList{"FILE_ACK"} << true;
        QTest::newRow("decline") << "decline" << false << QStringList{"FILE_CANCEL"} << false;
        // The peer would take the cancel for the end of our file: its 90 s wait ends it.
        QTest::newRow("decline, our send running") << "decline" << true << QStringList{} << false;
        // The sender's own cancel when it gives up closes the declined file, not our send.
        QTest::newRow("decline, our send running, sender gives up")
            << "decline, closed" << true << QStringList{} << false;
        // The sender moved on before the answer: the answer changes nothing.
        QTest::newRow("new file start, then accept")
            << "start, accept" << false << QStringList{} << false;
        QTest::newRow("sender's cancel, then accept")
            << "cancel, accept" << true << QStringList{} << false;
        QTest::newRow("connection ends, then decline")
            << "withdraw, decline" << false << QStringList{} << false;
    }
    void held_file_waits_for_the_answer()
    {
        QFETCH(QString, steps);
        QFETCH(bool, our_send);
        QFETCH(QStringList, sent);
        QFETCH(bool, created);
        FileTransferManager *ours = our_send ? start_send(10) : nullptr;
        answers();
        const TransferSession::Start held =
            session->file_start(QStringLiteral("h.bin"), 3, downloads->path(), true);
        QVERIFY(held.asked && !held.ok);
        QCOMPARE(answers(), QStringList{}); // no FILE_ACK held back
        QVERIFY(!QFile::exists(downloads->filePath(QStringLiteral("h.bin"))));
        for (const QString &step : steps.split(QStringLiteral(", "))) {
            if (step == QLatin1String("accept")) {
                const TransferSession::Start accepted =
                    session->accept(held.transfer_id, downloads->path());
                QCOMPARE(accepted.transfer_id, created ? held.transfer_id : -1);
                QCOMPARE(accepted.ok, created);
            } else if (step == QLatin1String("decline")) {
                QCOMPARE(session->decline(held.transfer_id), steps.startsWith(step));
            } else if (step == QLatin1String("closed")) {
                QCOMPARE(session->file_cancel().kind,
                         TransferSession::PeerCancel::DroppedFileEnded);
            } else if (step == QLatin1String("start")) {
                const TransferSession::Start next =
                    session->file_start(QStringLiteral("n.bin"), 3, downloads->path(), true);
                QCOMPARE(next.withdrawn_offer, std::optional<int>(held.transfer_id));
                QVERIFY(session->withdraw_offer()); // the new one, for the next step
            } else if (step == QLatin1String("cancel")) {
                const TransferSession::PeerCancel c = session->file_cancel();
                QCOMPARE(c.kind, TransferSession::PeerCancel::OfferWithdrawn);
                QCOMPARE(c.transfer_id, std::optional<int>(held.transfer_id));
            } else if (step == QLatin1String("withdraw")) {
                QCOMPARE(session->withdraw_offer(), std::optional<int>(held.transfer_id));
            }
        }
        QCOMPARE(answers(), sent);
        QCOMPARE(QFile::exists(downloads->filePath(QStringLiteral("h.bin"))), created);
        QCOMPARE(session->receive_slot().receiving(), created);
        if (ours)
            QVERIFY(ours->isRunning() && !ours->is_cancelled);
    }

    void cancel_on_a_row_stops_its_transfer()
    {
        const int id = start(QStringLiteral("d.bin")).transfer_id;
        QCOMPARE(session->file_chunk("12").kind, TransferSession::Chunk::Written);
        QVERIFY(flush());
        const TransferSession::Cancel dropped = session->cancel(id);
        QVERIFY(dropped.receive_dropped && !dropped.send_cancelled);
        QCOMPARE(answers(), (QStringList{"FILE_ACK", "FILE_CANCEL"}));

        // The rest of the peer's file is dropped on arrival, up to its closing FILE_CANCEL.
        QCOMPARE(session->file_chunk("34").kind, TransferSession::Chunk::Ignored);
        QCOMPARE(session->file_cancel().kind, TransferSession::PeerCancel::DroppedFileEnded);
        QCOMPARE(session->file_end().kind, TransferSession::End::Ignored);
        QCOMPARE(file_bytes(downloads->filePath(QStringLiteral("d.bin"))), QByteArray("12"));
        const TransferSession::Cancel again = session->cancel(id);
        QVERIFY(!again.receive_dropped && !again.send_cancelled);

        FileTransferManager *worker = start_send(10);
        const int send_id = session->next_transfer_id() - 1;
        const TransferSession::Cancel stopped = session->cancel(send_id);
        QVERIFY(stopped.send_cancelled && !stopped.receive_dropped);
        QVERIFY(worker->is_cancelled);
        // The cancel ends its wait for the acknowledgement; its file is closed on the wire.
        QVERIFY(worker->wait(20000));
        QCOMPARE(answers(), QStringList{"FILE_CANCEL"});

        // A receive dropped while our send is announced: the cancel stays unsaid.
        start_send(10);
        const int second = start(QStringLiteral("e.bin")).transfer_id;
        QVERIFY(session->cancel(second).receive_dropped);
        QCOMPARE(answers(), QStringList{"FILE_ACK"});
    }

    void teardown_lets_go_of_the_connection()
    {
        start(QStringLiteral("t.bin"));
        session->file_chunk("123");
        QVERIFY(flush());
        FileTransferManager *worker = start_send(10);
        QCOMPARE(answers(), QStringList{"FILE_ACK"});

        // Still waiting for its acknowledgement: the owner lets go of it while it runs. The
        // cancel ends the wait, and the worker closes its file on the wire as it goes.
        QCOMPARE(session->teardown(0), std::vector<QThread *>{worker});
        QVERIFY(worker->is_cancelled);
        QVERIFY(worker->wait(20000));
        QCOMPARE(answers(), QStringList{"FILE_CANCEL"});
        QVERIFY(!session->any_send_registered());
        QVERIFY(!session->socket());
        QVERIFY(!session->receive_slot().receiving());
        QVERIFY(!session->receive_slot().transfer_id());
        QCOMPARE(session->next_transfer_id(), 2);
        QCOMPARE(session->file_chunk("4").kind, TransferSession::Chunk::Ignored);
        QCOMPARE(file_bytes(downloads->filePath(QStringLiteral("t.bin"))), QByteArray("123"));

        // Nothing more goes out on the connection let go of.
        const TransferSession::Start late = start(QStringLiteral("late.bin"));
        QVERIFY(!late.ok);
        QCOMPARE(late.error, QStringLiteral("Not connected"));
        QCOMPARE(late.transfer_id, 2);
        session->send_receiver_cancel();
        QCOMPARE(answers(), QStringList{});
    }

    void progress_is_shown_at_most_every_100_ms()
    {
        // Counted against the time the chunks took, so that any scheduling passes.
        start(QStringLiteral("p.bin"));
        QElapsedTimer clock;
        clock.start();
        int shown = 0;
        for (int i = 0; i < 2000; ++i)
            shown += session->file_chunk("x").show_progress ? 1 : 0;
        const qint64 elapsed = clock.elapsed();
        QVERIFY2(shown >= 1 && shown <= 1 + elapsed / TransferSession::PROGRESS_INTERVAL_MS,
                 qPrintable(QStringLiteral("%1 in %2 ms").arg(shown).arg(elapsed)));
        // A new file shows its first chunk at once.
        start(QStringLiteral("q.bin"));
        QVERIFY(session->file_chunk("y").show_progress);
    }

    void stop_wakes_every_send_and_closes_the_file()
    {
        start(QStringLiteral("s.bin"));
        session->file_chunk("ab");
        QVERIFY(flush());
        FileTransferManager *worker = start_send(10);
        QSignalSpy errors(worker, &FileTransferManager::transfer_error);

        // Without the abort the worker would wait 90 s for its acknowledgement. The writer
        // drops what it still holds, ends and is handed over as well.
        session->receive_slot().writer()->hold(true);
        session->file_chunk("cd");
        FileWriter *writer = session->receive_slot().writer();
        const std::shared_ptr<WriteBacklog> backlog = session->receive_slot().write_backlog();
        QCOMPARE(backlog->bytes(), 2);
        QCOMPARE(session->stop(20000), (std::vector<QThread *>{worker, writer}));
        QVERIFY(writer->isFinished());
        delete writer;
        QCOMPARE(backlog->bytes(), 0);
        QVERIFY(worker->isFinished());
        QCOMPARE(worker_ending(worker, errors), QStringLiteral("Transfer cancelled"));
        QVERIFY(!session->any_send_registered());
        QCOMPARE(file_bytes(downloads->filePath(QStringLiteral("s.bin"))), QByteArray("ab"));
        QCOMPARE(answers(), QStringList{"FILE_ACK"});
    }
};

QUILLMOOR_CORE_TEST_MAIN(TestTransferSession)
#include "test_transfer_session.moc"
