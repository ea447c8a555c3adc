/*
 * Runs text scripts against a ReceiveSlot and compares what each step tells, and the files left
 * behind, with what the row expects. Each step is cut at its arrow: the left part is performed,
 * the right part is the expected outcome, and both sides are collected so that one comparison
 * covers the whole run. The writer's reports are only stored when they arrive; they reach the slot
 * when a step takes one out, so the row decides when the slot learns of a finished or failed
 * write. The two connections serve all rows, while folder and slot are new for each.
 */
#include <QtTest>

#include <csignal>
#include <memory>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <QDir>
#include <QTemporaryDir>

#include "net/direct_socket.h"
#include "net_test_util.h"
#include "transfer/receive_slot.h"

namespace {

// The overload for results that carry a plain id; the one below takes those where the id may be
// absent.
QString id_text(int id)
{
    return QString::number(id);
}

// No id prints as a dash, because 0 is a valid id here: "state -> idle id - size 0 got 0" is a
// slot that never had a file, "idle id 0" is one whose file 0 is over.
QString id_text(const std::optional<int> &id)
{
    return id ? QString::number(*id) : QStringLiteral("-");
}

} // namespace

// The receive state machine on its own: each row is a script of steps ("op args -> outcome")
// and the files it leaves behind. Connections A and B are two real loopback connections, for
// the in-flight mark.
class TestReceiveSlot : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> folder;
    // Made once in initTestCase and kept for all rows. Which of the two a step names matters: the
    // in-flight mark that ack sets on A is not ended by a cancel that comes over B.
    DirectSocketPtr conn_a, conn_b;
    std::unique_ptr<LoopbackPair> pair;
    // The writer's reports, as the window gets them: queued to this thread.
    using Report = std::pair<int, QString>;
    // Filled by the lambdas in scripts() when the event loop runs, so a step has to wait before it
    // can find a report here. The steps take from the front, the oldest report first.
    QList<Report> finished, failed;

    // Every name other than "A" gives connection B.
    DirectSocketPtr connection(const QString &name) const
    {
        return name == QLatin1String("A") ? conn_a : conn_b;
    }

    // Performs one step and tells its outcome.
    QString run(ReceiveSlot &slot, const QStringList &words)
    {
        // value() gives an empty string for a word that is not there, and that converts to 0, so a
        // step with too few arguments still runs instead of stopping the test.
        const QString op = words.value(0);
        // begin-missing names a subfolder that init() never creates, so opening the file there has
        // to fail.
        if (op == QLatin1String("begin") || op == QLatin1String("begin-missing")) {
            const QString where = op == QLatin1String("begin")
                                      ? folder->path()
                                      : folder->filePath(QStringLiteral("missing"));
            // The size is parsed as an unsigned 64-bit number, as the rows go up to
            // 18446744073709551615, which a signed conversion would turn into 0.
            const ReceiveSlot::Begin b = slot.begin(words.value(1).toInt(), words.value(2),
                                                    words.value(3).toULongLong(), where);
            // An error that comes without a text gets wording of its own, so a row that expects
            // "error" also checks that there is something to show the user.
            QString outcome = b.opened ? QStringLiteral("opened")
                                       : (b.error.isEmpty() ? QStringLiteral("error without text")
                                                            : QStringLiteral("error"));
            // Set when this start ended an earlier file. The count is what was written of it, not
            // what arrived: with 3 bytes flushed and 2 still queued, the row expects "0 ended with
            // 3 of 10".
            if (b.interrupted)
                outcome += QStringLiteral(", %1 ended with %2 of %3")
                               .arg(id_text(b.interrupted->transfer_id))
                               .arg(b.interrupted->bytes_received)
                               .arg(b.interrupted->size);
            return outcome;
        }
        // The writer stands still (hold) or goes on (release); flush waits until it has
        // written everything queued.
        if (op == QLatin1String("hold") || op == QLatin1String("release")) {
            // Holding the writer makes the backlog predictable: without it, a chunk could be on
            // disk before the next step looks.
            slot.writer()->hold(op == QLatin1String("hold"));
            // Steps without an outcome return nothing, and their script line ends right after the
            // arrow and its blank.
            return QString();
        }
        // The wait runs the event loop, so the writer's reports may land in the lists meanwhile.
        // They stay there until a step asks for them.
        if (op == QLatin1String("flush")) {
            if (!QTest::qWaitFor([&] { return slot.write_backlog()->bytes() == 0; }, 30000))
                return QStringLiteral("still queued");
            return QString();
        }
        // Puts a foreign file under a name in the folder, to stand where a received file was. The
        // outcome is empty only if all 7 bytes of "planted" were taken.
        if (op == QLatin1String("plant")) {
            QFile planted(folder->filePath(words.value(1)));
            return planted.open(QIODevice::WriteOnly) && planted.write("planted") == 7
                       ? QString()
                       : QStringLiteral("not planted");
        }
        // Read at once, without waiting, so the number is only certain after a flush and a hold:
        // then "write 11" gives exactly 2.
        if (op == QLatin1String("backlog"))
            return QString::number(slot.write_backlog()->bytes());
        // Used while the writer still has the file open, which POSIX allows; the rows with this
        // step are not built on Windows.
        if (op == QLatin1String("remove"))
            return QFile::remove(folder->filePath(words.value(1))) ? QStringLiteral("removed")
                                                                   : QStringLiteral("not there");
        // Both steps wait for the writer's report and then hand it to the slot, as the window
        // would. The slot may answer "ignored": once the FILE_END has come, a failed write is told
        // by the finished report, not by write_failed.
        if (op == QLatin1String("written") || op == QLatin1String("write-failed")) {
            QList<Report> &reports = op == QLatin1String("written") ? finished : failed;
            if (!QTest::qWaitFor([&] { return !reports.isEmpty(); }, 30000))
                return QStringLiteral("no report");
            const auto [id, error] = reports.takeFirst();
            const ReceiveSlot::End e = op == QLatin1String("written")
                                           ? slot.written(id, error)
                                           : slot.write_failed(id, error);
            return end_text(e);
        }
        // The mark is what later lets peer_cancel() tell the peer's closing FILE_CANCEL for a
        // dropped file from a cancel of our own send.
        if (op == QLatin1String("ack")) {
            slot.mark_in_flight(connection(words.value(1)));
            return QString();
        }
        // A limit of -1 means none. The data is the last word, so the same call serves "write abc"
        // and "write-limited 4 cdefgh".
        if (op == QLatin1String("write") || op == QLatin1String("write-limited"))
            return write(slot, op == QLatin1String("write") ? -1 : words.value(1).toInt(),
                         words.constLast().toUtf8());
        if (op == QLatin1String("end"))
            return end_text(slot.end());
        // The same packet has three meanings: it stops the file being received, it closes a file
        // that this side has already dropped, or, with neither of these open, it concerns a file
        // we send.
        if (op == QLatin1String("cancel")) {
            const ReceiveSlot::PeerCancel c = slot.peer_cancel(connection(words.value(1)));
            if (c.kind == ReceiveSlot::PeerCancel::FileCancelled)
                return QStringLiteral("cancelled ") + id_text(c.transfer_id);
            if (c.kind == ReceiveSlot::PeerCancel::DroppedFileEnded)
                return QStringLiteral("dropped end");
            return QStringLiteral("our send");
        }
        // "not ours" does not mean that nothing happened: for a file past its FILE_END but still
        // being written, the queued bytes are dropped all the same. The answer then only tells the
        // caller to send no cancel to the peer.
        if (op == QLatin1String("drop"))
            return slot.drop(words.value(1).toInt()) ? QStringLiteral("dropped")
                                                     : QStringLiteral("not ours");
        if (op == QLatin1String("reset")) {
            slot.reset();
            return QString();
        }
        // Id, size and count outlive the file: after a normal end the slot is idle but still tells
        // "id 0 size 6 got 6". A reset takes away the id and leaves the two numbers.
        if (op == QLatin1String("state"))
            return QStringLiteral("%1 id %2 size %3 got %4")
                .arg(slot.receiving() ? QStringLiteral("receiving") : QStringLiteral("idle"),
                     id_text(slot.transfer_id()), QString::number(slot.size()),
                     QString::number(slot.bytes_received()));
        // A misspelt step ends here and fails the comparison instead of passing unnoticed.
        return QStringLiteral("unknown step");
    }

    // One wording for end(), written() and write_failed(), which all answer with the same type.
    static QString end_text(const ReceiveSlot::End &e)
    {
        // There is no default, so a compiler that checks enum switches can point out a kind added
        // later. Failed leaves the switch to reach the return below it.
        switch (e.kind) {
        case ReceiveSlot::End::Ignored:
            return QStringLiteral("ignored");
        case ReceiveSlot::End::Finishing:
            return QStringLiteral("finishing ") + id_text(e.transfer_id);
        case ReceiveSlot::End::Received:
            return QStringLiteral("received ") + id_text(e.transfer_id);
        case ReceiveSlot::End::Differs:
            return QStringLiteral("differs %1: %2").arg(id_text(e.transfer_id), e.error);
        case ReceiveSlot::End::Failed:
            break;
        }
        return QStringLiteral("failed %1: %2").arg(id_text(e.transfer_id), e.error);
    }

    // With limit >= 0, writes past that file size fail (EFBIG), as on a full disk: the
    // limit holds until the writer has written the chunk.
    QString write(ReceiveSlot &slot, int limit, const QByteArray &data)
    {
#ifdef _WIN32
        Q_UNUSED(limit); // the rows that need it are POSIX only
#else
        // The limit applies to the whole process, so the old value is kept to be put back below.
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        if (limit >= 0) {
            rlimit limited = old;
            // Only the soft limit is lowered. The hard one stays, so the process may raise the
            // soft limit again without special rights.
            limited.rlim_cur = rlim_t(limit);
            setrlimit(RLIMIT_FSIZE, &limited);
        }
#endif
        // This only queues the chunk, and the disk error comes later from the writer; that is why
        // a limited write also tells "written". The limit counts from the start of the file: after
        // "ab", a limit of 4 lets "cd" of "cdefgh" through, so the file holds abcd while the slot
        // has counted 8 bytes.
        const ReceiveSlot::Write w = slot.write(data);
#ifndef _WIN32
        if (limit >= 0) {
            // The report is only waited for, not taken out: the write-failed step of the row still
            // needs it.
            if (!QTest::qWaitFor([&] { return !failed.isEmpty(); }, 30000))
                qWarning("the limited write did not fail");
            // Restored also when the wait ran out, or all later rows would write under the limit.
            setrlimit(RLIMIT_FSIZE, &old);
        }
#endif
        if (w.kind == ReceiveSlot::Write::Ignored)
            return QStringLiteral("ignored");
        return QStringLiteral("written ") + id_text(w.transfer_id);
    }

    // Every file in the folder as "name:content", sorted by name. Hidden files count too, so a
    // leftover under another name makes the row fail.
    QStringList stored_files() const
    {
        QStringList files;
        for (const QFileInfo &info :
             QDir(folder->path())
                 .entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name)) {
            QFile file(info.filePath());
            file.open(QIODevice::ReadOnly);
            files << info.fileName() + QLatin1Char(':') + QString::fromUtf8(file.readAll());
        }
        return files;
    }

