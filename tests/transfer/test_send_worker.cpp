/*
 * Runs a real file send worker over a loopback connection and checks what reaches the far end,
 * what it signals and what it prints. WorkerRun joins the parts: the worker writes to the near
 * socket, a PacketReader collects packets from the far one, and signal spies record progress and
 * the ending. A test plays the receiver in the reader's callback, mostly by acknowledging,
 * cancelling or closing when a given packet arrives. The callback reaches the run through a
 * pointer that is set after construction and before the worker starts. Results are compared once
 * the worker has ended, the near side is closed and the reader is joined, so the packet list no
 * longer changes.
 */
#include <QtTest>

#include <atomic>
#include <climits>
#include <chrono>
#include <memory>

#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "common/format_file_size.h"
#include "common/tunables.h"
#include "net/packet.h"
#include "net_test_util.h"
#include "packet_reader.h"
#include "support/test_env.h"
#include "transfer/file_transfer_manager.h"

namespace {

// Payload of a full FILE_CHUNK as the tests expect it. Typed as qint64 so that products such as
// 205 * CHUNK are computed in 64 bits.
constexpr qint64 CHUNK = 262144;

// A file of `size` bytes: random for small sizes, sparse zeros for large ones.
QString make_file(const QTemporaryDir &dir, const QString &name, qint64 size, bool random)
{
    // An empty path is returned when the file cannot be opened. The path is the caller's to use
    // while the QTemporaryDir lives, since its destructor removes the directory.
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    if (random) {
        QByteArray bytes(size, Qt::Uninitialized);
        // The range is filled in 32-bit words, so 1000 bytes take 250 of them. The content is not
        // remembered: a test that compares it reads the file back with file_bytes.
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
        file.write(bytes);
    } else {
        // Sets the length without writing data, so files of 1 or 5 GiB need neither the memory nor
        // the time to fill them.
        file.resize(size);
    }
    return path;
}

// Gives an empty array both for an empty file and for one that cannot be opened.
QByteArray file_bytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One send worker on the near end of a loopback pair, the far end read by a PacketReader.
struct WorkerRun {
    // Members are destroyed in reverse order: spies first, then the reader, then the worker, and
    // the socket pair last, so the sockets outlive both users of them.
    SocketPair pair = make_socket_pair();
    std::unique_ptr<FileTransferManager> worker;
    std::unique_ptr<PacketReader> reader;
    std::unique_ptr<QSignalSpy> progress, complete, error;

    // The worker is built but not started, so the spies are attached before it can emit anything.
    // Tests that stream very large files pass false for keep_content, so that the reader need not
    // hold the payload in memory.
    WorkerRun(const QString &path, PacketReader::Callback on_packet, bool keep_content = true)
    {
        worker = std::make_unique<FileTransferManager>(pair.tested, path);
        progress =
            std::make_unique<QSignalSpy>(worker.get(), &FileTransferManager::progress_update);
        complete =
            std::make_unique<QSignalSpy>(worker.get(), &FileTransferManager::transfer_complete);
        error = std::make_unique<QSignalSpy>(worker.get(), &FileTransferManager::transfer_error);
        reader = std::make_unique<PacketReader>(pair.other, std::move(on_packet), keep_content);
    }

    // Runs the worker to its end, then closes the near side so that the reader sees every
    // packet that was sent and nothing later.
    bool run_to_end(int timeout_ms = 60000)
    {
        worker->start();
        // The result is kept until after the close and the join, so a run that timed out still
        // leaves a finished reader before false is returned.
        const bool ended = worker->wait(timeout_ms);
        pair.tested->close();
        reader->join();
        return ended;
    }

    // Text of the first transfer_error, or an empty string if there was none. Comparing it with an
    // expected text therefore also fails when the worker reported no error.
    QString error_text() const
    {
        return error->isEmpty() ? QString() : error->at(0).at(0).toString();
    }
};

} // namespace

