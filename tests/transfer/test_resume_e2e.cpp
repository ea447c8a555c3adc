// Resume between two real windows over loopback: a file whose transfer breaks off goes on from
// the part the receiver kept, and arrives byte for byte.

#include <QtTest>

#include <memory>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "common/tunables.h"
#include "connection/chat_tab.h"
#include "net/extension_packet.h"
#include "support/test_env.h"
#include "support/test_windows.h"
#include "transfer/file_writer.h"
#include "transfer/resume_records.h"
#include "transfer/sha256.h"
#include "transfer/transfers_model.h"
#include "transfer/transfers_table.h"
#include "transfer_fixture.h"
#include "ui/ui_hooks.h"

namespace {

// In milliseconds, and only an upper bound: each wait returns as soon as its condition holds.
constexpr int LONG_WAIT = 120000;
// 64 bits wide, so that it compares with file sizes without a conversion.
constexpr qint64 MIB = 1 << 20;

// Hashes the whole file. An unreadable one gives a text that no real digest equals, so it shows up
// in the failed comparison.
QString sha256_hex(const QString &path)
{
    const FilePrefixDigest digest = sha256_of_file(path, -1);
    return digest.ok ? digest_text(digest.digest, true) : QStringLiteral("<unreadable>");
}

// `mib` MiB that differ in every MiB: one random block, each copy numbered.
QString make_big_file(const QString &folder, const QString &name, int mib)
{
    const QString path = QDir(folder).filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    QByteArray block(MIB, Qt::Uninitialized);
    // One random block is enough, filled 4 bytes at a time.
    for (qint64 i = 0; i < MIB; i += 4)
        *reinterpret_cast<quint32 *>(block.data() + i) = QRandomGenerator::global()->generate();
    // The number overwrites the first 4 bytes of each copy. Equal blocks would hide a resume at a
    // wrong MiB; this way a block that is skipped, doubled or misplaced changes the hash.
    for (int n = 0; n < mib; ++n) {
        *reinterpret_cast<qint32 *>(block.data()) = n;
        file.write(block);
    }
    return path;
}

// The size of the first part by name, or -1 if there is none, which differs from a part that is
// still empty. Subfolders are not searched, so a file of a tree needs its own folder passed in.
qint64 part_size(const QString &folder)
{
    const QStringList parts =
        QDir(folder).entryList({QStringLiteral("*.part")}, QDir::Files, QDir::Name);
    return parts.isEmpty() ? -1 : QFileInfo(QDir(folder).filePath(parts.first())).size();
}

// Compares only the beginning, as the resume lines go on with an offset that changes from run to
// run.
bool console_has_prefix(const ConsoleCapture &console, const QString &prefix)
{
    for (const QString &line : console.lines())
        if (line.startsWith(prefix))
            return true;
    return false;
}

} // namespace

// Each test gets two connected windows in one process, each with its own download folder. Most
// tests break a transfer by holding B's writer before the connection goes, then connect again and
// check both the bytes and the console: the right bytes alone could also come from a transfer that
// began again at zero.
class TestResumeE2E : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> src, down_a, down_b;
    // A test may close one of them midway and open another on the same folder, which stands for a
    // restart of the program.
    std::unique_ptr<Quillmoor> a, b;

    // A's file to B breaks off once B's part holds a few MiB: B's writer stands still, the
    // connection goes. Returns A's row of the broken send.
    int break_off(const QString &path, bool close_receiver)
    {
        const int id = send_path(*a, path);
        // 4 MiB of a 96 MiB file: enough for a part worth resuming, and far from the end. If it
        // never gets there the result is -1, which the callers check.
        if (!QTest::qWaitFor([&] { return part_size(down_b->path()) >= 4 * MIB; }, LONG_WAIT))
            return -1;
        FileWriter *writer = b->transfer_session.receive_slot().writer();
        // Without this the rest of the file could arrive over the fast loopback before the
        // connection is gone, and nothing would be left to resume.
        writer->hold(true);
        if (close_receiver) {
            // The writer belongs to the window that goes here, so the pointer must not be used
            // after this; only the other branch releases it.
            b.reset();
        } else {
            a->disconnect_peer();
            writer->hold(false);
        }
        return id;
    }

