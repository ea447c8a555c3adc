/*
 * Drives two complete application windows in one process, A and B, connected over loopback, and
 * checks file transfers from the outside: row status, progress, chat lines, console output and the
 * bytes on disk. A new pair of windows and folders is made for each test and data row, so transfer
 * ids start again from 0. A test queues a file in one window, lets the event loop run inside the
 * QTRY macros until the rows report an ending, and then compares files. Sender and receiver finish
 * independently, so a test must wait for the side whose result it reads. Tests that break a
 * transfer off mostly end by sending one more file, which shows that the connection is still
 * usable.
 */
#include <QtTest>

#include <memory>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTemporaryDir>
#include <QUrl>

#include "app/app_constants.h"
#include "common/settings_store.h"
#include "common/tunables.h"
#include "support/test_env.h"
#include "support/test_windows.h"
#include "transfer/file_transfer_manager.h"
#include "transfer/file_writer.h"
#include "transfer/transfers_model.h"
#include "transfer/transfers_table.h"
#include "transfer_fixture.h"
#include "ui/ui_hooks.h"

namespace {
// 256 KiB. Test sizes are built from it so that they fall on, just past or well past a chunk
// boundary.
constexpr qint64 CHUNK = 262144;
// Upper bound in milliseconds for the QTRY macros. They poll while running the event loop and go
// on as soon as the condition holds, so a generous value costs time just when a test fails.
constexpr int LONG_WAIT = 60000;
} // namespace

// Two real windows connected over loopback, each with its own download folder.
class TestTransferE2E : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> src, down_a, down_b;
    // Declared after the folders, so that even without cleanup() the windows are destroyed first
    // and the folders they write to last.
    std::unique_ptr<Quillmoor> a, b;