// QtTest calls init and cleanup around each test function, and around each row of the data-driven
// ones, whose rows come from the slot of the same name ending in _data.
class TestSendWorker : public QObject {
    Q_OBJECT
private slots:
    // A short pause before FILE_END keeps the runs quick. Tests that need another pause or
    // acknowledgement time-out overwrite the tunable before starting the worker, and cleanup
    // restores the values so that none leaks into the next test.
    void init() { tunables::end_pause_ms = 10; }
    void cleanup() { tunables::reset(); }

    // Rows pin the rounding and the limits of transfer_percent, which the progress signals
    // expected in streams_file depend on.
    void percent_data()
    {
        QTest::addColumn<qint64>("done");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<int>("percent");
        QTest::newRow("nothing") << qint64(0) << qint64(1000) << 0;
        QTest::newRow("all") << qint64(1000) << qint64(1000) << 100;
        // 29 of 100 is exactly 29 %, yet 28 is expected: in double arithmetic 0.29 * 100 gives
        // 28.999999999999996, which is cut to 28. In the same way 57 of 100 gives 56. A change to
        // integer arithmetic would alter these rows and the signal list in streams_file_data.
        QTest::newRow("29 of 100 chunks") << 29 * CHUNK << qint64(26214400) << 28;
        QTest::newRow("57 of 100 chunks") << 57 * CHUNK << qint64(26214400) << 56;
        // 262144 of 262145 is 99.9996 %. It is cut, not rounded, so 100 is not shown before the
        // last byte.
        QTest::newRow("one chunk short") << CHUNK << CHUNK + 1 << 99;
        // An empty file must give 0 rather than divide by zero.
        QTest::newRow("total 0") << qint64(0) << qint64(0) << 0;
        // 6442450944 of 8589934592 bytes is 75 %. Neither number fits in 32 bits.
        QTest::newRow("beyond 4 GiB") << (qint64(3) << 31) << (qint64(1) << 33) << 75;
        // More done than the total is not capped at 100.
        QTest::newRow("grown file") << 2 * CHUNK << CHUNK << 200;
        // The true percentage does not fit in an int, so the result has to stop at INT_MAX instead
        // of overflowing.
        QTest::newRow("beyond int") << (qint64(1) << 62) << qint64(1) << INT_MAX;
    }
    void percent()
    {
        QFETCH(qint64, done);
        QFETCH(qint64, total);
        QFETCH(int, percent);
        QCOMPARE(transfer_percent(done, total), percent);
    }

    // The expected signals follow one pattern: one is due when the percentage is at least two
    // above the last one signalled, the first at 1 % or more. A progress line is expected when a
    // signalled percentage is a multiple of ten.
    void streams_file_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QList<int>>("signal_chunks"); // chunk counts at each progress signal
        QTest::addColumn<QStringList>("progress_lines");
        QTest::newRow("0 bytes") << qint64(0) << QList<int>{} << QStringList{};
        QTest::newRow("1000 bytes")
            << qint64(1000) << QList<int>{1} << QStringList{"FILE SEND: 100% (1000.00 B)"};
        QTest::newRow("262144 bytes")
            << CHUNK << QList<int>{1} << QStringList{"FILE SEND: 100% (256.00 KB)"};
        // The first chunk gives 99 %, which is signalled but is no multiple of ten, so no line is
        // printed. The final byte brings 100 %, just one above, so it gives no further signal.
        QTest::newRow("262145 bytes") << CHUNK + 1 << QList<int>{1} << QStringList{};

        // Each of the 40 chunks adds 2.5 %, giving 2, 5, 7, 10 and so on. The steps are two or
        // three, so each chunk has its signal.
        QList<int> forty;
        for (int k = 1; k <= 40; ++k)
            forty << k;
        QStringList tens;
        // Each multiple of ten is hit by a fourth chunk: chunk 4 is 10 % and 1.00 MB, chunk 40 is
        // 100 % and 10.00 MB.
        for (int p = 10; p <= 100; p += 10)
            tens << QStringLiteral("FILE SEND: %1% (%2)")
                        .arg(p)
                        .arg(QStringLiteral("%1 MB").arg(p / 10.0, 0, 'f', 2));
        QTest::newRow("10485760 bytes") << qint64(10485760) << forty << tens;

