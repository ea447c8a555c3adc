#include <QtTest>

#include <memory>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QUrl>

#include "common/tunables.h"
#include "net/socket_layer.h"
#include "support/system_errors.h"
#include "support/test_env.h"
#include "support/test_windows.h"
#include "transfer/file_transfer_manager.h"
#include "transfer_fixture.h"

namespace {
constexpr qint64 CHUNK = 262144;
constexpr int LONG_WAIT = 60000;
} // namespace

// Two real windows connected over loopback, each with its own download folder.
class TestTransferE2E : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> src, down_a, down_b;
    std::unique_ptr<Quillmoor> a, b;

private slots:
    void init()
    {
        tunables::end_pause_ms = 20;
        src = std::make_unique<QTemporaryDir>();
        down_a = std::make_unique<QTemporaryDir>();
        down_b = std::make_unique<QTemporaryDir>();
        a = open_test_window(QStringLiteral("Alice"), down_a->path());
        b = open_test_window(QStringLiteral("Bob"), down_b->path());
        QVERIFY(connect_windows(*a, *b));
    }
    void cleanup()
    {
        a.reset();
        b.reset();
        tunables::reset();
    }

    void arrives_byte_for_byte_data()
    {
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
        QVERIFY(!a->file_transfer_tab->send_file_button()->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*a, id), QStringLiteral("Complete"), LONG_WAIT);
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, 0), QStringLiteral("Complete"), LONG_WAIT);

        QCOMPARE(file_bytes(QDir(down_b->path()).filePath(QStringLiteral("data &1.bin"))),
                 file_bytes(path));
        QCOMPARE(row_progress(*a, id), 100);
        QCOMPARE(row_progress(*b, 0), 100);
        QVERIFY(!row_cancel_enabled(*a, id));
        QVERIFY(!row_cancel_enabled(*b, 0));
        QVERIFY(a->transfer_session.send_registry().idle());
        QVERIFY(a->file_transfer_tab->send_file_button()->isEnabled());
        QVERIFY(chat_text(*a).contains(QStringLiteral("--- File sent ---")));
        QVERIFY(chat_text(*b).contains(QStringLiteral("--- Received: data &1.bin ---")));
        QVERIFY(chat_html(*b).contains(QStringLiteral("data &amp;1.bin")));
    }

    void dropped_file_is_chosen_as_with_browse()
    {
        const QString path = make_file(src->path(), QStringLiteral("dropped.bin"), 1000, true);
        QMimeData folder;
        folder.setUrls({QUrl::fromLocalFile(src->path())});
        QDragEnterEvent folder_enter(QPoint(5, 5), Qt::CopyAction, &folder, Qt::LeftButton, {});
        QApplication::sendEvent(a.get(), &folder_enter);
        QVERIFY(!folder_enter.isAccepted());

        QMimeData file;
        file.setUrls({QUrl::fromLocalFile(path)});
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &file, Qt::LeftButton, {});
        QApplication::sendEvent(a.get(), &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &file, Qt::LeftButton, {});
        QApplication::sendEvent(a.get(), &drop);
        QVERIFY(drop.isAccepted());
        QCOMPARE(a->selected_file_path, path);
        QCOMPARE(a->file_transfer_tab->file_path_input()->text(),
                 QStringLiteral("dropped.bin (1000.00 B)"));
        QVERIFY(a->file_transfer_tab->send_file_button()->isEnabled());

        a->send_file();
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, 0), QStringLiteral("Complete"), LONG_WAIT);
        QCOMPARE(file_bytes(QDir(down_b->path()).filePath(QStringLiteral("dropped.bin"))),
                 file_bytes(path));
    }

    void both_directions_at_once()
    {
        const QString to_b = make_file(src->path(), QStringLiteral("to_b.bin"), 3 << 20, true);
        const QString to_a =
            make_file(src->path(), QStringLiteral("to_a.bin"), (2 << 20) + 5, true);
        const int ab = send_path(*a, to_b);
        const int ba = send_path(*b, to_a);
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*a, ab), QStringLiteral("Complete"), LONG_WAIT);
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, ba), QStringLiteral("Complete"), LONG_WAIT);
        QTRY_VERIFY_WITH_TIMEOUT(!b->transfer_session.receive_slot().receiving() &&
                                     !a->transfer_session.receive_slot().receiving(),
                                 LONG_WAIT);
        QCOMPARE(file_bytes(QDir(down_b->path()).filePath(QStringLiteral("to_b.bin"))),
                 file_bytes(to_b));
        QCOMPARE(file_bytes(QDir(down_a->path()).filePath(QStringLiteral("to_a.bin"))),
                 file_bytes(to_a));
    }

    void taken_names_are_numbered()
    {
        make_file(down_b->path(), QStringLiteral("report.pdf"), 3, true);
        const QByteArray original = file_bytes(QDir(down_b->path()).filePath("report.pdf"));
        const QString path = make_file(src->path(), QStringLiteral("report.pdf"), 1000, true);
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
        const QString path =
            make_file(src->path(), QStringLiteral("big.bin"), qint64(2) << 30, false);
        const int id = send_path(*a, path);
        QTRY_VERIFY_WITH_TIMEOUT(row_status(*b, 0).startsWith(QLatin1String("Receiving")),
                                 LONG_WAIT);
        a->cancel_transfer(id);
        QCOMPARE(row_status(*a, id), QStringLiteral("Cancelled"));
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*a, id), QStringLiteral("Failed: Transfer cancelled"),
                                  LONG_WAIT);
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, 0), QStringLiteral("Failed: Cancelled by sender"),
                                  LONG_WAIT);
        QVERIFY(chat_text(*b).contains(QStringLiteral("--- Transfer cancelled by peer ---")));
        QVERIFY(!chat_text(*a).contains(QStringLiteral("--- File sent ---")));
        QVERIFY(QFileInfo(QDir(down_b->path()).filePath("big.bin")).size() < (qint64(2) << 30));
        expect_next_file_arrives();
    }

    void sender_cancels_before_the_ack()
    {
        const QString path = make_file(src->path(), QStringLiteral("early.bin"), 5 * CHUNK, true);
        const int id = send_path(*a, path);
        // The ack can only be handed over once this returns to the event loop.
        a->cancel_transfer(id);
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*a, id), QStringLiteral("Failed: Transfer cancelled"),
                                  LONG_WAIT);
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, 0), QStringLiteral("Failed: Cancelled by sender"),
                                  LONG_WAIT);
        QCOMPARE(row_progress(*a, id), 0);
        QCOMPARE(row_progress(*b, 0), 0);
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
        QCOMPARE(row_status(*b, 0), QStringLiteral("Cancelled"));
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*a, id),
                                  QStringLiteral("Failed: Cancelled by receiver"), LONG_WAIT);
        QVERIFY(!chat_text(*a).contains(QStringLiteral("--- File sent ---")));
        QVERIFY(!chat_text(*b).contains(QStringLiteral("cancelled by peer")));
        QCOMPARE(row_status(*b, 0), QStringLiteral("Cancelled"));

        // Both streams are still in step: a file goes through, and a cancel by A as
        // receiver now reaches B's send.
        expect_next_file_arrives();
        const QString back =
            make_file(src->path(), QStringLiteral("back.bin"), qint64(2) << 30, false);
        const int back_id = send_path(*b, back);
        const int a_row = a->transfer_session.next_transfer_id();
        QTRY_VERIFY_WITH_TIMEOUT(row_status(*a, a_row).startsWith(QLatin1String("Receiving")),
                                 LONG_WAIT);
        a->cancel_transfer(a_row);
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, back_id),
                                  QStringLiteral("Failed: Cancelled by receiver"), LONG_WAIT);
    }

    void missing_download_folder()
    {
        tunables::ack_timeout_ms = 1000;
        ConsoleCapture console;
        b->download_directory = QDir(down_b->path()).filePath(QStringLiteral("gone"));
        const int id = send_path(*a, make_file(src->path(), QStringLiteral("m.bin"), 1000, true));
        // The system's own words, decoded from UTF-8.
        const QString missing =
            QString::fromUtf8(net::system_error_text(system_errors::PATH_NOT_FOUND));
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, 0), QStringLiteral("Failed: ") + missing,
                                  LONG_WAIT);
        QVERIFY(console.contains(QStringLiteral("FILE RECEIVE: Error: ") + missing));
        QTRY_COMPARE_WITH_TIMEOUT(
            row_status(*a, id),
            QStringLiteral("Failed: Receiver did not acknowledge - transfer cancelled"), LONG_WAIT);
        QVERIFY(!QFileInfo::exists(b->download_directory));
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
        QVERIFY2(status == QLatin1String("Failed: Transfer cancelled") ||
                     status.startsWith(QLatin1String("Failed: Connection lost at ")),
                 qPrintable(status));
        // The receiving row ends with the connection, saying how much arrived.
        QVERIFY2(row_status(*b, 0).startsWith(QLatin1String("Failed: Connection lost (")),
                 qPrintable(row_status(*b, 0)));
        QVERIFY(!row_cancel_enabled(*b, 0));
        QVERIFY(!b->transfer_session.receive_slot().receiving());
        const qint64 partial = QFileInfo(QDir(down_b->path()).filePath("big.bin")).size();
        QVERIFY(partial > 0 && partial < (qint64(2) << 30));
    }

    void ack_without_a_waiting_send()
    {
        ConsoleCapture console;
        const int id = send_path(*a, make_file(src->path(), QStringLiteral("k.bin"), 10, true));
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*a, id), QStringLiteral("Complete"), LONG_WAIT);
        console.clear();
        b->peer_socket()->send_data(std::string_view(), DataPacketType::FILE_ACK);
        QTRY_VERIFY_WITH_TIMEOUT(console.contains(QStringLiteral("Received FILE_ACK")), LONG_WAIT);
        QCOMPARE(row_status(*a, id), QStringLiteral("Complete"));
        QCOMPARE(a->transfers_table->table()->rowCount(), 1);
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
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit limited = old;
        limited.rlim_cur = CHUNK + 1000;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
        const int id = send_path(*a, path);
        QTRY_VERIFY_WITH_TIMEOUT(row_status(*b, 0).startsWith(QLatin1String("Failed: ")),
                                 LONG_WAIT);
        setrlimit(RLIMIT_FSIZE, &old);
        QCOMPARE(row_status(*b, 0), QStringLiteral("Failed: File too large"));
        QVERIFY(!b->transfer_session.receive_slot().receiving());
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*a, id),
                                  QStringLiteral("Failed: Cancelled by receiver"), LONG_WAIT);
        QVERIFY(!chat_text(*b).contains(QStringLiteral("--- Received")));
        QVERIFY(!chat_text(*a).contains(QStringLiteral("--- File sent ---")));
        QCOMPARE(QFileInfo(QDir(down_b->path()).filePath("w.bin")).size(), CHUNK + 1000);
        expect_next_file_arrives();
#endif
    }

private:
    // After any ending, the next file from A arrives whole: the stream is in step.
    void expect_next_file_arrives()
    {
        const QString path =
            make_file(src->path(), QStringLiteral("next.bin"), 3 * CHUNK + 3, true);
        QTRY_VERIFY_WITH_TIMEOUT(a->file_transfer_tab->send_file_button()->isEnabled(), LONG_WAIT);
        const int id = send_path(*a, path);
        const int b_row = b->transfer_session.next_transfer_id();
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*a, id), QStringLiteral("Complete"), LONG_WAIT);
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, b_row), QStringLiteral("Complete"), LONG_WAIT);
        QCOMPARE(file_bytes(QDir(down_b->path()).filePath(QStringLiteral("next.bin"))),
                 file_bytes(path));
    }
};

QUILLMOOR_TEST_MAIN(TestTransferE2E)
#include "test_transfer_e2e.moc"
