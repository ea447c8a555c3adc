/*
 * Drives two chat windows through file transfers over loopback and checks what a user and a peer
 * would see: row states, tooltips, console lines, chat and the files on disk. Data-driven cases
 * run idle and again beside a large transfer the other way. QtTest calls init before each data row
 * and cleanup after it, so a row starts with fresh folders, windows and tunables. A case reads the
 * receiver's next row id, sends a file, then polls until both rows reach their final text.
 * Scripted cases replace the second window with a FakePeer that exchanges encoded packets by hand
 * and reads back what the window sent.
 */
#include <QtTest>

#include <limits>
#include <memory>

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QTemporaryDir>

#include "common/format_file_size.h"
#include "common/tunables.h"
#include "connection/chat_tab.h"
#include "connection/peer_connection.h"
#include "net/extension_packet.h"
#include "net/socket_listener.h"
#include "support/test_env.h"
#include "support/test_windows.h"
#include "transfer/file_writer.h"
#include "transfer/sha256.h"
#include "transfer/transfers_model.h"
#include "transfer/transfers_table.h"
#include "transfer/write_digest.h"
#include "transfer_fixture.h"
#include "ui/ui_hooks.h"

namespace {

// In bytes, 256 KiB. Test sizes are built from it to hit the edges: CHUNK + 1 is one full unit and
// a single byte, 3 * CHUNK ends exactly on a boundary.
constexpr qint64 CHUNK = 262144;
// In milliseconds. A QTRY wait ends as soon as its condition holds, so a generous limit costs time
// only when a case fails.
constexpr int LONG_WAIT = 60000;

// The rows of a case that runs once alone and once while files stream both ways.
void idle_and_busy_rows()
{
    // The column name and type must match the QFETCH(bool, busy) of each case that borrows these
    // rows.
    QTest::addColumn<bool>("busy");
    QTest::newRow("idle") << false;
    QTest::newRow("busy") << true;
}

// A file that can't be read gives a text that no hex digest can equal, so a comparison with a real
// digest fails with a readable message.
QString sha256_hex(const QString &path)
{
    const FilePrefixDigest digest = sha256_of_file(path, -1);
    return digest.ok ? digest_text(digest.digest, true) : QStringLiteral("<unreadable>");
}

// An ended transfer carries its digest here as "SHA-256: " followed by the hex digits; the cases
// compare that whole text.
QString status_tooltip(const Quillmoor &window, int transfer_id)
{
    return row_data(window, transfer_id, TransfersModel::COL_STATUS, Qt::ToolTipRole).toString();
}

// The rows of a window's received files that have ended, by name and status.
QStringList received_rows(const Quillmoor &window)
{
    // Sends and transfers still under way are left out, so the size of the list tells how many
    // receptions have ended, failed ones included.
    QStringList rows;
    const TransfersModel *model = window.transfers_table->model();
    for (int row = 0; row < model->rowCount(); ++row) {
        const TransfersModel::Row &r = model->at(row);
        if (r.receive && r.ended)
            rows << r.name + QStringLiteral(": ") + r.status;
    }
    return rows;
}

// The encoders return binary data in a std::string. The conversion goes by length, so zero bytes
// within a packet survive, which a conversion from a C string would cut short.
QByteArray payload(const std::string &bytes)
{
    return QByteArray::fromStdString(bytes);
}

} // namespace

// Two real windows that speak the extension to each other, or one window and a scripted peer
// that speaks it without the hello (taken for the extension), over loopback. Run twice: windows
// that do not offer encryption, then windows that encrypt (the scripted peers only in the
// first run).
class TestExtensionE2E : public QObject {
    Q_OBJECT
public:
    // The flag is fixed for a whole run of the class: init passes it to the TLS tunable, and the
    // scripted cases skip themselves when it is set.
    explicit TestExtensionE2E(bool encrypted_run = false) : encrypted(encrypted_run) {}

private:
    const bool encrypted;

    // QTemporaryDir deletes its folder when destroyed. The folders are declared ahead of the
    // windows, so that on destruction the windows go first and no folder vanishes beneath a window
    // that still uses it.
    std::unique_ptr<QTemporaryDir> src, down_a, down_b;
    std::unique_ptr<Quillmoor> a, b;

    // While `busy`, a large file streams from B to A and both sides chat, so that every
    // scenario also runs beside traffic the other way.
    int busy_id = -1;
    // Kept after the send so that expect_busy_arrived can hash the source again and compare it
    // with A's copy.
    QString busy_path;

    // Call it after connect_windows and before reading B's next transfer id: the send made here
    // takes an id in B too, and an id read earlier would name this transfer instead of the one
    // under test.
    void keep_busy()
    {
        // The cast comes before the shift, so the size is computed in 64 bits: 256 << 20 is
        // 268435456 bytes, enough to keep the stream going while the scenario starts.
        busy_path = make_file(src->path(), QStringLiteral("busy.bin"), qint64(256) << 20, false);
        busy_id = send_path(*b, busy_path);
        // Waits for bytes to flow, not just for an announcement, so that the chat sent next shares
        // the connection with file data.
        QTRY_VERIFY_WITH_TIMEOUT(row_status(*b, busy_id).startsWith(QLatin1String("Sending")),
                                 LONG_WAIT);
        chat_both_ways(QStringLiteral("during"));
    }
    // Each text names its sender and the word, as in "from a during", so a line found in the other
    // window proves both its direction and the moment it was sent.
    void chat_both_ways(const QString &word)
    {
        a->chat_tab->chat_input()->setText(QStringLiteral("from a ") + word);
        a->send_message();
        b->chat_tab->chat_input()->setText(QStringLiteral("from b ") + word);
        b->send_message();
    }
    // Ends a scenario: the background file must have arrived whole and chat must still pass both
    // ways. It can be called without a condition, since busy_id stays -1 in an idle row and the
    // function then returns at once.
    void expect_busy_arrived()
    {
        if (busy_id < 0)
            return;
        chat_both_ways(QStringLiteral("after"));
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, busy_id), QStringLiteral("Delivered"), LONG_WAIT);
        QCOMPARE(sha256_hex(QDir(down_a->path()).filePath(QStringLiteral("busy.bin"))),
                 sha256_hex(busy_path));
        QTRY_VERIFY_WITH_TIMEOUT(chat_text(*a).contains(QStringLiteral("from b after")), LONG_WAIT);
        QTRY_VERIFY_WITH_TIMEOUT(chat_text(*b).contains(QStringLiteral("from a after")), LONG_WAIT);
        // No wait is needed for the earlier words: chat keeps its order, so once "after" has
        // arrived, "during" must already be there.
        QVERIFY(chat_text(*a).contains(QStringLiteral("from b during")));
        QVERIFY(chat_text(*b).contains(QStringLiteral("from a during")));
    }