        // 28.999... at the 29th chunk and 56.999..., 57.999... at the 57th and 58th.
        QList<int> hundred;
        // At 1 % a chunk every second one is signalled: 1, 3, up to 27. Chunks 28 and 29 both show
        // 28 %, one above 27, so the next signal comes with chunk 30.
        for (int k = 1; k <= 27; k += 2)
            hundred << k;
        // From 30 the signals fall on even chunks up to 56. This is the stretch that meets
        // multiples of ten, hence the three lines for 30, 40 and 50 %.
        for (int k = 30; k <= 56; k += 2)
            hundred << k;
        // Chunk 57 shows 56 % and chunk 58 shows 57 %, so the next signal is at 59. The odd run
        // then ends at 99, and chunk 100 is just one above it.
        for (int k = 59; k <= 99; k += 2)
            hundred << k;
        // Checks the list built above: 14 + 14 + 21 signals.
        QCOMPARE(hundred.size(), 49);
        QTest::newRow("26214400 bytes")
            << qint64(26214400) << hundred
            << QStringList{"FILE SEND: 30% (7.50 MB)", "FILE SEND: 40% (10.00 MB)",
                           "FILE SEND: 50% (12.50 MB)"};
    }
    void streams_file()
    {
        QFETCH(qint64, size);
        QFETCH(QList<int>, signal_chunks);
        QFETCH(QStringList, progress_lines);
        QTemporaryDir dir;
        // The larger files hold zeros, in which swapped or repeated chunks of equal size would not
        // show, so their content is not compared below.
        const bool random = size < 1000000;
        const QString path = make_file(dir, QStringLiteral("a.txt"), size, random);
        ConsoleCapture console;

        // The callback needs the run that is still being constructed, so it goes through this
        // pointer. It is null until the assignment below, which is early enough because no packet
        // arrives before run_to_end starts the worker.
        WorkerRun *self = nullptr;
        WorkerRun run(path, [&](const ReadPacket &p, int) {
            if (p.type == DataPacketType::FILE_START)
                self->worker->acknowledge_received();
        });
        self = &run;
        QVERIFY(run.run_to_end());

        QCOMPARE(run.error->count(), 0);
        QCOMPARE(run.complete->count(), 1);

        // FILE_START carries the size and the name.
        QCOMPARE(run.reader->starts().size(), std::size_t(1));
        // The payload is decoded with the production decoder, so name and size are checked as a
        // receiver would read them.
        const packet::FileStart start =
            packet::decode_file_start(run.reader->starts().front().toStdString());
        QCOMPARE(start.size, quint64(size));
        QCOMPARE(start.name, std::string("a.txt"));

        // START, whole chunks and a shorter last one, END.
        std::vector<qsizetype> expected_chunks(size / CHUNK, CHUNK);
        // 262145 bytes give one chunk of 262144 and one of 1. An exact multiple gets no empty last
        // chunk, and a file of 0 bytes gets no chunk at all.
        if (size % CHUNK)
            expected_chunks.push_back(size % CHUNK);
        QCOMPARE(run.reader->chunk_sizes(), expected_chunks);
        const auto types = run.reader->types();
        QCOMPARE(types.front(), DataPacketType::FILE_START);
        QCOMPARE(types.back(), DataPacketType::FILE_END);
        // With the ends checked above and the chunk sizes compared, the count of two more packets
        // leaves no room for any other packet between them.
        QCOMPARE(types.size(), expected_chunks.size() + 2);
        if (random)
            QCOMPARE(run.reader->content(), file_bytes(path));

        QList<QList<QVariant>> expected_signals;
        // Each signal carries the bytes sent so far and the total. The cap matters for a short
        // last chunk: 1 * 262144 becomes 1000 for the file of 1000 bytes.
        for (const int chunks : signal_chunks)
            expected_signals << QList<QVariant>{std::min<qint64>(chunks * CHUNK, size), size};
        QCOMPARE(QList<QList<QVariant>>(*run.progress), expected_signals);

        QStringList expected_console{
            QStringLiteral("FILE SEND: Starting a.txt, %1").arg(format_file_size(size)),
            QStringLiteral("FILE SEND: Waiting for ACK..."),
            QStringLiteral("FILE SEND: ACK received, transferring...")};
        expected_console << progress_lines
                         << QStringLiteral("FILE SEND: Complete - %1").arg(format_file_size(size));
        // Other console output is filtered out, but the order and number of the worker's own lines
        // must match exactly.
        QCOMPARE(console.lines().filter(QRegularExpression(QStringLiteral("^FILE SEND: "))),
                 expected_console);
    }

    void pauses_before_file_end()
    {
        tunables::end_pause_ms = 200;
        QTemporaryDir dir;
        WorkerRun *self = nullptr;
        WorkerRun run(make_file(dir, QStringLiteral("p.bin"), 1000, true),
                      [&](const ReadPacket &p, int) {
                          if (p.type == DataPacketType::FILE_START)
                              self->worker->acknowledge_received();
                      });
        self = &run;
        QVERIFY(run.run_to_end());
        const auto packets = run.reader->packets();
        QCOMPARE(packets.size(), std::size_t(3));
        QCOMPARE(packets[2].type, DataPacketType::FILE_END);
        // Packet 1 is the single chunk and packet 2 is FILE_END. The times are taken at the
        // reader, so 5 ms less than the pause is allowed for a chunk that was noted late.
        QVERIFY(packets[2].at - packets[1].at >= std::chrono::milliseconds(195));
        // Once FILE_END is on its way a cancel is too late, and says so.
        QVERIFY(run.worker->is_ending());
        QVERIFY(!run.worker->cancel());
    }

    void cancel_during_the_end_pause_is_honoured()
    {
        // A pause far longer than the test waits: only the cancel can end it.
        tunables::end_pause_ms = 60000;
        QTemporaryDir dir;
        WorkerRun *self = nullptr;
        // Atomic because it is written in the reader's callback and read by the test.
        std::atomic<bool> honoured{false};
        WorkerRun run(make_file(dir, QStringLiteral("e.bin"), 1000, true),
                      [&](const ReadPacket &p, int) {
                          if (p.type == DataPacketType::FILE_START)
                              self->worker->acknowledge_received();
                          // The last chunk has gone: the worker pauses before FILE_END.
                          if (p.type == DataPacketType::FILE_CHUNK) {
                              // The chunk can be read before the worker has moved on from sending
                              // it. The short sleep gives it time to enter the pause, so that the
                              // cancel meets the pause and not the streaming.
                              QThread::msleep(50);
                              honoured = self->worker->cancel();
                          }
                      });
        self = &run;
        // The limit lies below the 60 s pause, so a cancel that did not cut the pause short would
        // make this fail.
        QVERIFY(run.run_to_end(20000));
        QVERIFY(honoured);
        QCOMPARE(run.error_text(), QStringLiteral("Transfer cancelled"));
        QCOMPARE(run.complete->count(), 0);
        QCOMPARE(run.reader->types(), (std::vector<DataPacketType>{DataPacketType::FILE_START,
                                                                   DataPacketType::FILE_CHUNK,
                                                                   DataPacketType::FILE_CANCEL}));
    }

    void times_out_without_ack()
    {
        // Replaces the 90 s wait with a short one. The empty callback below never acknowledges, so
        // the time-out is what ends the run.
        tunables::ack_timeout_ms = 300;
        QTemporaryDir dir;
        ConsoleCapture console;
        WorkerRun run(make_file(dir, QStringLiteral("t.bin"), 1000, true), {});
        QVERIFY(run.run_to_end());
        QCOMPARE(run.error_text(),
                 QStringLiteral("Receiver did not acknowledge - transfer cancelled"));
        // The announced file is closed on the wire: a receiver that opens it late does not
        // wait for it for good, nor take a later FILE_CANCEL for its end.
        QCOMPARE(run.reader->types(), (std::vector<DataPacketType>{DataPacketType::FILE_START,
                                                                   DataPacketType::FILE_CANCEL}));
        QVERIFY(!console.contains(QStringLiteral("FILE SEND: ACK received, transferring...")));
        QVERIFY(!run.worker->is_ack_received());
    }

    void cancel_before_ack_sends_no_chunk()
    {
        QTemporaryDir dir;
        WorkerRun *self = nullptr;
        WorkerRun run(make_file(dir, QStringLiteral("c.bin"), 3 * CHUNK, true),
                      [&](const ReadPacket &p, int) {
                          if (p.type == DataPacketType::FILE_START) {
                              // The order is the point: an acknowledgement that arrives after the
                              // cancel must not set the stream going. The file has three chunks
                              // that would show up if it did.
                              self->worker->cancel();
                              self->worker->acknowledge_received();
                          }
                      });
        self = &run;
        QVERIFY(run.run_to_end());
        QCOMPARE(run.error_text(), QStringLiteral("Transfer cancelled"));
        QCOMPARE(run.complete->count(), 0);
        QCOMPARE(run.reader->types(), (std::vector<DataPacketType>{DataPacketType::FILE_START,
                                                                   DataPacketType::FILE_CANCEL}));
    }

    void cancel_ends_the_wait_for_an_ack_that_never_comes()
    {
        // With the shipped 90 s the run would outlast the wait below: only the cancel ends it.
        QTemporaryDir dir;
        WorkerRun *self = nullptr;
        WorkerRun run(make_file(dir, QStringLiteral("w.bin"), 3 * CHUNK, true),
                      [&](const ReadPacket &p, int) {
                          if (p.type == DataPacketType::FILE_START)
                              self->worker->cancel();
                      });
        self = &run;
        // If the worker ignored the cancel, this wait would give up after 30 s and return false.
        QVERIFY(run.run_to_end(30000));
        QCOMPARE(run.error_text(), QStringLiteral("Transfer cancelled"));
        // The announced file is closed on the wire, as after a time-out.
        QCOMPARE(run.reader->types(), (std::vector<DataPacketType>{DataPacketType::FILE_START,
                                                                   DataPacketType::FILE_CANCEL}));
    }

    void missing_file_sends_nothing()
    {
        QTemporaryDir dir;
        // The path is never created. The worker has to notice this before it announces anything,
        // so not even a FILE_START may appear.
        WorkerRun run(dir.filePath(QStringLiteral("gone.bin")), {});
        QVERIFY(run.run_to_end());
        QCOMPARE(run.error_text(), QStringLiteral("File not found"));
        QVERIFY(run.reader->packets().empty());
    }

    void connection_closed_while_streaming()
    {
        QTemporaryDir dir;
        WorkerRun *self = nullptr;
        WorkerRun run(
            make_file(dir, QStringLiteral("big.bin"), qint64(1) << 30, false),
            [&](const ReadPacket &p, int) {
                if (p.type == DataPacketType::FILE_START)
                    self->worker->acknowledge_received();
                // A file of 1 GiB has 4096 chunks, so the stream is still far from its end when
                // the first one is read and the socket closes.
                if (p.type == DataPacketType::FILE_CHUNK)
                    self->pair.tested->close(); // what the teardown does under a worker
            },
            false);
        self = &run;
        QVERIFY(run.run_to_end());
        const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("^Connection lost at (\\d+) bytes$"))
                .match(run.error_text());
        QVERIFY2(match.hasMatch(), qPrintable(run.error_text()));
        const qint64 sent = match.captured(1).toLongLong();
        // The reported position counts whole chunks, and at least one, since the reader had to see
        // a chunk before it closed the connection.
        QVERIFY(sent >= CHUNK && sent % CHUNK == 0);
        const auto types = run.reader->types();
        // With the connection gone there is no way to close the file on the wire, so neither
        // ending may have been sent.
        QCOMPARE(std::count(types.begin(), types.end(), DataPacketType::FILE_END), 0);
        QCOMPARE(std::count(types.begin(), types.end(), DataPacketType::FILE_CANCEL), 0);
    }

    void sizes_beyond_4_gib()
    {
        // 5368709120 bytes. Cut to 32 bits this would become 1073741824, a plausible size, so the
        // announced size is compared exactly.
        const qint64 size = qint64(5) << 30;
        QTemporaryDir dir;
        const QString path = make_file(dir, QStringLiteral("huge.bin"), size, false);
        QCOMPARE(QFileInfo(path).size(), size);
        WorkerRun *self = nullptr;
        // Counted in the callback. The cancel comes at the 210th chunk, a little after the first
        // progress signal is due, which spares the test most of the 20480 chunks.
        std::atomic<int> chunks{0};
        WorkerRun run(
            path,
            [&](const ReadPacket &p, int) {
                if (p.type == DataPacketType::FILE_START)
                    self->worker->acknowledge_received();
                // 1 % of 5 GiB is reached with the 205th chunk.
                if (p.type == DataPacketType::FILE_CHUNK && ++chunks == 210)
                    self->worker->cancel();
            },
            false);
        self = &run;
        QVERIFY(run.run_to_end());
        const packet::FileStart start =
            packet::decode_file_start(run.reader->starts().front().toStdString());
        QCOMPARE(start.size, quint64(size));
        QVERIFY(run.progress->count() >= 1);
        // 204 chunks are 0.996 % and 205 are 1.001 %, so the first signal reports 53739520 bytes.
        QCOMPARE(run.progress->at(0), (QList<QVariant>{205 * CHUNK, size}));
        QCOMPARE(run.error_text(), QStringLiteral("Transfer cancelled"));
        QCOMPARE(run.reader->types().back(), DataPacketType::FILE_CANCEL);
    }

    void receiver_cancel_ends_the_stream()
    {
        QTemporaryDir dir;
        WorkerRun *self = nullptr;
        std::atomic<int> chunks{0};
        WorkerRun run(
            make_file(dir, QStringLiteral("r.bin"), qint64(1) << 30, false),
            [&](const ReadPacket &p, int) {
                if (p.type == DataPacketType::FILE_START)
                    self->worker->acknowledge_received();
                // The comparison with 3 makes the call happen once, although more chunks may
                // arrive before the worker stops.
                if (p.type == DataPacketType::FILE_CHUNK && ++chunks == 3)
                    self->worker->cancel_by_receiver();
            },
            false);
        self = &run;
        QVERIFY(run.run_to_end());
        QCOMPARE(run.error_text(), QStringLiteral("Cancelled by receiver"));
        QCOMPARE(run.complete->count(), 0);
        const auto types = run.reader->types();
        // Exactly one closing FILE_CANCEL, so that the receiver's count of files in flight
        // stays right; no FILE_END.
        QCOMPARE(types.back(), DataPacketType::FILE_CANCEL);
        QCOMPARE(std::count(types.begin(), types.end(), DataPacketType::FILE_CANCEL), 1);
        QCOMPARE(std::count(types.begin(), types.end(), DataPacketType::FILE_END), 0);
    }

    // The column "sent" is the number of content bytes expected at the reader, and "ending" is
    // either the error text or the word complete.
    void file_changed_after_its_announcement_data()
    {
        QTest::addColumn<qint64>("now");
        QTest::addColumn<QString>("ending");
        QTest::addColumn<qint64>("sent");
        // Announced as 3 chunks and a bit.
        QTest::newRow("shrunk to a chunk and a half")
            << CHUNK * 3 / 2 << "the file shrank while it was sent" << CHUNK * 3 / 2;
        QTest::newRow("shrunk to nothing")
            << qint64(0) << "the file shrank while it was sent" << qint64(0);
        // The file grows from 786532 to 1310820 bytes, but a receiver was promised 786532 and must
        // get just that many.
        QTest::newRow("grown by two chunks") << 5 * CHUNK + 100 << "complete" << 3 * CHUNK + 100;
    }
    void file_changed_after_its_announcement()
    {
        // The file changes while the worker waits for its acknowledgement: a shorter file is
        // not ended as complete, a longer one is cut at the announced size.
        QFETCH(qint64, now);
        QFETCH(QString, ending);
        QFETCH(qint64, sent);
        QTemporaryDir dir;
        const QString path = make_file(dir, QStringLiteral("c.bin"), 3 * CHUNK + 100, true);
        WorkerRun *self = nullptr;
        WorkerRun run(path, [&](const ReadPacket &p, int) {
            if (p.type != DataPacketType::FILE_START)
                return;
            // The size is changed before the acknowledgement is given, so the worker starts
            // streaming from a file that already differs from its announcement.
            QFile::resize(path, now);
            self->worker->acknowledge_received();
        });
        self = &run;
        QVERIFY(run.run_to_end());
        // Folds both outcomes into one text. A run that signalled neither gives an empty string,
        // which matches no row.
        QCOMPARE(run.complete->isEmpty() ? run.error_text() : QStringLiteral("complete"), ending);
        QCOMPARE(run.reader->content().size(), sent);
        const auto types = run.reader->types();
        QCOMPARE(types.back(), ending == QLatin1String("complete") ? DataPacketType::FILE_END
                                                                   : DataPacketType::FILE_CANCEL);
    }

    void abort_ends_the_ack_wait()
    {
        // The shipped 90 s wait: only the abort can end it in time.
        QTemporaryDir dir;
        std::atomic<bool> started{false};
        WorkerRun run(make_file(dir, QStringLiteral("w.bin"), 1000, true),
                      [&](const ReadPacket &p, int) {
                          if (p.type == DataPacketType::FILE_START)
                              started = true;
                      });
        // run_to_end is not used here, because the abort has to come from the test while the
        // worker is waiting. The close and the join are therefore done by hand below.
        run.worker->start();
        // Seeing FILE_START at the far end shows that the worker has announced the file and
        // reached the acknowledgement stage.
        QTRY_VERIFY_WITH_TIMEOUT(started, 10000);
        QElapsedTimer timer;
        timer.start();
        run.worker->abort();
        QVERIFY(run.worker->wait(5000));
        // Far below the 90 s wait for the acknowledgement that it ends.
        QVERIFY(timer.elapsed() < 30000);
        run.pair.tested->close();
        run.reader->join();
        QCOMPARE(run.error_text(), QStringLiteral("Transfer cancelled"));
        // Unlike a cancel, an abort sends no FILE_CANCEL: the announcement stays the one packet on
        // the wire.
        QCOMPARE(run.reader->types(), std::vector<DataPacketType>{DataPacketType::FILE_START});
    }

    void destroying_a_waiting_worker_is_safe()
    {
        QTemporaryDir dir;
        auto pair = make_socket_pair();
        PacketReader reader(pair.other);
        // Declared after the pair and the reader, and held by pointer so that it can be destroyed
        // in the middle of the test.
        auto worker = std::make_unique<FileTransferManager>(
            pair.tested, make_file(dir, QStringLiteral("d.bin"), 10, true));
        worker->start();
        QTRY_COMPARE_WITH_TIMEOUT(reader.count(DataPacketType::FILE_START), 1, 10000);
        QElapsedTimer timer;
        timer.start();
        // Qt ends the program if a QThread object is destroyed while its thread runs, so the
        // worker's destructor has to stop the wait and let the thread finish first.
        worker.reset();
        // Far below the 90 s wait for the acknowledgement that it ends.
        QVERIFY(timer.elapsed() < 30000);
    }
};

QUILLMOOR_CORE_TEST_MAIN(TestSendWorker)
#include "test_send_worker.moc"
