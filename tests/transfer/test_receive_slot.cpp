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

QString id_text(int id)
{
    return QString::number(id);
}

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
    DirectSocketPtr conn_a, conn_b;
    std::unique_ptr<LoopbackPair> pair;

    DirectSocketPtr connection(const QString &name) const
    {
        return name == QLatin1String("A") ? conn_a : conn_b;
    }

    // Performs one step and tells its outcome.
    QString run(ReceiveSlot &slot, const QStringList &words)
    {
        const QString op = words.value(0);
        if (op == QLatin1String("begin") || op == QLatin1String("begin-missing")) {
            const QString where = op == QLatin1String("begin")
                                      ? folder->path()
                                      : folder->filePath(QStringLiteral("missing"));
            const ReceiveSlot::Begin b = slot.begin(words.value(1).toInt(), words.value(2),
                                                    words.value(3).toULongLong(), where);
            return b.opened ? QStringLiteral("opened")
                            : (b.error.isEmpty() ? QStringLiteral("error without text")
                                                 : QStringLiteral("error"));
        }
        if (op == QLatin1String("ack")) {
            slot.mark_in_flight(connection(words.value(1)));
            return QString();
        }
        if (op == QLatin1String("write") || op == QLatin1String("write-limited"))
            return write(slot, op == QLatin1String("write") ? -1 : words.value(1).toInt(),
                         words.constLast().toUtf8());
        if (op == QLatin1String("end")) {
            const ReceiveSlot::End e = slot.end();
            if (e.kind == ReceiveSlot::End::Ignored)
                return QStringLiteral("ignored");
            if (e.kind == ReceiveSlot::End::Received)
                return QStringLiteral("received ") + id_text(e.transfer_id);
            return QStringLiteral("failed %1: %2").arg(id_text(e.transfer_id), e.error);
        }
        if (op == QLatin1String("cancel")) {
            const ReceiveSlot::PeerCancel c = slot.peer_cancel(connection(words.value(1)));
            if (c.kind == ReceiveSlot::PeerCancel::FileCancelled)
                return QStringLiteral("cancelled ") + id_text(c.transfer_id);
            if (c.kind == ReceiveSlot::PeerCancel::DroppedFileEnded)
                return QStringLiteral("dropped end");
            return QStringLiteral("our send");
        }
        if (op == QLatin1String("drop"))
            return slot.drop(words.value(1).toInt()) ? QStringLiteral("dropped")
                                                     : QStringLiteral("not ours");
        if (op == QLatin1String("reset")) {
            slot.reset();
            return QString();
        }
        if (op == QLatin1String("state"))
            return QStringLiteral("%1 id %2 size %3 got %4")
                .arg(slot.receiving() ? QStringLiteral("receiving") : QStringLiteral("idle"),
                     id_text(slot.transfer_id()), QString::number(slot.size()),
                     QString::number(slot.bytes_received()));
        return QStringLiteral("unknown step");
    }

    // With limit >= 0, writes past that file size fail (EFBIG), as on a full disk.
    QString write(ReceiveSlot &slot, int limit, const QByteArray &data)
    {
#ifdef _WIN32
        Q_UNUSED(limit); // the rows that need it are POSIX only
#else
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        if (limit >= 0) {
            rlimit limited = old;
            limited.rlim_cur = rlim_t(limit);
            setrlimit(RLIMIT_FSIZE, &limited);
        }
#endif
        const ReceiveSlot::Write w = slot.write(data);
#ifndef _WIN32
        if (limit >= 0)
            setrlimit(RLIMIT_FSIZE, &old);
#endif
        if (w.kind == ReceiveSlot::Write::Ignored)
            return QStringLiteral("ignored");
        if (w.kind == ReceiveSlot::Write::Written)
            return QStringLiteral("written ") + id_text(w.transfer_id);
        return QStringLiteral("failed %1: %2").arg(id_text(w.transfer_id), w.error);
    }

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
        conn_a = std::make_shared<DirectSocket>(std::move(pair->client));
        conn_b = std::make_shared<DirectSocket>(std::move(pair->server));
    }
    void init()
    {
        folder = std::make_unique<QTemporaryDir>();
    }

    void scripts_data()
    {
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<QStringList>("files");

        QTest::newRow("normal file")
            << QStringList{"begin 0 a.txt 6 -> opened", "ack A -> ",
                           "write abc -> written 0",    "write def -> written 0",
                           "end -> received 0",         "state -> idle id 0 size 6 got 6",
                           "cancel A -> our send"}
            << QStringList{"a.txt:abcdef"};
        QTest::newRow("zero-byte file")
            << QStringList{"begin 3 empty.bin 0 -> opened", "ack A -> ", "end -> received 3",
                           "state -> idle id 3 size 0 got 0"}
            << QStringList{"empty.bin:"};
#ifndef _WIN32
        // The part that fitted stays on disk; the peer's closing FILE_CANCEL is its own stop.
        QTest::newRow("write failure")
            << QStringList{"begin 0 w.bin 100 -> opened",
                           "ack A -> ",
                           "write ab -> written 0",
                           "write-limited 4 cdefgh -> failed 0: File too large",
                           "write x -> ignored",
                           "state -> idle id 0 size 100 got 2",
                           "cancel A -> dropped end",
                           "cancel A -> our send",
                           "end -> ignored"}
            << QStringList{"w.bin:abcd"};
#endif
        QTest::newRow("cancel mid-file")
            << QStringList{"begin 0 c.bin 10 -> opened", "ack A -> ",
                           "write 12345 -> written 0",   "cancel A -> cancelled 0",
                           "write 678 -> ignored",       "end -> ignored",
                           "cancel A -> our send",       "state -> idle id 0 size 10 got 5"}
            << QStringList{"c.bin:12345"};
        QTest::newRow("new start takes over") << QStringList{"begin 0 first.bin 10 -> opened",
                                                             "ack A -> ",
                                                             "write 11111 -> written 0",
                                                             "begin 1 second.bin 4 -> opened",
                                                             "ack A -> ",
                                                             "write 2222 -> written 1",
                                                             "end -> received 1",
                                                             "state -> idle id 1 size 4 got 4"}
                                              << QStringList{"first.bin:11111", "second.bin:2222"};
        QTest::newRow("same name twice")
            << QStringList{"begin 0 s.txt 1 -> opened", "write 1 -> written 0", "end -> received 0",
                           "begin 1 s.txt 1 -> opened", "write 2 -> written 1", "end -> received 1"}
            << QStringList{"s.txt:1", "s_1.txt:2"};
        QTest::newRow("stray chunk, end and cancel")
            << QStringList{"write lost -> ignored", "end -> ignored", "cancel A -> our send",
                           "drop 0 -> not ours", "state -> idle id - size 0 got 0"}
            << QStringList{};
        QTest::newRow("overrun") << QStringList{"begin 0 o.bin 2 -> opened",
                                                "write abcdef -> written 0",
                                                "state -> receiving id 0 size 2 got 6",
                                                "end -> received 0"}
                                 << QStringList{"o.bin:abcdef"};
        QTest::newRow("largest size")
            << QStringList{"begin 0 h.bin 18446744073709551615 -> opened", "write x -> written 0",
                           "state -> receiving id 0 size 18446744073709551615 got 1",
                           "end -> received 0"}
            << QStringList{"h.bin:x"};
        QTest::newRow("size 2^63")
            << QStringList{"begin 0 h.bin 9223372036854775808 -> opened",
                           "state -> receiving id 0 size 9223372036854775808 got 0",
                           "cancel A -> cancelled 0"}
            << QStringList{"h.bin:"};
        QTest::newRow("unusable name")
            << QStringList{"begin 0 .. 3 -> opened", "write abc -> written 0", "end -> received 0"}
            << QStringList{"received_file:abc"};
        QTest::newRow("file cannot be created") << QStringList{"ack A -> ",
                                                               "begin-missing 0 m.bin 3 -> error",
                                                               "write abc -> ignored",
                                                               "end -> ignored",
                                                               "cancel A -> our send",
                                                               "state -> idle id 0 size 3 got 0"}
                                                << QStringList{};
        // This side's cancel: the rest of the file is dropped on arrival, and the peer's
        // closing FILE_CANCEL ends the mark, once.
        QTest::newRow("dropped by this side")
            << QStringList{"begin 0 d.bin 10 -> opened", "ack A -> ",
                           "write 12 -> written 0",      "drop 1 -> not ours",
                           "drop 0 -> dropped",          "drop 0 -> not ours",
                           "write 34 -> ignored",        "cancel A -> dropped end",
                           "cancel A -> our send"}
            << QStringList{"d.bin:12"};
        QTest::newRow("dropped file's end")
            << QStringList{"begin 0 e.bin 10 -> opened", "ack A -> ", "drop 0 -> dropped",
                           "end -> ignored", "cancel A -> our send"}
            << QStringList{"e.bin:"};
        QTest::newRow("mark of another connection")
            << QStringList{"begin 0 x.bin 10 -> opened", "ack A -> ", "drop 0 -> dropped",
                           "cancel B -> our send", "cancel A -> dropped end"}
            << QStringList{"x.bin:"};
        QTest::newRow("teardown")
            << QStringList{"begin 0 r.bin 10 -> opened", "ack A -> ",
                           "write 123 -> written 0",     "reset -> ",
                           "write 4 -> ignored",         "end -> ignored",
                           "drop 0 -> not ours",         "state -> idle id - size 10 got 3"}
            << QStringList{"r.bin:123"};
    }
    void scripts()
    {
        QFETCH(QStringList, script);
        QFETCH(QStringList, files);
        ReceiveSlot slot;
        QStringList expected, actual;
        for (const QString &step : script) {
            const int arrow = step.indexOf(QLatin1String(" -> "));
            const QString call = step.left(arrow);
            expected << call + QLatin1String(" -> ") + step.mid(arrow + 4);
            actual << call + QLatin1String(" -> ") + run(slot, call.split(QLatin1Char(' ')));
        }
        QCOMPARE(actual, expected);
        QCOMPARE(stored_files(), files);
    }
};

QUILLMOOR_CORE_TEST_MAIN(TestReceiveSlot)
#include "test_receive_slot.moc"