private slots:
    void init()
    {
        // Set before the windows open and connect. cleanup() puts it back, so it does not leak
        // into other tests.
        tunables::assume_extension = true;
        src = std::make_unique<QTemporaryDir>();
        down_a = std::make_unique<QTemporaryDir>();
        down_b = std::make_unique<QTemporaryDir>();
        a = open_test_window(QStringLiteral("Alice"), down_a->path());
        b = open_test_window(QStringLiteral("Bob"), down_b->path());
        QVERIFY(connect_windows(*a, *b));
    }
    // Also runs after a failed test. The windows go before the tunables are put back, so neither
    // sees them change while it is alive; a window the test has already closed is simply null.
    void cleanup()
    {
        a.reset();
        b.reset();
        tunables::reset();
    }

    void lost_connection_resumes_data()
    {
        QTest::addColumn<bool>("busy");
        QTest::newRow("alone") << false;
        QTest::newRow("beside a file the other way and chat") << true;
    }
    void lost_connection_resumes()
    {
        QFETCH(bool, busy);
        ConsoleCapture console;
        const QString path = make_big_file(src->path(), QStringLiteral("big.bin"), 96);
        QString busy_path;
        if (busy) {
            busy_path = make_big_file(src->path(), QStringLiteral("other.bin"), 32);
            // Started first, so that B is sending when the connection breaks, and both directions
            // have something unfinished.
            send_path(*b, busy_path);
        }
        const int broken = break_off(path, false);
        QVERIFY(broken >= 0);
        // Both sides must have noticed the loss before connecting again, or the new connection
        // could meet the remains of the old one.
        QTRY_VERIFY_WITH_TIMEOUT(!a->peer_connection && !b->peer_connection, LONG_WAIT);
        const qint64 kept = part_size(down_b->path());
        QVERIFY(kept > 0);

        // The same peer again: the unfinished file goes on by itself, from the part.
        QVERIFY(connect_windows(*a, *b));
        // The chat lines go out while the files are resuming; the checks at the end see that they
        // got through beside them.
        if (busy) {
            a->chat_tab->chat_input()->setText(QStringLiteral("from a"));
            a->send_message();
            b->chat_tab->chat_input()->setText(QStringLiteral("from b"));
            b->send_message();
        }
        // The data comes in under a .part name and gets this one only when complete, so once the
        // name exists the file can be hashed.
        QTRY_VERIFY_WITH_TIMEOUT(
            QFileInfo::exists(QDir(down_b->path()).filePath(QStringLiteral("big.bin"))), LONG_WAIT);
        QCOMPARE(sha256_hex(QDir(down_b->path()).filePath(QStringLiteral("big.bin"))),
                 sha256_hex(path));
        // The equal hash does not show where the transfer began. These two lines prove that both
        // sides went on from an offset.
        QVERIFY2(console_has_prefix(console, QStringLiteral("FILE RECEIVE: Resumed at ")),
                 qPrintable(console.lines().join('\n')));
        QVERIFY(console_has_prefix(console, QStringLiteral("FILE SEND: Resumed at ")));
        QCOMPARE(part_size(down_b->path()), qint64(-1));
        if (busy) {
            QTRY_VERIFY_WITH_TIMEOUT(chat_text(*a).contains(QStringLiteral("from b")), LONG_WAIT);
            QTRY_VERIFY_WITH_TIMEOUT(chat_text(*b).contains(QStringLiteral("from a")), LONG_WAIT);
        }
    }

    void receiver_restarted_resumes()
    {
        ConsoleCapture console;
        const QString path = make_big_file(src->path(), QStringLiteral("big.bin"), 96);
        // Only B goes. A stays open, and with it the send it has to continue.
        QVERIFY(break_off(path, true) >= 0);
        // A new window with the same settings and download folder.
        b = open_test_window(QStringLiteral("Bob"), down_b->path());
        // The new window has nothing in memory of the transfer, so what it resumes from must come
        // from disk: the part and its record.
        QVERIFY(connect_windows(*a, *b));
        QTRY_VERIFY_WITH_TIMEOUT(
            QFileInfo::exists(QDir(down_b->path()).filePath(QStringLiteral("big.bin"))), LONG_WAIT);
        QCOMPARE(sha256_hex(QDir(down_b->path()).filePath(QStringLiteral("big.bin"))),
                 sha256_hex(path));
        QVERIFY2(console_has_prefix(console, QStringLiteral("FILE RECEIVE: Resumed at ")),
                 qPrintable(console.lines().join('\n')));
    }

    void file_of_a_tree_resumes_in_its_folder_data()
    {
        QTest::addColumn<bool>("restart");
        QTest::newRow("lost connection") << false;
        QTest::newRow("receiver restarted") << true;
    }
    void file_of_a_tree_resumes_in_its_folder()
    {
        // photos/a/big.bin breaks off; photos/empty/ and photos/z.txt are still queued.
        QFETCH(bool, restart);
        ConsoleCapture console;
        const QString photos = src->filePath(QStringLiteral("photos"));
        QVERIFY(QDir().mkpath(photos + QStringLiteral("/a")) &&
                QDir().mkpath(photos + QStringLiteral("/empty")));
        const QString big =
            make_big_file(photos + QStringLiteral("/a"), QStringLiteral("big.bin"), 96);
        const QString small = make_big_file(photos, QStringLiteral("z.txt"), 1);
        const QString nested = QDir(down_b->path()).filePath(QStringLiteral("photos/a"));
        // Read before anything is sent, as send_file() returns no ids here. The three entries of
        // the tree take this id and the two after it.
        const int first = a->transfer_session.next_transfer_id();
        // Answers in place of the folder dialog, which would block the test. It is taken away
        // right after use so that no later dialog gets this answer.
        ui_hooks::existing_directory = [photos](QWidget *, const QString &, const QString &) {
            return photos;
        };
        a->select_folder();
        ui_hooks::existing_directory = nullptr;
        a->send_file();
        // break_off() does not fit here: it sends a single path and looks for the part in the top
        // folder, while this part lies in photos/a.
        QVERIFY(QTest::qWaitFor([&] { return part_size(nested) >= 4 * MIB; }, LONG_WAIT));
        FileWriter *writer = b->transfer_session.receive_slot().writer();
        writer->hold(true);
        if (restart) {
            b.reset();
            b = open_test_window(QStringLiteral("Bob"), down_b->path());
        } else {
            a->disconnect_peer();
            writer->hold(false);
        }
        // Needed for both rows: after a restart, too, A has to notice that the old window is gone
        // before it can connect to the new one.
        QTRY_VERIFY_WITH_TIMEOUT(!a->peer_connection, LONG_WAIT);
        QVERIFY(connect_windows(*a, *b));
        // The whole tree arrives in its one folder, the broken file from its part, and each
        // send goes on in its own row.
        const QString arrived = QDir(nested).filePath(QStringLiteral("big.bin"));
        QTRY_VERIFY_WITH_TIMEOUT(row_status(*a, first) == QStringLiteral("Delivered") &&
                                     row_status(*a, first + 1) == QStringLiteral("Delivered") &&
                                     row_status(*a, first + 2) == QStringLiteral("Delivered"),
                                 LONG_WAIT);
        QCOMPARE(sha256_hex(arrived), sha256_hex(big));
        QCOMPARE(sha256_hex(QDir(down_b->path()).filePath(QStringLiteral("photos/z.txt"))),
                 sha256_hex(small));
        // An empty folder has no file that would bring it along, so it has to arrive as an entry
        // of its own.
        QVERIFY(QFileInfo(QDir(down_b->path()).filePath(QStringLiteral("photos/empty"))).isDir());
        // Nothing else may lie at the top: a resumed tree that took its own folder for a name
        // clash would leave a second one beside it.
        QCOMPARE(QDir(down_b->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("photos")});
        // One row for each entry of the tree. A resumed send that opened a new row would make it
        // four.
        QCOMPARE(a->transfers_table->model()->rowCount(), 3);
        QVERIFY2(console_has_prefix(console, QStringLiteral("FILE RECEIVE: Resumed at ")),
                 qPrintable(console.lines().join('\n')));
        QCOMPARE(part_size(nested), qint64(-1));
    }

    void part_has_its_record_on_disk_from_its_first_byte()
    {
        // What a process that reads the records finds at any moment of a receive, as after a
        // kill: the part's record, however soon that moment comes. Records that earlier files
        // left in the store are not this file's.
        const QDir store(b->transfer_session.resume_records()->folder());
        const auto record_files = [&store] {
            return store.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
        };
        // The names from before the send; what is new afterwards belongs to this file.
        const QStringList before = record_files();
        const QString path = make_big_file(src->path(), QStringLiteral("big.bin"), 96);
        FileWriter *writer = b->transfer_session.receive_slot().writer();
        send_path(*a, path);
        QTRY_VERIFY_WITH_TIMEOUT(part_size(down_b->path()) > 0, LONG_WAIT);
        // Keeps the file from completing while the records are read, since its record goes away at
        // the end.
        writer->hold(true);
        QStringList added;
        for (const QString &name : record_files()) {
            if (before.contains(name))
                continue;
            QFile file(store.filePath(name));
            QVERIFY(file.open(QIODevice::ReadOnly));
            QString error;
            // Decoding needs the download folder as well, and gives the reason if it refuses the
            // record.
            const auto record = decode_resume_record(file.readAll(), down_b->path(), &error);
            QVERIFY2(record, qPrintable(error));
            QCOMPARE(record->part, QStringLiteral("big.bin.part"));
            added << name;
        }
        // Exactly one: none would leave the part without a way to resume, and a second would be a
        // record too many for one file.
        QCOMPARE(added.size(), 1);
        writer->hold(false);
        QTRY_VERIFY_WITH_TIMEOUT(
            QFileInfo::exists(QDir(down_b->path()).filePath(QStringLiteral("big.bin"))), LONG_WAIT);
        // Confirmed and renamed: the record has gone.
        QTRY_VERIFY_WITH_TIMEOUT(!store.exists(added.first()), LONG_WAIT);
    }

    void changed_part_starts_again_from_zero()
    {
        ConsoleCapture console;
        const QString path = make_big_file(src->path(), QStringLiteral("big.bin"), 96);
        QVERIFY(break_off(path, false) >= 0);
        QTRY_VERIFY_WITH_TIMEOUT(!a->peer_connection && !b->peer_connection, LONG_WAIT);
        const QString part = QDir(down_b->path()).filePath(QStringLiteral("big.bin.part"));
        {
            QFile changed(part);
            // ReadWrite keeps the content, where WriteOnly would cut the file to nothing. Only the
            // first 7 bytes change and the size stays, so the difference can be found by content
            // alone.
            QVERIFY(changed.open(QIODevice::ReadWrite));
            changed.write("changed");
        }
        QVERIFY(connect_windows(*a, *b));
        QTRY_VERIFY_WITH_TIMEOUT(
            QFileInfo::exists(QDir(down_b->path()).filePath(QStringLiteral("big.bin"))), LONG_WAIT);
        QCOMPARE(sha256_hex(QDir(down_b->path()).filePath(QStringLiteral("big.bin"))),
                 sha256_hex(path));
        // The hash above would also match if the part had been good, so this line is what shows
        // that it was refused.
        QVERIFY(console.contains(QStringLiteral("FILE RECEIVE: Not resumed: the part held here is "
                                                "not the beginning of this file")));
        // The changed part was removed; the file came into a new one, and no part is left.
        QTRY_COMPARE_WITH_TIMEOUT(part_size(down_b->path()), qint64(-1), LONG_WAIT);
    }

    void offset_beyond_the_size_is_refused()
    {
        // The windows from init() are not needed: a scripted peer takes B's place, since a real
        // one would not ask for such an offset.
        a.reset();
        b.reset();
        a = open_test_window(QStringLiteral("Alice"), down_a->path());
        ConsoleCapture console;
        // The handler has to reach the peer whose constructor it is passed to. The pointer stays
        // null until that object exists, and the handler does nothing before then.
        FakePeer *peer_ptr = nullptr;
        FakePeer peer(*a, [&peer_ptr](const ReadPacket &packet, int) {
            if (packet.type != DataPacketType::XFILE_START || !peer_ptr)
                return;
            const auto payloads = peer_ptr->reader->extension_payloads(DataPacketType::XFILE_START);
            const extension::FileStart start =
                extension::decode_file_start(payloads.back().toStdString());
            // One byte past the end: for the file of 1000 bytes it asks for 1001, the smallest
            // offset that lies beyond the size.
            peer_ptr->send(
                DataPacketType::XFILE_ACK,
                QByteArray::fromStdString(extension::encode_file_ack({start.id, start.size + 1})));
        });
        peer_ptr = &peer;
        const int id =
            send_path(*a, make_file(src->path(), QStringLiteral("small.bin"), 1000, true));
        QTRY_COMPARE_WITH_TIMEOUT(
            row_status(*a, id),
            QStringLiteral("Failed: the receiver asked to resume beyond the end of the file"),
            LONG_WAIT);
        QVERIFY(console.contains(QStringLiteral(
            "FILE SEND: Refused to resume small.bin at 1001 bytes: it has only 1000 bytes")));
        // Exactly one cancel, so the peer is told once that the send is over.
        QTRY_COMPARE_WITH_TIMEOUT(
            int(peer.reader->extension_payloads(DataPacketType::XFILE_CANCEL).size()), 1,
            LONG_WAIT);
        const extension::FileCancel cancel = extension::decode_file_cancel(
            peer.reader->extension_payloads(DataPacketType::XFILE_CANCEL).front().toStdString());
        // The reason travels with the cancel, so the receiver can tell this from a user who
        // stopped the send.
        QCOMPARE(int(cancel.reason), int(extension::CancelReason::BadResume));
        // The refusal comes before any data: not a single chunk may have gone out.
        QCOMPARE(peer.reader->count(DataPacketType::FILE_CHUNK), 0);
    }
};

QUILLMOOR_TEST_MAIN(TestResumeE2E)
#include "test_resume_e2e.moc"