private slots:
    void initTestCase()
    {
#ifdef SIGXFSZ
        std::signal(SIGXFSZ, SIG_IGN); // as the program does: a write past the limit fails
#endif
        pair = std::make_unique<LoopbackPair>(make_loopback_pair());
        // The sockets are moved out of the pair: A is the client end, B the server end.
        conn_a = std::make_shared<DirectSocket>(std::move(pair->client));
        conn_b = std::make_shared<DirectSocket>(std::move(pair->server));
    }
    void init()
    {
        // Runs before each row, so the names of one row cannot collide with files of another. The
        // assignment also deletes the folder of the row before.
        folder = std::make_unique<QTemporaryDir>();
    }

    // A step is split at blanks, so names and data must not contain any. The outcome may, as it is
    // taken whole from behind the arrow.
    void scripts_data()
    {
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<QStringList>("files");

        // The slot is idle as soon as the FILE_END is in, before the writer has reported. The end
        // also takes away the mark, so the cancel after it concerns a send of ours.
        QTest::newRow("normal file")
            << QStringList{"begin 0 a.txt 6 -> opened", "ack A -> ",
                           "write abc -> written 0",    "write def -> written 0",
                           "end -> finishing 0",        "state -> idle id 0 size 6 got 6",
                           "written -> received 0",     "cancel A -> our send"}
            << QStringList{"a.txt:abcdef"};
        // No chunk ever comes, yet the file has to exist in the folder, empty.
        QTest::newRow("zero-byte file")
            << QStringList{"begin 3 empty.bin 0 -> opened", "ack A -> ", "end -> finishing 3",
                           "written -> received 3", "state -> idle id 3 size 0 got 0"}
            << QStringList{"empty.bin:"};
        // A FILE_END before all the announced bytes: not a received file.
        QTest::newRow("short file")
            << QStringList{"begin 0 s.bin 10 -> opened", "write abc -> written 0",
                           "end -> finishing 0",
                           "written -> failed 0: only 3.00 B of 10.00 B arrived"}
            << QStringList{"s.bin:abc"};
#ifndef _WIN32
        // The part that fitted stays on disk; the peer's closing FILE_CANCEL is its own stop.
        QTest::newRow("write failure") << QStringList{"begin 0 w.bin 100 -> opened",
                                                      "ack A -> ",
                                                      "write ab -> written 0",
                                                      "write-limited 4 cdefgh -> written 0",
                                                      "write-failed -> failed 0: File too large",
                                                      "write x -> ignored",
                                                      "state -> idle id 0 size 100 got 8",
                                                      "cancel A -> dropped end",
                                                      "cancel A -> our send",
                                                      "end -> ignored"}
                                       << QStringList{"w.bin:abcd"};
        // A write that fails after the FILE_END is the file's end.
        QTest::newRow("write failure after the end")
            << QStringList{"begin 0 v.bin 8 -> opened", "write-limited 2 abcdefgh -> written 0",
                           "end -> finishing 0", "write-failed -> ignored",
                           "written -> failed 0: File too large"}
            << QStringList{"v.bin:ab"};
        // Removed (or replaced) under its name while it came in: the data went nowhere.
        QTest::newRow("removed while received")
            << QStringList{"begin 0 gone.bin 3 -> opened",
                           "write abc -> written 0",
                           "flush -> ",
                           "remove gone.bin -> removed",
                           "end -> finishing 0",
                           "written -> failed 0: the file was removed while it was received"}
            << QStringList{};
        // A file of that name being there is not enough: it has to be the one that was written.
        // The foreign file must stay as it is.
        QTest::newRow("replaced while received")
            << QStringList{"begin 0 r.bin 3 -> opened",
                           "write abc -> written 0",
                           "flush -> ",
                           "remove r.bin -> removed",
                           "plant r.bin -> ",
                           "end -> finishing 0",
                           "written -> failed 0: the file was removed while it was received"}
            << QStringList{"r.bin:planted"};
#endif
        // There is no flush before the cancel, yet all five bytes are expected on disk: unlike a
        // drop, the peer's cancel lets the writer finish what is queued. The mark goes with the
        // file, so the second cancel is for our send.
        QTest::newRow("cancel mid-file")
            << QStringList{"begin 0 c.bin 10 -> opened", "ack A -> ",
                           "write 12345 -> written 0",   "cancel A -> cancelled 0",
                           "write 678 -> ignored",       "end -> ignored",
                           "cancel A -> our send",       "state -> idle id 0 size 10 got 5"}
            << QStringList{"c.bin:12345"};
        // What the writer has not yet written of the earlier file is dropped.
        QTest::newRow("new start takes over")
            << QStringList{"begin 0 first.bin 10 -> opened",
                           "ack A -> ",
                           "write 111 -> written 0",
                           "flush -> ",
                           "hold -> ",
                           "write 11 -> written 0",
                           "backlog -> 2",
                           "begin 1 second.bin 4 -> opened, 0 ended with 3 of 10",
                           "backlog -> 0",
                           "release -> ",
                           "ack A -> ",
                           "write 2222 -> written 1",
                           "end -> finishing 1",
                           "written -> received 1",
                           "state -> idle id 1 size 4 got 4"}
            << QStringList{"first.bin:111", "second.bin:2222"};
        // The second file gets a number before its extension, and the first keeps its content.
        QTest::newRow("same name twice")
            << QStringList{"begin 0 s.txt 1 -> opened", "write 1 -> written 0",
                           "end -> finishing 0",        "written -> received 0",
                           "begin 1 s.txt 1 -> opened", "write 2 -> written 1",
                           "end -> finishing 1",        "written -> received 1"}
            << QStringList{"s.txt:1", "s_1.txt:2"};
        // Nothing was begun, so every packet has to pass without effect and without creating a
        // file.
        QTest::newRow("stray chunk, end and cancel")
            << QStringList{"write lost -> ignored", "end -> ignored", "cancel A -> our send",
                           "drop 0 -> not ours", "state -> idle id - size 0 got 0"}
            << QStringList{};
        // Only too few bytes make a file fail. Here 6 arrive where 2 were announced; all are kept
        // and the file counts as received.
        QTest::newRow("overrun") << QStringList{"begin 0 o.bin 2 -> opened",
                                                "write abcdef -> written 0",
                                                "state -> receiving id 0 size 2 got 6",
                                                "end -> finishing 0", "written -> received 0"}
                                 << QStringList{"o.bin:abcdef"};
        // The largest 64-bit size, 2^64 - 1. The file holds only the one byte that came, so the
        // announced size must not be reserved on disk.
        QTest::newRow("largest size")
            << QStringList{"begin 0 h.bin 18446744073709551615 -> opened", "write x -> written 0",
                           "state -> receiving id 0 size 18446744073709551615 got 1",
                           "cancel A -> cancelled 0"}
            << QStringList{"h.bin:x"};
        // The first size that no longer fits a signed 64-bit number; kept in one, it would turn
        // negative.
        QTest::newRow("size 2^63")
            << QStringList{"begin 0 h.bin 9223372036854775808 -> opened",
                           "state -> receiving id 0 size 9223372036854775808 got 0",
                           "cancel A -> cancelled 0"}
            << QStringList{"h.bin:"};
        // ".." would name the parent folder. The data goes into the download folder under a fixed
        // name instead.
        QTest::newRow("unusable name")
            << QStringList{"begin 0 .. 3 -> opened", "write abc -> written 0", "end -> finishing 0",
                           "written -> received 0"}
            << QStringList{"received_file:abc"};
        // The slot keeps the id and size of the file it could not open but does not receive it.
        // The earlier ack leaves nothing behind either: the cancel is taken as one for our send.
        QTest::newRow("file cannot be created") << QStringList{"ack A -> ",
                                                               "begin-missing 0 m.bin 3 -> error",
                                                               "write abc -> ignored",
                                                               "end -> ignored",
                                                               "cancel A -> our send",
                                                               "state -> idle id 0 size 3 got 0"}
                                                << QStringList{};
        // This side's cancel: the rest of the file is dropped at once, also what the writer
        // still holds, and the peer's closing FILE_CANCEL ends the mark, once.
        QTest::newRow("dropped by this side") << QStringList{"begin 0 d.bin 10 -> opened",
                                                             "ack A -> ",
                                                             "write 12 -> written 0",
                                                             "flush -> ",
                                                             "hold -> ",
                                                             "write 345 -> written 0",
                                                             "backlog -> 3",
                                                             "drop 1 -> not ours",
                                                             "drop 0 -> dropped",
                                                             "backlog -> 0",
                                                             "drop 0 -> not ours",
                                                             "write 67 -> ignored",
                                                             "cancel A -> dropped end",
                                                             "cancel A -> our send"}
                                              << QStringList{"d.bin:12"};
        // The peer's FILE_END can cross our cancel on the wire. It ends the mark just as the
        // closing FILE_CANCEL would, so a cancel after it belongs to a send of ours.
        QTest::newRow("dropped file's end")
            << QStringList{"begin 0 e.bin 10 -> opened", "ack A -> ", "drop 0 -> dropped",
                           "end -> ignored", "cancel A -> our send"}
            << QStringList{"e.bin:"};
        // Cancelled after its FILE_END, while still being written: no report, no cancel on
        // the wire (the peer has moved on).
        QTest::newRow("dropped while being written") << QStringList{"begin 0 f.bin 3 -> opened",
                                                                    "ack A -> ",
                                                                    "hold -> ",
                                                                    "write abc -> written 0",
                                                                    "end -> finishing 0",
                                                                    "drop 0 -> not ours",
                                                                    "backlog -> 0",
                                                                    "cancel A -> our send"}
                                                     << QStringList{"f.bin:"};
        // The cancel over B must leave the mark alone, for the one over A still has to find it.
        QTest::newRow("mark of another connection")
            << QStringList{"begin 0 x.bin 10 -> opened", "ack A -> ", "drop 0 -> dropped",
                           "cancel B -> our send", "cancel A -> dropped end"}
            << QStringList{"x.bin:"};
        // Only the flushed 123 is on disk: the reset drops the queued 45, although the count still
        // tells 5.
        QTest::newRow("teardown") << QStringList{"begin 0 r.bin 10 -> opened",
                                                 "ack A -> ",
                                                 "write 123 -> written 0",
                                                 "flush -> ",
                                                 "hold -> ",
                                                 "write 45 -> written 0",
                                                 "reset -> ",
                                                 "backlog -> 0",
                                                 "write 6 -> ignored",
                                                 "end -> ignored",
                                                 "drop 0 -> not ours",
                                                 "state -> idle id - size 10 got 5"}
                                  << QStringList{"r.bin:123"};
    }
    void scripts()
    {
        QFETCH(QStringList, script);
        QFETCH(QStringList, files);
        ReceiveSlot slot;
        // The lists belong to the test object and outlive the slot, so a report left over from the
        // row before would be taken for one of this row.
        finished.clear();
        failed.clear();
        connect(slot.writer(), &FileWriter::finished, this, [this](int id, const QString &error) {
            finished.append({id, error});
        });
        connect(slot.writer(), &FileWriter::write_failed, this,
                [this](int id, const QString &error) {
                    failed.append({id, error});
                });
        QStringList expected, actual;
        for (const QString &step : script) {
            // The first arrow splits the step, and 4 is the length of " -> ". For "begin 0 a.txt 6
            // -> opened" it is found at 15, and the outcome starts at 19.
            const int arrow = step.indexOf(QLatin1String(" -> "));
            const QString call = step.left(arrow);
            expected << call + QLatin1String(" -> ") + step.mid(arrow + 4);
            // The script goes on after a wrong outcome; both lists keep the same length, and the
            // comparison below names the first step that differs.
            actual << call + QLatin1String(" -> ") + run(slot, call.split(QLatin1Char(' ')));
        }
        QCOMPARE(actual, expected);
        // Some rows end with the writer held. Released now, it would write any chunk that should
        // have been dropped, and the file comparison would show it.
        slot.writer()->hold(false);
        // Rows may end with chunks still queued, so the files are read only once nothing is left
        // to write.
        QTRY_COMPARE_WITH_TIMEOUT(slot.write_backlog()->bytes(), 0, 30000);
        QCOMPARE(stored_files(), files);
    }
};

QUILLMOOR_CORE_TEST_MAIN(TestReceiveSlot)
#include "test_receive_slot.moc"