private slots:
    // The tunables are set before the windows open, so that the windows start with them. A case
    // that needs other values changes them in its own body, and cleanup undoes that.
    void init()
    {
        // A scripted peer sends no hello, so the window has to take the extension for granted, or
        // it would not use the XFILE packets with it.
        tunables::assume_extension = true;
        tunables::offer_tls = encrypted;
        // Were it taken, every file would wait this long before its end: no test would pass.
        tunables::end_pause_ms = 10 * LONG_WAIT;
        // QtTest uses one object for all rows, so members outlive a row. Without this reset an
        // idle row after a busy one would wait for a transfer its new windows never had.
        busy_id = -1;
        src = std::make_unique<QTemporaryDir>();
        down_a = std::make_unique<QTemporaryDir>();
        down_b = std::make_unique<QTemporaryDir>();
        a = open_test_window(QStringLiteral("Alice"), down_a->path());
        b = open_test_window(QStringLiteral("Bob"), down_b->path());
    }
    // Runs after failed and skipped rows as well. The windows close first, while their folders
    // still exist and the tunables still have the row's values; only then do the defaults return
    // for the next row.
    void cleanup()
    {
        a.reset();
        b.reset();
        tunables::reset();
    }

    // Eight rows: an empty file, one well below a chunk, one a single byte over a chunk (262145)
    // and one of twelve chunks and 17 bytes (3145745), each idle and busy. The size is part of the
    // row's name, as in "1000, busy".
    void confirmed_file_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("busy");
        for (const bool busy : {false, true}) {
            for (const qint64 size : {qint64(0), qint64(1000), CHUNK + 1, 12 * CHUNK + 17})
                QTest::newRow(qPrintable(QStringLiteral("%1%2").arg(size).arg(
                    busy ? QStringLiteral(", busy") : QString())))
                    << size << busy;
        }
    }
    // The plain success path from end to end: the sender may show "Delivered" only after the
    // receiver's confirmation, and both sides must show the same digest as the source file.
    void confirmed_file()
    {
        QFETCH(qint64, size);
        QFETCH(bool, busy);
        QVERIFY(connect_windows(*a, *b));
        QVERIFY(a->transfer_session.extension() && b->transfer_session.extension());
        // A peer's device id is known only on an encrypted connection. Together with the TLS check
        // below, this makes sure that the run really uses the mode it is meant to test, in either
        // direction.
        QCOMPARE(a->peer_connection->peer_device_id().isEmpty(), !encrypted);
        QCOMPARE(b->peer_socket()->tls_channel() != nullptr, encrypted);
        if (busy)
            keep_busy();
        ConsoleCapture console;
        // The name holds a space and an ampersand, which Qt treats as a shortcut mark in menus and
        // labels. It must come through unchanged in the stored file, the row's path and the chat
        // line.
        const QString path = make_file(src->path(), QStringLiteral("data &1.bin"), size, true);
        const QString digest = sha256_hex(path);
        // Reading the next id does not use it up. It has to be read before the send, because the
        // incoming transfer takes it for B's row.
        const int b_row = b->transfer_session.next_transfer_id();
        const int id = send_path(*a, path);
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*a, id), QStringLiteral("Delivered"), LONG_WAIT);
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, b_row), QStringLiteral("Complete"), LONG_WAIT);
        const QString stored = QDir(down_b->path()).filePath(QStringLiteral("data &1.bin"));
        QCOMPARE(file_bytes(stored), file_bytes(path));
        // Also holds for the empty file, where a percentage can't come from dividing by the size.
        QCOMPARE(row_progress(*a, id), 100);
        QCOMPARE(row_progress(*b, b_row), 100);
        // The whole digest in both rows' tooltips, its first 16 digits on both consoles.
        QCOMPARE(status_tooltip(*a, id), QStringLiteral("SHA-256: ") + digest);
        QCOMPARE(status_tooltip(*b, b_row), QStringLiteral("SHA-256: ") + digest);
        QVERIFY(console.contains(QStringLiteral("FILE SEND: Delivered - ") + digest.left(16)));
        QVERIFY(console.contains(QStringLiteral("FILE RECEIVE: Verified - ") + digest.left(16)));
        // Only the final name is left, and "Open" finds it.
        QVERIFY(!QFileInfo::exists(stored + QStringLiteral(".part")));
        QCOMPARE(
            row_data(*b, b_row, TransfersModel::COL_NAME, TransfersModel::PATH_ROLE).toString(),
            stored);
        QVERIFY(chat_text(*b).contains(QStringLiteral("--- Received: data &1.bin ---")));
        expect_busy_arrived();
    }

    void receiving_row_follows_a_stalled_disk_data() { idle_and_busy_rows(); }
    void receiving_row_follows_a_stalled_disk()
    {
        // The chunks reach the writer past the window's thread, and the row still follows
        // them: when the disk stands still, the row shows every byte that arrived before the
        // stream stopped, not the count of the last tenth of a second before that.
        QFETCH(bool, busy);
        // A receives nothing but the busy file here, so holding B's writer stalls only the
        // transfer under test.
        QVERIFY(connect_windows(*a, *b));
        if (busy)
            keep_busy();
        // 1 GiB, far more than may wait for the disk, so that the stream has to stop partway.
        const qint64 size = qint64(1) << 30;
        const QString path = make_file(src->path(), QStringLiteral("stalls.bin"), size, false);
        const int b_row = b->transfer_session.next_transfer_id();
        const int id = send_path(*a, path);
        const ReceiveSlot &slot = b->transfer_session.receive_slot();
        const std::shared_ptr<ChunkRoute> route = b->peer_connection->listener()->chunk_route();
        // The route's byte count shows that chunks are already passing to the writer. Holding the
        // disk before that would test a transfer that had not begun, not one that stalls midway.
        QTRY_VERIFY_WITH_TIMEOUT(route->bytes() > 0, LONG_WAIT);
        b->transfer_session.receive_slot().writer()->hold(true);
        // The stream stops once the write backlog is full; the row then has to show every
        // byte that arrived, however long ago its last update was.
        const auto arrived = [&] {
            return QStringLiteral("Receiving %1 / %2")
                .arg(format_file_size(slot.bytes_received()), format_file_size(size));
        };
        // The macro evaluates both sides again at each poll, so the expected text follows the
        // slot's count while chunks still come in. The two agree for good only once the stream has
        // stopped and the row has caught up.
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, b_row), arrived(), LONG_WAIT);
        // Shows that the hold took effect in time: had all the bytes arrived, the text above would
        // match without any stall.
        QVERIFY(slot.bytes_received() < std::uint64_t(size));
        // The held chunks can now be written. Without this neither row could reach its end, since
        // the confirmation waits for the disk.
        b->transfer_session.receive_slot().writer()->hold(false);
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*a, id), QStringLiteral("Delivered"), LONG_WAIT);
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, b_row), QStringLiteral("Complete"), LONG_WAIT);
        QCOMPARE(QFileInfo(QDir(down_b->path()).filePath(QStringLiteral("stalls.bin"))).size(),
                 size);
        QCOMPARE(row_progress(*b, b_row), 100);
        expect_busy_arrived();
    }

    void damaged_copy_data()
    {
        QTest::addColumn<bool>("busy");
        // Where the damage is: a small file's chunk, or one of a large file's that is hashed
        // beside its write.
        QTest::addColumn<qint64>("size");
        // An offset in the file. In the third row it lies two chunks past INLINE_BYTES with six
        // more chunks behind it, so the damage falls well inside the part that is hashed beside
        // its write.
        QTest::addColumn<qint64>("damaged_from");
        QTest::newRow("idle") << false << qint64(3 * CHUNK) << qint64(0);
        QTest::newRow("busy") << true << qint64(3 * CHUNK) << qint64(0);
        QTest::newRow("large, past its first MiBs")
            << false << qint64(WriteDigest::INLINE_BYTES + 8 * CHUNK)
            << qint64(WriteDigest::INLINE_BYTES + 2 * CHUNK);
    }
    void damaged_copy()
    {
        // A chunk damaged on its way (hashed as it was written) fails on both sides, and the
        // part is removed; the next file arrives whole.
        QFETCH(bool, busy);
        QFETCH(qint64, size);
        QFETCH(qint64, damaged_from);
        QVERIFY(connect_windows(*a, *b));
        if (busy)
            keep_busy();
        ConsoleCapture console;
        const QString path = make_file(src->path(), QStringLiteral("bent.bin"), size, true);
        const int b_row = b->transfer_session.next_transfer_id();
        // Armed before the send, since a small file could be written before a later call took
        // effect.
        b->transfer_session.receive_slot().writer()->damage_next_write(
            static_cast<std::uint64_t>(damaged_from));
        const int id = send_path(*a, path);
        const QString differs = QStringLiteral("Failed: the received copy differs");
        // The receiver finds the difference and its confirmation carries it back, so both rows end
        // with the same words.
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, b_row), differs, LONG_WAIT);
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*a, id), differs, LONG_WAIT);
        QVERIFY(!QFileInfo::exists(QDir(down_b->path()).filePath(QStringLiteral("bent.bin"))));
        QVERIFY(!QFileInfo::exists(QDir(down_b->path()).filePath(QStringLiteral("bent.bin.part"))));
        // The sender's tooltip begins with the digest of what it sent. Only the start is compared,
        // so more text may follow it.
        QVERIFY(status_tooltip(*a, id).startsWith(QStringLiteral("SHA-256: ") + sha256_hex(path)));
        // "SHA-256: " is 9 characters long, so mid(9, 16) takes the first 16 digits of the digest
        // in B's tooltip. That is the digest of the damaged copy, which the test can't compute
        // from the source.
        QVERIFY(console.contains(QStringLiteral("FILE SEND: The received copy differs - sent ") +
                                 sha256_hex(path).left(16) + QStringLiteral(", received ") +
                                 status_tooltip(*b, b_row).mid(9, 16)));
        QVERIFY(!chat_text(*b).contains(QStringLiteral("--- Received: bent.bin")));
        // A failed copy must not block the queue or end the connection: this file goes over the
        // same one.
        const QString next = make_file(src->path(), QStringLiteral("next.bin"), CHUNK + 3, true);
        const int next_id = send_path(*a, next);
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*a, next_id), QStringLiteral("Delivered"), LONG_WAIT);
        expect_busy_arrived();
    }

    void queue_without_pause_data() { idle_and_busy_rows(); }
    void queue_without_pause()
    {
        // The pause before each end is ten minutes long here: a queue that took it would
        // not end within the wait.
        QFETCH(bool, busy);
        QVERIFY(connect_windows(*a, *b));
        if (busy)
            keep_busy();
        // Twenty files named q00.bin to q19.bin, with sizes from 4096 to 4115 bytes. As no two
        // sizes are equal, files stored under each other's names would be noticed.
        QStringList paths;
        for (int i = 0; i < 20; ++i)
            paths << make_file(src->path(),
                               QStringLiteral("q%1.bin").arg(i, 2, 10, QLatin1Char('0')), 4096 + i,
                               true);
        // Stands in for the file dialog. The hook is global and refers to the local list, so it
        // has to be cleared before this function returns.
        ui_hooks::open_file_names = [&paths](QWidget *, const QString &, const QString &) {
            return paths;
        };
        a->select_file();
        ui_hooks::open_file_names = nullptr;
        // Ids are handed out by send_file, not by the selection, so the value read here belongs to
        // the first file and the twenty rows are first to first + 19.
        const int first = a->transfer_session.next_transfer_id();
        a->send_file();
        // A single pause would last 600000 ms against a limit of 60000 ms for each wait, so even
        // one pause in the queue makes a wait run out.
        for (int i = 0; i < paths.size(); ++i)
            QTRY_COMPARE_WITH_TIMEOUT(row_status(*a, first + i), QStringLiteral("Delivered"),
                                      LONG_WAIT);
        for (const QString &path : paths)
            QCOMPARE(file_bytes(QDir(down_b->path()).filePath(QFileInfo(path).fileName())),
                     file_bytes(path));
        expect_busy_arrived();
    }

    void refusal_names_its_reason_data() { idle_and_busy_rows(); }
    void refusal_names_its_reason()
    {
        // The receiver's download folder is missing: the sender's row says so, at once.
        QFETCH(bool, busy);
        QVERIFY(connect_windows(*a, *b));
        if (busy)
            keep_busy();
        // The path is only composed, never created, so B is set to a folder that does not exist.
        const QString gone = QDir(down_b->path()).filePath(QStringLiteral("gone"));
        ui_hooks::existing_directory = [gone](QWidget *, const QString &, const QString &) {
            return gone;
        };
        // Takes the new folder through the same action as a user, with the hook answering in place
        // of the dialog. The hook is cleared straight afterwards so that it answers no other
        // request.
        b->browse_download_folder();
        ui_hooks::existing_directory = nullptr;
        const int id = send_path(*a, make_file(src->path(), QStringLiteral("m.bin"), 1000, true));
        QTRY_COMPARE_WITH_TIMEOUT(
            row_status(*a, id), QStringLiteral("Failed: the receiver's download folder is missing"),
            LONG_WAIT);
        // Puts B back on its real folder, which the fixture still owns.
        ui_hooks::existing_directory = [this](QWidget *, const QString &, const QString &) {
            return down_b->path();
        };
        b->browse_download_folder();
        ui_hooks::existing_directory = nullptr;
        // The busy file was created before the folder went: it arrives where it began.
        expect_busy_arrived();
    }

    void receiver_cancel_and_decline_data()
    {
        // The literals streamed into this column are turned into QString by QtTest, which matches
        // the type that the case fetches.
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("busy");
        for (const bool busy : {false, true}) {
            const QString suffix = busy ? QStringLiteral(", busy") : QString();
            QTest::newRow(qPrintable(QStringLiteral("cancel") + suffix)) << "cancel" << busy;
            QTest::newRow(qPrintable(QStringLiteral("sender's cancel") + suffix))
                << "sender" << busy;
            QTest::newRow(qPrintable(QStringLiteral("decline") + suffix)) << "decline" << busy;
        }
    }
    // Three ways to stop a file before its end, each with its own wording in the other side's row.
    // Afterwards a small file must pass, which shows that both sides have left the stopped
    // transfer behind.
    void receiver_cancel_and_decline()
    {
        // Named by its id, the receiver's refusal reaches the sender also while a send of the
        // receiver's own is announced.
        QFETCH(QString, how);
        QFETCH(bool, busy);
        QVERIFY(connect_windows(*a, *b));
        if (busy)
            keep_busy();
        // Set before the send: the question is put when the file is announced, so a later tick
        // would come after the file had been let in.
        if (how == QLatin1String("decline"))
            b->file_transfer_tab->ask_before_receiving_box()->setChecked(true);
        // 2 GiB, so that the file is still under way when the cancel comes. The shift is done in
        // 64 bits, as 2 << 30 does not fit a 32-bit int.
        const QString path =
            make_file(src->path(), QStringLiteral("big.bin"), qint64(2) << 30, false);
        const int b_row = b->transfer_session.next_transfer_id();
        const int id = send_path(*a, path);
        if (how == QLatin1String("cancel")) {
            QTRY_VERIFY_WITH_TIMEOUT(row_status(*b, b_row).startsWith(QLatin1String("Receiving")),
                                     LONG_WAIT);
            b->cancel_transfer(b_row);
            QTRY_COMPARE_WITH_TIMEOUT(row_status(*a, id),
                                      QStringLiteral("Failed: Cancelled by receiver"), LONG_WAIT);
            QCOMPARE(row_status(*b, b_row), QStringLiteral("Cancelled"));
            // A user's cancel keeps nothing: no part to resume, no record of one.
            QTRY_VERIFY_WITH_TIMEOUT(
                !QFileInfo::exists(QDir(down_b->path()).filePath(QStringLiteral("big.bin.part"))),
                LONG_WAIT);
        } else if (how == QLatin1String("sender")) {
            QTRY_VERIFY_WITH_TIMEOUT(row_status(*b, b_row).startsWith(QLatin1String("Receiving")),
                                     LONG_WAIT);
            a->cancel_transfer(id);
            QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, b_row),
                                      QStringLiteral("Failed: Cancelled by sender"), LONG_WAIT);
            // The sender's queue must come to rest after its own cancel; otherwise the next file
            // would wait behind the cancelled one.
            QTRY_VERIFY_WITH_TIMEOUT(a->send_queue.is_idle(), LONG_WAIT);
            QCOMPARE(row_status(*a, id), QStringLiteral("Cancelled"));
            QVERIFY(chat_text(*b).contains(QStringLiteral("--- Transfer cancelled by peer ---")));
            // Nor does the sender's: the part and its record go.
            QTRY_VERIFY_WITH_TIMEOUT(
                !QFileInfo::exists(QDir(down_b->path()).filePath(QStringLiteral("big.bin.part"))),
                LONG_WAIT);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, b_row),
                                      QStringLiteral("Waiting for your answer"), LONG_WAIT);
            QVERIFY(choose_in_row_menu(*b, b_row, QStringLiteral("&Decline")));
            QTRY_COMPARE_WITH_TIMEOUT(row_status(*a, id),
                                      QStringLiteral("Failed: Declined by receiver"), LONG_WAIT);
            // The next file gets no answer from the test, so with the question still switched on
            // it would wait and never be delivered.
            b->file_transfer_tab->ask_before_receiving_box()->setChecked(false);
        }
        const QString next = make_file(src->path(), QStringLiteral("next.bin"), CHUNK + 3, true);
        const int next_id = send_path(*a, next);
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*a, next_id), QStringLiteral("Delivered"), LONG_WAIT);
        expect_busy_arrived();
    }

    void held_file_is_not_abandoned_data() { idle_and_busy_rows(); }
    void held_file_is_not_abandoned()
    {
        // The receiver's reminders restart the sender's wait, well beyond its time-out.
        QFETCH(bool, busy);
        // The time-out is made much longer than the interval: at 400 ms about seven reminders fall
        // within 3000 ms, so one late reminder does not let the sender give up. cleanup restores
        // both values.
        tunables::ack_timeout_ms = 3000;
        tunables::waiting_interval_ms = 400;
        QVERIFY(connect_windows(*a, *b));
        if (busy)
            keep_busy();
        b->file_transfer_tab->ask_before_receiving_box()->setChecked(true);
        ConsoleCapture console;
        const QString path = make_file(src->path(), QStringLiteral("held.bin"), 1000, true);
        const int b_row = b->transfer_session.next_transfer_id();
        const int id = send_path(*a, path);
        const QString again = QStringLiteral("FILE SEND: The receiver has not answered yet; "
                                             "waiting again for transfer #%1")
                                  .arg(id);
        // Three time-outs' worth of reminders.
        QTRY_VERIFY_WITH_TIMEOUT(console.lines().count(again) >= 24, LONG_WAIT);
        // Still the same state after all that time, and the acceptance below must still lead to a
        // normal delivery.
        QCOMPARE(row_status(*a, id), QStringLiteral("Waiting for ACK..."));
        QVERIFY(choose_in_row_menu(*b, b_row, QStringLiteral("&Accept")));
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*a, id), QStringLiteral("Delivered"), LONG_WAIT);
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, b_row), QStringLiteral("Complete"), LONG_WAIT);
        b->file_transfer_tab->ask_before_receiving_box()->setChecked(false);
        expect_busy_arrived();
    }

    void connection_lost_before_confirmation()
    {
        // B's disk stands still, so that no confirmation can come; then the connection goes.
        QVERIFY(connect_windows(*a, *b));
        ConsoleCapture console;
        // Held before the send: 1000 bytes would otherwise be written and confirmed before the
        // test could cut the connection.
        b->transfer_session.receive_slot().writer()->hold(true);
        const QString path = make_file(src->path(), QStringLiteral("late.bin"), 1000, true);
        const int id = send_path(*a, path);
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*a, id),
                                  QStringLiteral("Sent, waiting for confirmation"), LONG_WAIT);
        // All the bytes have left by now and only the confirmation is missing, so the row no
        // longer offers a cancel.
        QVERIFY(!row_cancel_enabled(*a, id));
        // The outcome is unknown to the sender: the row must claim neither a delivery nor a
        // failure, and it keeps the digest so that the copy can be compared by hand.
        b->disconnect_peer();
        QTRY_COMPARE_WITH_TIMEOUT(
            row_status(*a, id), QStringLiteral("Sent, not confirmed (connection lost)"), LONG_WAIT);
        QCOMPARE(status_tooltip(*a, id), QStringLiteral("SHA-256: ") + sha256_hex(path));
        QVERIFY(console.contains(QStringLiteral("FILE SEND: Sent, not confirmed (connection "
                                                "lost) - ") +
                                 sha256_hex(path).left(16)));
        // The writer is released before cleanup destroys B's window.
        b->transfer_session.receive_slot().writer()->hold(false);
    }

    // A scripted receiver: a late acknowledgement of a send that timed out is never taken by
    // the next send, and a receiver's cancel that crosses the next XFILE_START stops only its
    // own file.
    void ids_keep_files_apart()
    {
        if (encrypted)
            QSKIP("a scripted peer: in the clear only");
        // Short, because the first send is meant to run into it.
        tunables::ack_timeout_ms = 1500;
        ConsoleCapture console;
        FakePeer peer(*a);
        QVERIFY(a->transfer_session.extension());
        // Asks the reader afresh on each call, so that a QTRY wait sees new packets. The payloads
        // are in order of arrival, so starts()[1] belongs to the second file.
        const auto starts = [&] {
            return peer.reader->extension_payloads(DataPacketType::XFILE_START);
        };
        const auto send_x = [&](DataPacketType type, const std::string &bytes) {
            peer.send(type, payload(bytes));
        };
        peer.send(DataPacketType::CHAT, "hello from the script");

        // 1. No answer: the send times out and closes its file on the wire.
        const int first =
            send_path(*a, make_file(src->path(), QStringLiteral("one.bin"), 10, true));
        QTRY_COMPARE_WITH_TIMEOUT(
            row_status(*a, first),
            QStringLiteral("Failed: Receiver did not acknowledge - transfer cancelled"), LONG_WAIT);
        // 2. The next file; the late acknowledgement of the first comes while it waits.
        const QString second_path =
            make_file(src->path(), QStringLiteral("two.bin"), 3 * CHUNK, true);
        // Longer than LONG_WAIT, so that the second and third sends can't time out while the test
        // waits for something else. It is set only now, after the first send has failed by the
        // short one.
        tunables::ack_timeout_ms = 90000;
        const int second = send_path(*a, second_path);
        QTRY_COMPARE_WITH_TIMEOUT(int(starts().size()), 2, LONG_WAIT);
        QCOMPARE(extension::decode_file_start(starts()[1].toStdString()).id, std::uint32_t(second));
        send_x(DataPacketType::XFILE_ACK, extension::encode_file_ack({std::uint32_t(first), 0}));
        QTRY_VERIFY_WITH_TIMEOUT(
            console.contains(QStringLiteral("FILE SEND: Acknowledgement for transfer #%1, which "
                                            "is not waiting for one, ignored")
                                 .arg(first)),
            LONG_WAIT);
        QCOMPARE(row_status(*a, second), QStringLiteral("Waiting for ACK..."));
        // Not one chunk may leave before the right acknowledgement; a chunk here would mean that
        // the late one had been taken for the second file.
        QCOMPARE(peer.reader->count(DataPacketType::FILE_CHUNK), 0);
        // Its own acknowledgement lets it go; it ends with its digest.
        send_x(DataPacketType::XFILE_ACK, extension::encode_file_ack({std::uint32_t(second), 0}));
        QTRY_COMPARE_WITH_TIMEOUT(
            int(peer.reader->extension_payloads(DataPacketType::XFILE_END).size()), 1, LONG_WAIT);
        const extension::FileDigest end = extension::decode_file_digest(
            peer.reader->extension_payloads(DataPacketType::XFILE_END)[0].toStdString());
        QCOMPARE(end.id, std::uint32_t(second));
        QCOMPARE(digest_text(end.digest, true), sha256_hex(second_path));
        // The chunks the peer collected make up exactly the second file: the first was never
        // acknowledged, so it added none.
        QCOMPARE(peer.reader->content(), file_bytes(second_path));

        // 3. A third file starts at once; the receiver's cancel of the second crosses its
        // XFILE_START and ends the second alone.
        const int third =
            send_path(*a, make_file(src->path(), QStringLiteral("three.bin"), 100, true));
        // The third start comes although the second file is still unconfirmed: a file that waits
        // for its confirmation does not hold up the queue.
        QTRY_COMPARE_WITH_TIMEOUT(int(starts().size()), 3, LONG_WAIT);
        send_x(DataPacketType::XFILE_CANCEL,
               extension::encode_file_cancel({std::uint32_t(second), extension::Side::Receiver,
                                              extension::CancelReason::WriteFailed}));
        // The cancel reaches a file whose bytes have all been sent. It still counts, since the
        // receiver had not confirmed it, and the reason in the packet becomes the row's text.
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*a, second),
                                  QStringLiteral("Failed: the receiver could not write the file"),
                                  LONG_WAIT);
        QCOMPARE(row_status(*a, third), QStringLiteral("Waiting for ACK..."));
        send_x(DataPacketType::XFILE_ACK, extension::encode_file_ack({std::uint32_t(third), 0}));
        QTRY_COMPARE_WITH_TIMEOUT(
            int(peer.reader->extension_payloads(DataPacketType::XFILE_END).size()), 2, LONG_WAIT);
        const extension::FileDigest third_end = extension::decode_file_digest(
            peer.reader->extension_payloads(DataPacketType::XFILE_END)[1].toStdString());
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*a, third),
                                  QStringLiteral("Sent, waiting for confirmation"), LONG_WAIT);
        // A confirmation that names the wrong file changes nothing; the right one delivers.
        send_x(DataPacketType::XFILE_CONFIRM,
               extension::encode_file_confirm({std::uint32_t(second), false, third_end.digest}));
        // Sent after the wrong one on the same connection, so once the third row says "Delivered"
        // the wrong one has been dealt with too, and the checks below need no wait.
        send_x(DataPacketType::XFILE_CONFIRM,
               extension::encode_file_confirm({std::uint32_t(third), false, third_end.digest}));
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*a, third), QStringLiteral("Delivered"), LONG_WAIT);
        QCOMPARE(row_status(*a, second),
                 QStringLiteral("Failed: the receiver could not write the file"));
        QVERIFY(console.contains(
            QStringLiteral("FILE SEND: Confirmation for unknown transfer #%1 ignored")
                .arg(second)));
        // Sent before the first file, this line shows that ordinary chat got through beside the
        // scripted transfers.
        QVERIFY(chat_text(*a).contains(QStringLiteral("hello from the script")));
    }

    // What a broken or hostile peer may send on the extension's packets: a console line each,
    // nothing else changes, and what was complete stays.
    void bad_input_data()
    {
        // The packet type is kept as an int in the table and cast back when the packet is sent.
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("connection_ends");
        const extension::Digest zero{};
        QTest::newRow("confirmation for an unknown id")
            << int(DataPacketType::XFILE_CONFIRM)
            << payload(extension::encode_file_confirm({77, false, zero}))
            << "FILE SEND: Confirmation for unknown transfer #77 ignored" << false;
        // The side in a cancel tells who stopped, and with it which table the id belongs to: a
        // receiver's cancel is looked up among A's sends, a sender's among A's receptions. The
        // same packet type therefore gives a FILE SEND line here and a FILE RECEIVE line in the
        // next row.
        QTest::newRow("receiver's cancel for an unknown id")
            << int(DataPacketType::XFILE_CANCEL)
            << payload(extension::encode_file_cancel(
                   {78, extension::Side::Receiver, extension::CancelReason::User}))
            << "FILE SEND: Cancel for unknown transfer #78 ignored" << false;
        QTest::newRow("sender's cancel for an unknown id")
            << int(DataPacketType::XFILE_CANCEL)
            << payload(extension::encode_file_cancel(
                   {79, extension::Side::Sender, extension::CancelReason::User}))
            << "FILE RECEIVE: Cancel of unknown transfer #79 ignored" << false;
        QTest::newRow("end of an unknown id")
            << int(DataPacketType::XFILE_END) << payload(extension::encode_file_digest({80, zero}))
            << "FILE RECEIVE: End of unknown transfer #80 ignored" << false;
        QTest::newRow("acknowledgement for an unknown id")
            << int(DataPacketType::XFILE_ACK) << payload(extension::encode_file_ack({81, 0}))
            << "FILE SEND: Acknowledgement for transfer #81, which is not waiting for one, ignored"
            << false;
        // One byte short, so the packet can't be decoded at all. Unlike an unknown id, which is
        // only reported, this ends the connection. The expected line is just the beginning of the
        // message.
        QTest::newRow("digest of the wrong length")
            << int(DataPacketType::XFILE_END)
            << payload(extension::encode_file_digest({82, zero})).chopped(1)
            << "Connection lost: Listener error: " << true;
    }
    void bad_input()
    {
        if (encrypted)
            QSKIP("a scripted peer: in the clear only");
        QFETCH(int, type);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, line);
        QFETCH(bool, connection_ends);
        ConsoleCapture console;
        FakePeer peer(*a);
        // A file that is complete before the bad packet stays so.
        const QString path = make_file(src->path(), QStringLiteral("done.bin"), 5000, true);
        // The script plays a complete receiver first: acknowledge the start, take the digest from
        // the end packet and send it back as the confirmation.
        const int done = send_path(*a, path);
        QTRY_COMPARE_WITH_TIMEOUT(
            int(peer.reader->extension_payloads(DataPacketType::XFILE_START).size()), 1, LONG_WAIT);
        peer.send(DataPacketType::XFILE_ACK,
                  payload(extension::encode_file_ack({std::uint32_t(done), 0})));
        QTRY_COMPARE_WITH_TIMEOUT(
            int(peer.reader->extension_payloads(DataPacketType::XFILE_END).size()), 1, LONG_WAIT);
        const extension::FileDigest end = extension::decode_file_digest(
            peer.reader->extension_payloads(DataPacketType::XFILE_END)[0].toStdString());
        peer.send(DataPacketType::XFILE_CONFIRM,
                  payload(extension::encode_file_confirm({end.id, false, end.digest})));
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*a, done), QStringLiteral("Delivered"), LONG_WAIT);

        peer.send(static_cast<DataPacketType>(type), bytes);
        // filter() finds the text inside longer lines, which the last row needs because it gives
        // only the start of the message.
        QTRY_VERIFY_WITH_TIMEOUT(console.lines().filter(line).size() > 0 || console.contains(line),
                                 LONG_WAIT);
        QCOMPARE(row_status(*a, done), QStringLiteral("Delivered"));
        if (connection_ends) {
            // The window gives up the socket some time after the line is written, so this is
            // waited for. The checks below need a live connection and don't apply to this row.
            QTRY_VERIFY_WITH_TIMEOUT(!a->peer_socket(), LONG_WAIT);
            return;
        }
        // The connection goes on: chat and a file both ways still work.
        peer.send(DataPacketType::CHAT, "still here");
        QTRY_VERIFY_WITH_TIMEOUT(chat_text(*a).contains(QStringLiteral("still here")), LONG_WAIT);
        QVERIFY(a->peer_socket());
    }

    void impossible_modification_time()
    {
        if (encrypted)
            QSKIP("a scripted peer: in the clear only");
        // Said on the console; the file is received and confirmed all the same.
        ConsoleCapture console;
        FakePeer peer(*a);
        // 3003 bytes with a distinct ending, few enough to go out as one chunk.
        const QByteArray bytes = QByteArray(3000, 'x') + QByteArray("end");
        Sha256 hash;
        hash.update(bytes.constData(), std::size_t(bytes.size()));
        const extension::Digest digest = hash.finish();
        extension::FileStart start;
        // The id on the wire is the sender's choice and is separate from A's own row id, which is
        // read below. The packets and the console line use 5, the table uses the row id.
        start.id = 5;
        start.size = std::uint64_t(bytes.size());
        // The lowest 64-bit value, -9223372036854775808, which arithmetic such as negation would
        // overflow. The console line must print it in full.
        start.mtime_ms = std::numeric_limits<std::int64_t>::min();
        start.path = "odd.bin";
        const int row = a->transfer_session.next_transfer_id();
        peer.send(DataPacketType::XFILE_START, payload(extension::encode_file_start(start)));
        QTRY_COMPARE_WITH_TIMEOUT(
            int(peer.reader->extension_payloads(DataPacketType::XFILE_ACK).size()), 1, LONG_WAIT);
        QCOMPARE(extension::decode_file_ack(
                     peer.reader->extension_payloads(DataPacketType::XFILE_ACK)[0].toStdString())
                     .id,
                 std::uint32_t(5));
        // Checked without a wait: the acknowledgement has arrived, and the line has to be written
        // before that is sent.
        QVERIFY(console.contains(
            QStringLiteral("FILE RECEIVE: Transfer #5 announces an impossible modification time "
                           "(-9223372036854775808 ms); the file is received all the same")));
        // A chunk packet holds only file bytes and no id, so it belongs to the file opened last.
        // It must therefore come between that file's start and its end.
        peer.send(DataPacketType::FILE_CHUNK, bytes);
        peer.send(DataPacketType::XFILE_END, payload(extension::encode_file_digest({5, digest})));
        QTRY_COMPARE_WITH_TIMEOUT(
            int(peer.reader->extension_payloads(DataPacketType::XFILE_CONFIRM).size()), 1,
            LONG_WAIT);
        const extension::FileConfirm confirm = extension::decode_file_confirm(
            peer.reader->extension_payloads(DataPacketType::XFILE_CONFIRM)[0].toStdString());
        // The confirmation returns the sender's id along with the digest the receiver worked out
        // for itself, which equals the one announced.
        QCOMPARE(confirm.id, std::uint32_t(5));
        QVERIFY(!confirm.differs);
        QVERIFY(confirm.digest == digest);
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*a, row), QStringLiteral("Complete"), LONG_WAIT);
        QCOMPARE(file_bytes(QDir(down_a->path()).filePath(QStringLiteral("odd.bin"))), bytes);
    }

    void lying_sender_and_taken_name()
    {
        if (encrypted)
            QSKIP("a scripted peer: in the clear only");
        // A sender whose digest does not match: the copy differs and its part is removed. A
        // name taken while the file came in is never overwritten: the next free one is used.
        ConsoleCapture console;
        FakePeer peer(*a);
        const QByteArray bytes(4000, 'y');
        Sha256 hash;
        hash.update(bytes.constData(), std::size_t(bytes.size()));
        const extension::Digest right = hash.finish();
        extension::Digest wrong = right;
        // One flipped bit is enough for a mismatch, while the file's bytes themselves arrive
        // intact.
        wrong[0] ^= 1;
        const QString taken = QDir(down_a->path()).filePath(QStringLiteral("t.bin"));
        // The ids also serve as counters: after round n the peer has n acknowledgements and n
        // confirmations, and the newest confirmation is at index n - 1.
        for (const std::uint32_t id : {std::uint32_t(1), std::uint32_t(2)}) {
            extension::FileStart start;
            start.id = id;
            start.size = std::uint64_t(bytes.size());
            start.mtime_ms = 1700000000000;
            // The sender names a subfolder, but the file is stored directly in the download
            // folder: the entries expected below are t.bin and t_1.bin, with no dir.
            start.path = "dir/t.bin";
            const int row = a->transfer_session.next_transfer_id();
            peer.send(DataPacketType::XFILE_START, payload(extension::encode_file_start(start)));
            QTRY_COMPARE_WITH_TIMEOUT(
                int(peer.reader->extension_payloads(DataPacketType::XFILE_ACK).size()), int(id),
                LONG_WAIT);
            // Created after the acknowledgement, when the transfer has begun and the name was
            // still free. The clash can thus be found only when the finished part gets its final
            // name.
            if (id == 2) {
                QVERIFY(make_file(down_a->path(), QStringLiteral("t.bin"), 3, true) == taken);
            }
            peer.send(DataPacketType::FILE_CHUNK, bytes);
            peer.send(DataPacketType::XFILE_END,
                      payload(extension::encode_file_digest({id, id == 1 ? wrong : right})));
            QTRY_COMPARE_WITH_TIMEOUT(
                int(peer.reader->extension_payloads(DataPacketType::XFILE_CONFIRM).size()), int(id),
                LONG_WAIT);
            const extension::FileConfirm confirm = extension::decode_file_confirm(
                peer.reader->extension_payloads(DataPacketType::XFILE_CONFIRM)[id - 1]
                    .toStdString());
            QCOMPARE(confirm.id, id);
            QCOMPARE(confirm.differs, id == 1);
            // Holds in both rounds: the receiver reports the digest of the bytes it got, not the
            // one it was told, so in the first round it differs from what the sender claimed.
            QVERIFY(confirm.digest == right);
            if (id == 1) {
                QTRY_COMPARE_WITH_TIMEOUT(row_status(*a, row),
                                          QStringLiteral("Failed: the received copy differs"),
                                          LONG_WAIT);
                // The folder is empty again, with neither the file nor its part left, so the
                // second round starts with the name free.
                QCOMPARE(folder_entries(down_a->path()), QStringList());
            } else {
                QTRY_COMPARE_WITH_TIMEOUT(row_status(*a, row), QStringLiteral("Complete"),
                                          LONG_WAIT);
                QCOMPARE(folder_entries(down_a->path()), (QStringList{"t.bin", "t_1.bin"}));
                QCOMPARE(file_bytes(QDir(down_a->path()).filePath(QStringLiteral("t_1.bin"))),
                         bytes);
                // The three bytes put there during the transfer are untouched, while the 4000
                // received bytes went to t_1.bin.
                QCOMPARE(file_bytes(taken).size(), 3);
            }
        }
        // The failed round counts too: one row ended as a differing copy, the other as complete.
        QCOMPARE(received_rows(*a).size(), 2);
    }
};

// The class is declared in a source file, so the moc output included below has to come after it;
// without that, the signals and slots code that Q_OBJECT asks for would be undefined.
QUILLMOOR_TEST_MAIN_PLAIN_AND_ENCRYPTED(TestExtensionE2E)
#include "test_extension_e2e.moc"