private slots:
    // Qt Test runs this before each test function and again before each data row. The tunables are
    // set before the windows open, so that everything the windows do already runs under them.
    void init()
    {
        // Files between two instances that speak the basic protocol to each other; the
        // extension has tests of its own.
        tunables::offer_extension = false;
        tunables::end_pause_ms = 20;
        // Assigning a new QTemporaryDir deletes the previous one with its contents. That is why
        // cleanup() closes the windows first: by now no window still works in the old folders.
        src = std::make_unique<QTemporaryDir>();
        down_a = std::make_unique<QTemporaryDir>();
        down_b = std::make_unique<QTemporaryDir>();
        a = open_test_window(QStringLiteral("Alice"), down_a->path());
        b = open_test_window(QStringLiteral("Bob"), down_b->path());
        // When this fails, Qt Test skips the test function, so the tests may take a live
        // connection for granted.
        QVERIFY(connect_windows(*a, *b));
    }
    // Runs after a failed check too, since a failing QVERIFY or QCOMPARE merely returns from the
    // test function. Tests that shorten ack_timeout_ms therefore cannot pass the short wait on to
    // the next test.
    void cleanup()
    {
        // Both windows go before the tunables are reset, so the test's timings stay in force while
        // the windows shut down.
        a.reset();
        b.reset();
        tunables::reset();
    }

    void arrives_byte_for_byte_data()
    {
        // The sizes cover the chunk edges: nothing at all, less than one chunk, exactly 262144
        // bytes, one byte more (a second chunk holding a single byte), and 3145745 bytes, which is
        // twelve full chunks and a last one of 17 bytes. The size itself names the row.
        QTest::addColumn<qint64>("size");
        for (const qint64 size : {qint64(0), qint64(1000), CHUNK, CHUNK + 1, 3 * CHUNK * 4 + 17})
            QTest::newRow(qPrintable(QString::number(size))) << size;
    }
    void arrives_byte_for_byte()
    {
        QFETCH(qint64, size);
        // A name that every system allows, with a character that HTML must escape.
        const QString path = make_file(src->path(), QStringLiteral("data &1.bin"), size, true);
        const int id = send_path(*a, path);
        // Checked before the event loop runs again: queueing the file uses up the choice at once,
        // not when the transfer ends.
        QVERIFY(!a->file_transfer_tab->send_file_button()->isEnabled());
        // Both rows are awaited, because A's send can be complete while B's writer still has the
        // file open. The bytes are compared after B's row says Complete. B's row is 0, as this is
        // the first transfer of a new window.
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*a, id), QStringLiteral("Complete"), LONG_WAIT);
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, 0), QStringLiteral("Complete"), LONG_WAIT);

        QCOMPARE(file_bytes(QDir(down_b->path()).filePath(QStringLiteral("data &1.bin"))),
                 file_bytes(path));
        QCOMPARE(row_progress(*a, id), 100);
        QCOMPARE(row_progress(*b, 0), 100);
        QVERIFY(!row_cancel_enabled(*a, id));
        QVERIFY(!row_cancel_enabled(*b, 0));
        QVERIFY(a->transfer_session.send_registry().idle());
        // The choice was used up when the file was queued: one press sends it once.
        QVERIFY(a->send_queue.chosen().isEmpty());
        QVERIFY(a->file_transfer_tab->file_path_input()->text().isEmpty());
        QVERIFY(!a->file_transfer_tab->send_file_button()->isEnabled());
        QVERIFY(chat_text(*a).contains(QStringLiteral("--- File sent ---")));
        QVERIFY(chat_text(*b).contains(QStringLiteral("--- Received: data &1.bin ---")));
        // The plain text above shows the bare ampersand; in the HTML it must appear as an entity,
        // which proves that a file name chosen by the peer is shown as text and not taken as
        // markup.
        QVERIFY(chat_html(*b).contains(QStringLiteral("data &amp;1.bin")));
    }

    void dropped_file_is_chosen_as_with_browse()
    {
        const QString path = make_file(src->path(), QStringLiteral("dropped.bin"), 1000, true);
        // A folder without files is refused in words, never silently.
        const QString empty = QDir(src->path()).filePath(QStringLiteral("empty"));
        QVERIFY(QDir().mkpath(empty));
        QMimeData folder;
        folder.setUrls({QUrl::fromLocalFile(empty)});
        // The drag and drop events are built by hand and passed to sendEvent, which delivers them
        // before it returns. The results can therefore be checked on the next line, without
        // waiting.
        QDragEnterEvent folder_enter(QPoint(5, 5), Qt::CopyAction, &folder, Qt::LeftButton, {});
        QApplication::sendEvent(a.get(), &folder_enter);
        // The drag is accepted even though the folder is empty. A refused drag would never lead to
        // a drop, and the user would not get to read the reason in the status line.
        QVERIFY(folder_enter.isAccepted());
        QDropEvent folder_drop(QPointF(5, 5), Qt::CopyAction, &folder, Qt::LeftButton, {});
        QApplication::sendEvent(a.get(), &folder_drop);
        QCOMPARE(a->connection_panel->status_label()->text(),
                 QStringLiteral("Status: Not chosen for sending: empty holds no files"));
        QVERIFY(a->send_queue.chosen().isEmpty());
        QVERIFY(!a->file_transfer_tab->send_file_button()->isEnabled());

        QMimeData file;
        file.setUrls({QUrl::fromLocalFile(path)});
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &file, Qt::LeftButton, {});
        QApplication::sendEvent(a.get(), &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &file, Qt::LeftButton, {});
        QApplication::sendEvent(a.get(), &drop);
        QVERIFY(drop.isAccepted());
        QCOMPARE(a->send_queue.chosen(), QStringList{path});
        // 1000 is below 1024, so the size is still shown in bytes.
        QCOMPARE(a->file_transfer_tab->file_path_input()->text(),
                 QStringLiteral("dropped.bin (1000.00 B)"));
        QVERIFY(a->file_transfer_tab->send_file_button()->isEnabled());

        a->send_file();
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, 0), QStringLiteral("Complete"), LONG_WAIT);
        QCOMPARE(file_bytes(QDir(down_b->path()).filePath(QStringLiteral("dropped.bin"))),
                 file_bytes(path));

        // Several files dropped at once are all chosen, and all sent.
        const QString second = make_file(src->path(), QStringLiteral("second.bin"), 1048, true);
        // The second file has 1048 bytes so that the total is exact: 1000 + 1048 = 2048 bytes,
        // shown as 2.00 KB.
        QMimeData both;
        both.setUrls({QUrl::fromLocalFile(path), QUrl::fromLocalFile(second)});
        QDragEnterEvent both_enter(QPoint(5, 5), Qt::CopyAction, &both, Qt::LeftButton, {});
        QApplication::sendEvent(a.get(), &both_enter);
        QDropEvent both_drop(QPointF(5, 5), Qt::CopyAction, &both, Qt::LeftButton, {});
        QApplication::sendEvent(a.get(), &both_drop);
        QCOMPARE(a->file_transfer_tab->file_path_input()->text(),
                 QStringLiteral("2 files (2.00 KB)"));
        // So far just B's row was awaited, and A may still be finishing its side of the first
        // send. The button is polled for that reason instead of being checked once.
        QTRY_VERIFY_WITH_TIMEOUT(a->file_transfer_tab->send_file_button()->isEnabled(), LONG_WAIT);
        a->send_file();
        // B's rows count up over the whole test: 0 is the first dropped.bin, 1 is the same file
        // sent again, 2 is second.bin. Files go out one at a time in the order chosen, so row 2
        // being complete means that row 1 has ended as well.
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, 2), QStringLiteral("Complete"), LONG_WAIT);
        QCOMPARE(file_bytes(QDir(down_b->path()).filePath(QStringLiteral("second.bin"))),
                 file_bytes(second));
    }

    void both_directions_at_once()
    {
        // One size is a whole number of chunks (3 MiB, twelve of them), the other ends in a chunk
        // of 5 bytes. Both sends are queued before either is waited for, so that data,
        // acknowledgements and ends of the two files cross on the one connection.
        const QString to_b = make_file(src->path(), QStringLiteral("to_b.bin"), 3 << 20, true);
        const QString to_a =
            make_file(src->path(), QStringLiteral("to_a.bin"), (2 << 20) + 5, true);
        const int ab = send_path(*a, to_b);
        const int ba = send_path(*b, to_a);
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*a, ab), QStringLiteral("Complete"), LONG_WAIT);
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, ba), QStringLiteral("Complete"), LONG_WAIT);
        // The rows above belong to the senders. The receiving side must have settled too before
        // its files can be read back whole.
        QTRY_VERIFY_WITH_TIMEOUT(b->transfer_session.receive_slot().settled() &&
                                     a->transfer_session.receive_slot().settled(),
                                 LONG_WAIT);
        QCOMPARE(file_bytes(QDir(down_b->path()).filePath(QStringLiteral("to_b.bin"))),
                 file_bytes(to_b));
        QCOMPARE(file_bytes(QDir(down_a->path()).filePath(QStringLiteral("to_a.bin"))),
                 file_bytes(to_a));
    }

    void taken_names_are_numbered()
    {
        // Occupies the name in B's folder before anything is sent. Its 3 bytes are kept to show
        // later that receiving did not overwrite them.
        make_file(down_b->path(), QStringLiteral("report.pdf"), 3, true);
        const QByteArray original = file_bytes(QDir(down_b->path()).filePath("report.pdf"));
        const QString path = make_file(src->path(), QStringLiteral("report.pdf"), 1000, true);
        // Round 0 finds report.pdf taken and is stored as report_1.pdf; round 1 finds both taken
        // and is stored as report_2.pdf. The row and the chat line go on showing the name the
        // sender gave, so the number appears in the folder alone.
        for (int round = 0; round < 2; ++round) {
            const int id = send_path(*a, path);
            QTRY_COMPARE_WITH_TIMEOUT(row_status(*a, id), QStringLiteral("Complete"), LONG_WAIT);
            QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, round), QStringLiteral("Complete"), LONG_WAIT);
            QCOMPARE(row_name(*b, round), QStringLiteral("report.pdf"));
        }
        QCOMPARE(folder_entries(down_b->path()),
                 (QStringList{"report.pdf", "report_1.pdf", "report_2.pdf"}));
        QCOMPARE(file_bytes(QDir(down_b->path()).filePath("report.pdf")), original);
        QCOMPARE(file_bytes(QDir(down_b->path()).filePath("report_2.pdf")), file_bytes(path));
        QCOMPARE(chat_text(*b).count(QStringLiteral("--- Received: report.pdf ---")), 2);
    }

    void sender_cancels_while_streaming()
    {
        // 2 GiB, far more than can go through before the cancel is given. With a small file the
        // send could be complete already and there would be nothing to cancel.
        const QString path =
            make_file(src->path(), QStringLiteral("big.bin"), qint64(2) << 30, false);
        const int id = send_path(*a, path);
        // B's row shows that data is really flowing. Cancelling earlier would test the wait for
        // the acknowledgement, which sender_cancels_before_the_ack covers.
        QTRY_VERIFY_WITH_TIMEOUT(row_status(*b, 0).startsWith(QLatin1String("Receiving")),
                                 LONG_WAIT);
        a->cancel_transfer(id);
        // Set by the cancel itself, while the worker may still be running. The same check is
        // repeated after the queue is idle, because the worker's own ending arrives later and must
        // not replace the word with a failure.
        QCOMPARE(row_status(*a, id), QStringLiteral("Cancelled"));
        // The row says the same once the worker has ended.
        QTRY_VERIFY_WITH_TIMEOUT(a->send_queue.is_idle(), LONG_WAIT);
        QCOMPARE(row_status(*a, id), QStringLiteral("Cancelled"));
        QVERIFY(!row_cancel_enabled(*a, id));
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, 0), QStringLiteral("Failed: Cancelled by sender"),
                                  LONG_WAIT);
        QVERIFY(chat_text(*b).contains(QStringLiteral("--- Transfer cancelled by peer ---")));
        QVERIFY(!chat_text(*a).contains(QStringLiteral("--- File sent ---")));
        // What had arrived may stay on disk, but it must be shorter than the file that was
        // announced.
        QVERIFY(QFileInfo(QDir(down_b->path()).filePath("big.bin")).size() < (qint64(2) << 30));
        expect_next_file_arrives();
    }

    void sender_cancels_before_the_ack()
    {
        const QString path = make_file(src->path(), QStringLiteral("early.bin"), 5 * CHUNK, true);
        const int id = send_path(*a, path);
        // The ack can only be handed over once this returns to the event loop.
        a->cancel_transfer(id);
        QTRY_VERIFY_WITH_TIMEOUT(a->send_queue.is_idle(), LONG_WAIT);
        QCOMPARE(row_status(*a, id), QStringLiteral("Cancelled"));
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, 0), QStringLiteral("Failed: Cancelled by sender"),
                                  LONG_WAIT);
        QCOMPARE(row_progress(*a, id), 0);
        QCOMPARE(row_progress(*b, 0), 0);
        // QFileInfo::size() is 0 for a missing file as well, so this holds whether or not B had
        // created the file. What counts is that no content was written.
        QCOMPARE(QFileInfo(QDir(down_b->path()).filePath("early.bin")).size(), qint64(0));
        expect_next_file_arrives();
    }

    void receiver_cancel_stops_the_sender()
    {
        const QString path =
            make_file(src->path(), QStringLiteral("big.bin"), qint64(2) << 30, false);
        const int id = send_path(*a, path);
        QTRY_VERIFY_WITH_TIMEOUT(row_status(*b, 0).startsWith(QLatin1String("Receiving")),
                                 LONG_WAIT);
        b->cancel_transfer(0);
        // The receiver's row changes at once, without waiting for the sender to stop. It is
        // checked again below, after A's send has ended, because chunks already on their way and
        // the sender's ending must not alter it.
        QCOMPARE(row_status(*b, 0), QStringLiteral("Cancelled"));
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*a, id),
                                  QStringLiteral("Failed: Cancelled by receiver"), LONG_WAIT);
        QVERIFY(!chat_text(*a).contains(QStringLiteral("--- File sent ---")));
        // The line about a cancel by the peer belongs to the side that did not cancel; B gave up
        // the file itself.
        QVERIFY(!chat_text(*b).contains(QStringLiteral("cancelled by peer")));
        QCOMPARE(row_status(*b, 0), QStringLiteral("Cancelled"));

        // Both streams are still in step: a file goes through, and a cancel by A as
        // receiver now reaches B's send.
        expect_next_file_arrives();
        const QString back =
            make_file(src->path(), QStringLiteral("back.bin"), qint64(2) << 30, false);
        const int back_id = send_path(*b, back);
        // Sends and receives share one series of ids in a window, so the row cannot be assumed to
        // be 0: A has used 0 and 1 for its own two sends. The id is read before the event loop
        // runs again, while B's file has not been handled yet, and so is the one that file will
        // get.
        const int a_row = a->transfer_session.next_transfer_id();
        QTRY_VERIFY_WITH_TIMEOUT(row_status(*a, a_row).startsWith(QLatin1String("Receiving")),
                                 LONG_WAIT);
        a->cancel_transfer(a_row);
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, back_id),
                                  QStringLiteral("Failed: Cancelled by receiver"), LONG_WAIT);
    }

    void missing_download_folder_data()
    {
        QTest::addColumn<bool>("b_streams");
        QTest::newRow("receiver idle") << false;
        QTest::newRow("files streaming both ways") << true;
    }
    void missing_download_folder()
    {
        // Said once, naming the folder, and the sender is answered at once: a refusal when
        // the receiver has no send of its own announced; otherwise the refusal stays local.
        QFETCH(bool, b_streams);
        // Made before the folder is chosen and the file sent, so that the error line is captured
        // whenever it is written.
        ConsoleCapture console;
        const QString gone = QDir(down_b->path()).filePath(QStringLiteral("gone"));
        const QString problem = QStringLiteral("download folder %1 does not exist - choose another")
                                    .arg(QDir::toNativeSeparators(gone));
        // Stands in for the folder dialog and returns a folder that was never created. The hook is
        // cleared right after the one call that needs it.
        ui_hooks::existing_directory = [gone](QWidget *, const QString &, const QString &) {
            return gone;
        };
        b->browse_download_folder();
        ui_hooks::existing_directory = nullptr;
        QLabel *warning = b->file_transfer_tab->download_folder_warning();
        // isHidden() tells whether the label itself was hidden. isVisible() would also be false
        // when a parent is not on screen, for instance when another tab is in front.
        QVERIFY(!warning->isHidden());
        QVERIFY(warning->text().contains(QStringLiteral("does not exist - choose another")));

        QString back;
        int back_id = -1;
        if (b_streams) {
            // While B has a send of its own announced, its refusal is not sent to A, and A learns
            // of it by running out of time. Three seconds instead of 90 keep this row short. It is
            // set before A's worker begins to wait.
            tunables::ack_timeout_ms = 3000;
            back = make_file(src->path(), QStringLiteral("back.bin"), qint64(200) << 20, true);
            back_id = send_path(*b, back);
            // B's send has to be under way before A offers its file, otherwise this row could take
            // the same path as the idle one.
            QTRY_VERIFY_WITH_TIMEOUT(row_status(*b, back_id).startsWith(QLatin1String("Sending")),
                                     LONG_WAIT);
        }
        // Read before A sends: it is 0 when B is idle, and 1 when back.bin has already taken the
        // first id.
        const int b_row = b->transfer_session.next_transfer_id();
        const int id = send_path(*a, make_file(src->path(), QStringLiteral("m.bin"), 1000, true));
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, b_row), QStringLiteral("Failed: ") + problem,
                                  LONG_WAIT);
        QVERIFY(console.contains(QStringLiteral("FILE RECEIVE: Error: ") + problem));
        const QString line =
            QStringLiteral("--- Could not receive m.bin: ") + problem + QStringLiteral(" ---");
        QVERIFY(chat_text(*b).contains(line));
        // In red: the paragraph that holds the line is coloured #ff0000.
        const QString html = chat_html(*b);
        const qsizetype at = html.indexOf(line.toHtmlEscaped());
        QVERIFY(at > 0);
        // Searching backwards from the line, the nearest red must come after the nearest paragraph
        // start. If the colour belonged to an earlier paragraph, its position would be smaller
        // than that of this paragraph's tag. With no red before the line the search gives -1 and
        // the check fails.
        QVERIFY(html.lastIndexOf(QStringLiteral("color:#ff0000"), at) >
                html.lastIndexOf(QStringLiteral("<p"), at));
        if (b_streams) {
            // The refused file must not disturb the one streaming the other way. A's row 0 is
            // back.bin, which was announced to A before A sent m.bin.
            QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, back_id), QStringLiteral("Complete"),
                                      LONG_WAIT);
            QTRY_COMPARE_WITH_TIMEOUT(row_status(*a, 0), QStringLiteral("Complete"), LONG_WAIT);
            QCOMPARE(file_bytes(QDir(down_a->path()).filePath(QStringLiteral("back.bin"))),
                     file_bytes(back));
            QTRY_VERIFY_WITH_TIMEOUT(row_status(*a, id).startsWith(QLatin1String("Failed: ")),
                                     LONG_WAIT);
        } else {
            // Well within the 90 s acknowledgement wait.
            QTRY_COMPARE_WITH_TIMEOUT(row_status(*a, id),
                                      QStringLiteral("Failed: Cancelled by receiver"), 30000);
        }
        QVERIFY(a->send_queue.is_idle());
        // A second file is refused too, without a second chat line.
        const int b_row2 = b->transfer_session.next_transfer_id();
        const int id2 = send_path(*a, make_file(src->path(), QStringLiteral("n.bin"), 10, true));
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, b_row2), QStringLiteral("Failed: ") + problem,
                                  LONG_WAIT);
        QTRY_VERIFY_WITH_TIMEOUT(row_status(*a, id2).startsWith(QLatin1String("Failed: ")),
                                 LONG_WAIT);
        // Both files failed in their rows, but the chat explains the problem a single time until a
        // new folder is chosen.
        QCOMPARE(chat_text(*b).count(QStringLiteral("Could not receive")), 1);
        // Refusing must not create the chosen folder as a side effect.
        QVERIFY(!QFileInfo::exists(gone));

        // Once a folder that exists is chosen, files arrive again and the warning goes.
        ui_hooks::existing_directory = [this](QWidget *, const QString &, const QString &) {
            return down_b->path();
        };
        b->browse_download_folder();
        ui_hooks::existing_directory = nullptr;
        QVERIFY(warning->isHidden());
        // The next file must complete under the normal wait, not under the three seconds set for
        // the streaming row.
        tunables::ack_timeout_ms = 90000;
        expect_next_file_arrives();
    }

    void disconnect_mid_transfer()
    {
        const QString path =
            make_file(src->path(), QStringLiteral("big.bin"), qint64(2) << 30, false);
        const int id = send_path(*a, path);
        QTRY_VERIFY_WITH_TIMEOUT(row_status(*b, 0).startsWith(QLatin1String("Receiving")),
                                 LONG_WAIT);
        b->disconnect_peer();
        QTRY_VERIFY_WITH_TIMEOUT(row_status(*a, id).startsWith(QLatin1String("Failed: ")),
                                 LONG_WAIT);
        const QString status = row_status(*a, id);
        // Two endings are accepted for the sender, because it is a matter of timing whether its
        // transfer is stopped first or its connection is found to be lost first.
        QVERIFY2(status == QLatin1String("Failed: Transfer cancelled") ||
                     status.startsWith(QLatin1String("Failed: Connection lost at ")),
                 qPrintable(status));
        // The receiving row ends with the connection, saying how much arrived.
        QVERIFY2(row_status(*b, 0).startsWith(QLatin1String("Failed: Connection lost (")),
                 qPrintable(row_status(*b, 0)));
        QVERIFY(!row_cancel_enabled(*b, 0));
        QVERIFY(!b->transfer_session.receive_slot().receiving());
        // Greater than 0 shows that data had reached the disk and that the part is still there;
        // less than 2 GiB shows that the transfer really was broken off.
        const qint64 partial = QFileInfo(QDir(down_b->path()).filePath("big.bin")).size();
        QVERIFY(partial > 0 && partial < (qint64(2) << 30));
    }

    void ack_without_a_waiting_send()
    {
        ConsoleCapture console;
        const int id = send_path(*a, make_file(src->path(), QStringLiteral("k.bin"), 10, true));
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*a, id), QStringLiteral("Complete"), LONG_WAIT);
        // The completed send has had its own acknowledgement. The log is emptied so that the wait
        // below can be met just by the extra one.
        console.clear();
        // Sent directly through B's socket, as no transfer would produce it: an acknowledgement
        // with no content while A has nothing waiting. It must be logged and otherwise ignored.
        b->peer_socket()->send_data(std::string_view(), DataPacketType::FILE_ACK);
        // Waiting for the log line proves that A has handled the packet. Without it the checks
        // below could pass before the packet had arrived.
        QTRY_VERIFY_WITH_TIMEOUT(console.contains(QStringLiteral("Received FILE_ACK")), LONG_WAIT);
        QCOMPARE(row_status(*a, id), QStringLiteral("Complete"));
        QCOMPARE(a->transfers_table->model()->rowCount(), 1);
        QVERIFY(a->peer_socket());
    }

    void failed_chunk_write_stops_both_sides()
    {
#ifdef _WIN32
        QSKIP("needs a file size limit");
#else
        // Larger than what socket buffers and the reader's budget can hold, so that the sender
        // is still streaming when the receiver's cancel comes back.
        const QString path = make_file(src->path(), QStringLiteral("w.bin"), 640 * CHUNK, false);
        // Writes beyond the limit fail with EFBIG, the second chunk in part: the row names the
        // system's error all the same. The window ignores SIGXFSZ, which would otherwise end
        // the program at the first write past the limit.
        rlimit old{};
        // The limit holds for the whole process, so for both windows. The source file is made
        // before it is lowered, as it would be too large itself. Just the soft limit is changed,
        // which is why it can be raised again without special rights.
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit limited = old;
        // 263144 bytes: the first chunk of 262144 fits, and of the second just 1000 bytes do.
        limited.rlim_cur = CHUNK + 1000;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
        const int id = send_path(*a, path);
        QTRY_VERIFY_WITH_TIMEOUT(row_status(*b, 0).startsWith(QLatin1String("Failed: ")),
                                 LONG_WAIT);
        // Raised again as soon as the failure is seen, since the file sent at the end is larger
        // than the limit and would fail too.
        setrlimit(RLIMIT_FSIZE, &old);
        QCOMPARE(row_status(*b, 0), QStringLiteral("Failed: File too large"));
        QVERIFY(!b->transfer_session.receive_slot().receiving());
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*a, id),
                                  QStringLiteral("Failed: Cancelled by receiver"), LONG_WAIT);
        QVERIFY(!chat_text(*b).contains(QStringLiteral("--- Received")));
        QVERIFY(!chat_text(*a).contains(QStringLiteral("--- File sent ---")));
        // Exactly the limit: the full first chunk and the 1000 bytes of the second that were
        // written before the error. The part stays in the folder.
        QCOMPARE(QFileInfo(QDir(down_b->path()).filePath("w.bin")).size(), CHUNK + 1000);
        expect_next_file_arrives();
#endif
    }

    void queue_data()
    {
        QTest::addColumn<bool>("both_ways");
        QTest::newRow("one way") << false;
        QTest::newRow("both peers send queues") << true;
    }
    void queue()
    {
        // Ten files at once: one cancelled while queued, one while running; the other eight
        // arrive byte for byte and in order, one send at a time as before.
        QFETCH(bool, both_ways);
        QStringList paths;
        for (int i = 0; i < 10; ++i) {
            // File 4 is 1 GiB, so that it is still running when the test cancels it. The others
            // grow by 97 KiB: q0 has 13 bytes, q1 has 99341 and q9 has 893965, which runs over
            // several chunks.
            const qint64 size = i == 4 ? (qint64(1) << 30) : (i * 97 * 1024 + 13);
            paths << make_file(src->path(), QStringLiteral("q%1.bin").arg(i), size, i != 4);
        }
        QStringList back;
        if (both_ways) {
            for (int i = 0; i < 4; ++i)
                back << make_file(src->path(), QStringLiteral("back%1.bin").arg(i),
                                  (i + 1) * CHUNK + 5, true);
        }
        ui_hooks::open_file_names = [&paths](QWidget *, const QString &, const QString &) {
            return paths;
        };
        a->select_file();
        // The first ten characters, up to the bracket, hold the number of files. The total size
        // after it is left out of the comparison.
        QCOMPARE(a->file_transfer_tab->file_path_input()->text().left(10),
                 QStringLiteral("10 files ("));
        // The files get consecutive ids when they are queued, so first + i is file i. This holds
        // with both peers sending as well: all ten rows exist when send_file() returns, before any
        // file from B can take an id.
        const int first = a->transfer_session.next_transfer_id();
        a->send_file();
        if (both_ways) {
            ui_hooks::open_file_names = [&back](QWidget *, const QString &, const QString &) {
                return back;
            };
            b->select_file();
            b->send_file();
        }
        ui_hooks::open_file_names = nullptr;
        QCOMPARE(a->transfers_table->model()->rowCount(), 10);
        QCOMPARE(row_status(*a, first + 9), QStringLiteral("Queued"));
        QVERIFY(!a->file_transfer_tab->send_file_button()->isEnabled());
        // A queued file has no worker to stop, so its row changes at once and nothing of it is
        // ever announced to B.
        a->cancel_transfer(first + 7);
        QCOMPARE(row_status(*a, first + 7), QStringLiteral("Cancelled"));
        QVERIFY(!row_cancel_enabled(*a, first + 7));

        QTRY_VERIFY_WITH_TIMEOUT(row_status(*a, first + 4).startsWith(QLatin1String("Sending")),
                                 LONG_WAIT);
        // File 4 is running and file 5 still waits: one send at a time, also when the peer is
        // sending a queue of its own.
        QCOMPARE(row_status(*a, first + 5), QStringLiteral("Queued"));
        a->cancel_transfer(first + 4);
        // The last file is complete, so all the earlier ones have ended in one way or another. It
        // also shows that the queue went on after the running file was cancelled.
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*a, first + 9), QStringLiteral("Complete"), LONG_WAIT);
        // One word for one act: a running and a queued send cancelled alike.
        QCOMPARE(row_status(*a, first + 4), QStringLiteral("Cancelled"));
        QCOMPARE(row_status(*a, first + 7), QStringLiteral("Cancelled"));

        // A received file is complete once its writer has closed it, which may be after the
        // sender's row says so.
        const auto arrived = [&] {
            QStringList names;
            const TransfersModel *b_rows = b->transfers_table->model();
            for (int row = 0; row < b_rows->rowCount(); ++row) {
                const TransfersModel::Row &r = b_rows->at(row);
                // With both peers sending, B's table also holds its own sends, so just received
                // rows count. Rows are read from top to bottom, which makes the list show the
                // order of arrival as well as the names.
                if (r.receive && r.status == QLatin1String("Complete"))
                    names << r.name;
            }
            return names;
        };
        QTRY_COMPARE_WITH_TIMEOUT(arrived(),
                                  (QStringList{"q0.bin", "q1.bin", "q2.bin", "q3.bin", "q5.bin",
                                               "q6.bin", "q8.bin", "q9.bin"}),
                                  LONG_WAIT);
        for (const int i : {0, 1, 2, 3, 5, 6, 8, 9}) {
            const QString name = QStringLiteral("q%1.bin").arg(i);
            QCOMPARE(file_bytes(QDir(down_b->path()).filePath(name)), file_bytes(paths[i]));
        }
        // Cancelled while queued, so B never heard of it. Nothing is said here of q4.bin, which
        // was cancelled midway and may have left a part.
        QVERIFY(!QFileInfo::exists(QDir(down_b->path()).filePath(QStringLiteral("q7.bin"))));
        if (both_ways) {
            for (int i = 0; i < back.size(); ++i) {
                const QString name = QStringLiteral("back%1.bin").arg(i);
                // The size is cheap to poll until the file has fully arrived. The contents are
                // compared once, after B's sends have all ended.
                QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(QDir(down_a->path()).filePath(name)).size() ==
                                             QFileInfo(back[i]).size(),
                                         LONG_WAIT);
            }
            QTRY_VERIFY_WITH_TIMEOUT(b->transfer_session.send_registry().idle(), LONG_WAIT);
            for (int i = 0; i < back.size(); ++i) {
                const QString name = QStringLiteral("back%1.bin").arg(i);
                QCOMPARE(file_bytes(QDir(down_a->path()).filePath(name)), file_bytes(back[i]));
            }
        }
        // The ten files were sent once; "Send File" waits for a new choice.
        QTRY_VERIFY_WITH_TIMEOUT(a->send_queue.is_idle(), LONG_WAIT);
        QVERIFY(!a->file_transfer_tab->send_file_button()->isEnabled());
        QVERIFY(a->file_transfer_tab->file_path_input()->text().isEmpty());
    }

    // Once the connection is going, by either side's Disconnect or by closing the window, no
    // next file starts: the queued ones fail without a word on the wire.
    void queued_files_fail_when_the_connection_ends_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::newRow("own disconnect") << "own";
        QTest::newRow("peer's disconnect") << "peer";
        QTest::newRow("window closed") << "close";
    }
    void queued_files_fail_when_the_connection_ends()
    {
        QFETCH(QString, ending);
        // The big file keeps the connection busy while the two small ones wait behind it. They
        // would be sent within moments if the queue wrongly moved on.
        const QStringList paths{
            make_file(src->path(), QStringLiteral("big.bin"), qint64(2) << 30, false),
            make_file(src->path(), QStringLiteral("x.bin"), 10, true),
            make_file(src->path(), QStringLiteral("y.bin"), 10, true)};
        ui_hooks::open_file_names = [&paths](QWidget *, const QString &, const QString &) {
            return paths;
        };
        a->select_file();
        ui_hooks::open_file_names = nullptr;
        const int first = a->transfer_session.next_transfer_id();
        // Captures from before the send, so that every start of a worker is counted. The count of
        // 1 at the end is the big file alone.
        ConsoleCapture console;
        a->send_file();
        QTRY_VERIFY_WITH_TIMEOUT(row_status(*b, 0).startsWith(QLatin1String("Receiving")),
                                 LONG_WAIT);
        if (ending == QLatin1String("own")) {
            a->disconnect_peer();
        } else if (ending == QLatin1String("peer")) {
            b->disconnect_peer();
            // A learns of the peer's disconnect through its event loop. Once its socket is gone,
            // the queued rows must already have failed, so they are checked below without polling.
            QTRY_VERIFY_WITH_TIMEOUT(!a->peer_socket(), LONG_WAIT);
        } else {
            // The window asks before it stops a running transfer; the user says yes.
            QVERIFY(close_answering_yes(*a));
            // The stop waited for the big file's worker: its end is posted, and is handled now.
            QCoreApplication::sendPostedEvents();
            // If the end of the big file's worker made the queue start the next file, it would
            // happen here and the count below would be 2. The row checks after the branches are
            // for a window that stays open, hence the return.
            QCoreApplication::processEvents();
            QCOMPARE(console.lines().filter(QStringLiteral("FILE SEND: Starting")).size(), 1);
            return;
        }
        QCOMPARE(row_status(*a, first + 1), QStringLiteral("Failed: Not connected"));
        QCOMPARE(row_status(*a, first + 2), QStringLiteral("Failed: Not connected"));
        QTRY_VERIFY_WITH_TIMEOUT(row_status(*a, first).startsWith(QLatin1String("Failed: ")),
                                 LONG_WAIT);
        QVERIFY(a->send_queue.nothing_queued());
        // The worker of the big file has ended; still nothing else was started.
        QTRY_VERIFY_WITH_TIMEOUT(a->send_queue.is_idle(), LONG_WAIT);
        QCOMPARE(console.lines().filter(QStringLiteral("FILE SEND: Starting")).size(), 1);
    }

    void unreadable_files_are_refused_in_words()
    {
        const QString good = make_file(src->path(), QStringLiteral("good.bin"), 10, true);
        const QString gone = QDir(src->path()).filePath(QStringLiteral("gone.bin"));
        const QString empty = QDir(src->path()).filePath(QStringLiteral("empty"));
        QVERIFY(QDir().mkpath(empty));
        // One usable file among two bad entries: the good one stays chosen, and the status line
        // gives a reason for each of the others, in the order they were passed in.
        a->choose_files({good, gone, empty});
        QCOMPARE(a->connection_panel->status_label()->text(),
                 QStringLiteral("Status: Not chosen for sending: gone.bin does not exist; empty "
                                "holds no files"));
        QCOMPARE(a->send_queue.chosen(), QStringList{good});
        QCOMPARE(a->file_transfer_tab->file_path_input()->text(),
                 QStringLiteral("good.bin (10.00 B)"));
    }

    void ask_before_receiving_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("b_streams");
        QTest::newRow("accept") << "accept" << false;
        QTest::newRow("decline") << "decline" << false;
        QTest::newRow("accept while streaming back") << "accept" << true;
        QTest::newRow("decline while streaming back") << "decline" << true;
        QTest::newRow("too late") << "late" << false;
    }
    void ask_before_receiving()
    {
        QFETCH(QString, answer);
        QFETCH(bool, b_streams);
        QCheckBox *ask = b->file_transfer_tab->ask_before_receiving_box();
        QVERIFY(!ask->isChecked()); // off by default
        ask->setChecked(true);
        // Read through a store of its own, so this proves that ticking the box saved the setting
        // and did not just change the widget.
        QVERIFY(SettingsStore(ORG_NAME, APP_NAME).ask_before_receiving());
        // Needed where A has to give up by itself: when no answer comes, and when B declines while
        // streaming and so cannot tell A. It must be set before A's worker starts waiting.
        if (b_streams || answer == QLatin1String("late"))
            tunables::ack_timeout_ms = 3000;

        QString back;
        int back_id = -1;
        // A declined file is only told of at once when B has no send of its own under way:
        // A's disk stands still until then, so that B's send cannot have ended first.
        FileWriter *a_writer = a->transfer_session.receive_slot().writer();
        const bool hold_back = b_streams && answer == QLatin1String("decline");
        a_writer->hold(hold_back);
        if (b_streams) {
            back = make_file(src->path(), QStringLiteral("back.bin"), qint64(200) << 20, true);
            back_id = send_path(*b, back);
            QTRY_VERIFY_WITH_TIMEOUT(row_status(*b, back_id).startsWith(QLatin1String("Sending")),
                                     LONG_WAIT);
        }
        const QString path = make_file(src->path(), QStringLiteral("offer.bin"), 3 * CHUNK, true);
        const int b_row = b->transfer_session.next_transfer_id();
        const int id = send_path(*a, path);
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, b_row), QStringLiteral("Waiting for your answer"),
                                  LONG_WAIT);
        // Until the user answers, B neither creates the file nor acknowledges it, so A goes on
        // waiting and sends no content.
        QVERIFY(!QFileInfo::exists(QDir(down_b->path()).filePath(QStringLiteral("offer.bin"))));
        QCOMPARE(row_status(*a, id), QStringLiteral("Waiting for ACK..."));
        // The row names its file to a screen reader and offers both answers.
        QCOMPARE(
            row_data(*b, b_row, TransfersModel::COL_ACTIONS, Qt::AccessibleTextRole).toString(),
            QStringLiteral("Accept offer.bin"));
        QCOMPARE(
            row_data(*b, b_row, TransfersModel::COL_ACTIONS, TransfersModel::ACTION_ROLE).toInt(),
            int(TransfersModel::ACTION_ANSWER));

        if (answer == QLatin1String("accept")) {
            QVERIFY(choose_in_row_menu(*b, b_row, QStringLiteral("&Accept")));
            QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, b_row), QStringLiteral("Complete"), LONG_WAIT);
            QTRY_COMPARE_WITH_TIMEOUT(row_status(*a, id), QStringLiteral("Complete"), LONG_WAIT);
            QCOMPARE(file_bytes(QDir(down_b->path()).filePath(QStringLiteral("offer.bin"))),
                     file_bytes(path));
        } else if (answer == QLatin1String("decline")) {
            QVERIFY(choose_in_row_menu(*b, b_row, QStringLiteral("&Decline")));
            QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, b_row), QStringLiteral("Declined"), LONG_WAIT);
            // Told at once when B has no send of its own announced; otherwise A's wait ends it.
            QTRY_COMPARE_WITH_TIMEOUT(
                row_status(*a, id),
                b_streams
                    ? QStringLiteral("Failed: Receiver did not acknowledge - transfer cancelled")
                    : QStringLiteral("Failed: Cancelled by receiver"),
                LONG_WAIT);
            QVERIFY(!QFileInfo::exists(QDir(down_b->path()).filePath(QStringLiteral("offer.bin"))));
            // Released after A's send has timed out. From here B's file can be written and
            // complete, as is checked below.
            a_writer->hold(false);
        } else {
            // No answer before A gives up: A's next file shows that it has moved on.
            QTRY_VERIFY_WITH_TIMEOUT(row_status(*a, id).startsWith(QLatin1String("Failed: ")),
                                     LONG_WAIT);
            // The next file must be taken without a question. When it is announced, B can tell
            // that A is no longer waiting for the old answer, and the old row becomes withdrawn.
            ask->setChecked(false);
            const int next_row = b->transfer_session.next_transfer_id();
            const int next =
                send_path(*a, make_file(src->path(), QStringLiteral("n.bin"), 10, true));
            QTRY_COMPARE_WITH_TIMEOUT(row_status(*a, next), QStringLiteral("Complete"), LONG_WAIT);
            QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, next_row), QStringLiteral("Complete"),
                                      LONG_WAIT);
            const QString withdrawn = QStringLiteral("Withdrawn by sender (no answer in time)");
            QCOMPARE(row_status(*b, b_row), withdrawn);
            // Accepting now must not acknowledge anything: A has moved on and would take the
            // acknowledgement for another file.
            b->accept_file(b_row); // the late answer changes nothing
            QCOMPARE(row_status(*b, b_row), withdrawn);
            QVERIFY(!QFileInfo::exists(QDir(down_b->path()).filePath(QStringLiteral("offer.bin"))));
        }
        if (b_streams) {
            QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, back_id), QStringLiteral("Complete"),
                                      LONG_WAIT);
            QTRY_VERIFY_WITH_TIMEOUT(a->transfer_session.receive_slot().settled(), LONG_WAIT);
            QCOMPARE(file_bytes(QDir(down_a->path()).filePath(QStringLiteral("back.bin"))),
                     file_bytes(back));
        }
        // The setting was saved, so it is also put back through the box; otherwise the file below
        // would wait for an answer that nobody gives.
        ask->setChecked(false);
        tunables::ack_timeout_ms = 90000;
        expect_next_file_arrives();
    }

private:
    // After any ending, the next file from A arrives whole: the stream is in step.
    void expect_next_file_arrives()
    {
        // Three full chunks and one of 3 bytes. Leftover content, or a wrong count of what the
        // broken transfer still had to deliver, would damage this file or keep it from completing.
        // Each test calls this at most once: a second next.bin would be stored under a numbered
        // name, and the comparison would read the first.
        const QString path =
            make_file(src->path(), QStringLiteral("next.bin"), 3 * CHUNK + 3, true);
        QTRY_VERIFY_WITH_TIMEOUT(a->send_queue.is_idle(), LONG_WAIT);
        const int id = send_path(*a, path);
        // Read after A's send is queued but before the event loop lets B handle it, so this is the
        // id the file will get, however many transfers B has had.
        const int b_row = b->transfer_session.next_transfer_id();
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*a, id), QStringLiteral("Complete"), LONG_WAIT);
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, b_row), QStringLiteral("Complete"), LONG_WAIT);
        QCOMPARE(file_bytes(QDir(down_b->path()).filePath(QStringLiteral("next.bin"))),
                 file_bytes(path));
    }
};

QUILLMOOR_TEST_MAIN(TestTransferE2E)
#include "test_transfer_e2e.moc"
