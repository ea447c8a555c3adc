#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <QAccessible>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QTableView>
#include <QTemporaryDir>

#include "common/tunables.h"
#include "connection/peer_connection.h"
#include "net/packet.h"
#include "net/socket_listener.h"
#include "net/write_backlog.h"
#include "support/test_env.h"
#include "support/test_windows.h"
#include "transfer/receive_names.h"
#include "transfer/transfer_rate.h"
#include "transfer/transfers_model.h"
#include "transfer/transfers_table.h"
#include "reader_gate.h"
#include "transfer_fixture.h"
#include "ui/ui_hooks.h"

namespace {
constexpr qint64 CHUNK = 262144;
constexpr int LONG_WAIT = 60000;

long max_rss_kib()
{
#ifdef _WIN32
    return 0;
#else
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
#endif
}
// Records what QDesktopServices::openUrl is asked to open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl &url) { urls << url; }
};

} // namespace

// One real window and a hand-driven peer, for what a peer running this program never sends
// or what needs exact timing on the wire.
class TestIncoming : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> src, down;
    std::unique_ptr<Quillmoor> window;

    WriteBacklog &write_backlog()
    {
        return *window->transfer_session.receive_slot().write_backlog();
    }

private slots:
    void init()
    {
        tunables::end_pause_ms = 20;
        src = std::make_unique<QTemporaryDir>();
        down = std::make_unique<QTemporaryDir>();
        window = open_test_window(QStringLiteral("Win"), down->path());
    }
    void cleanup()
    {
        window.reset();
        tunables::reset();
    }

    void hostile_names_stay_in_the_folder_data()
    {
        QTest::addColumn<QByteArray>("announced");
        QTest::addColumn<QString>("stored");
        QTest::newRow("climb") << QByteArray("../../escape.txt") << "escape.txt";
        QTest::newRow("backslash climb") << QByteArray("..\\x.txt") << "x.txt";
        QTest::newRow("folders") << QByteArray("a/b/c.txt") << "c.txt";
        QTest::newRow("dot dot") << QByteArray("a/..") << receive_names::FALLBACK_NAME;
        QTest::newRow("dot") << QByteArray(".") << receive_names::FALLBACK_NAME;
        QTest::newRow("empty") << QByteArray("") << receive_names::FALLBACK_NAME;
        QTest::newRow("trailing slash") << QByteArray("dir/") << receive_names::FALLBACK_NAME;
        QTest::newRow("control") << QByteArray("a\nb\x01.txt") << "a_b_.txt";
        QTest::newRow("NUL") << QByteArray("nul\0.txt", 8) << "nul_.txt";
        QTest::newRow("markup") << QByteArray("<i>&amp;.txt")
                                << (receive_names::HOST_IS_WINDOWS ? "_i_&amp;.txt"
                                                                   : "<i>&amp;.txt");
        // Shown as is, "invoice_\u202Efdp.exe" reads "invoice_exe.pdf".
        QTest::newRow("right-to-left override") << QByteArray("invoice_\xE2\x80\xAE"
                                                              "fdp.exe")
                                                << "invoice__fdp.exe";
        QTest::newRow("bidi isolate")
            << QByteArray("\xE2\x81\xA6gpj.scr\xE2\x81\xA9.txt") << "_gpj.scr_.txt";
    }
    void hostile_names_stay_in_the_folder()
    {
        QFETCH(QByteArray, announced);
        QFETCH(QString, stored);
        FakePeer peer(*window);
        peer.send_file_start(announced, 3);
        QTRY_COMPARE_WITH_TIMEOUT(peer.reader->count(DataPacketType::FILE_ACK), 1, LONG_WAIT);
        peer.send(DataPacketType::FILE_CHUNK, "abc");
        peer.send(DataPacketType::FILE_END);
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*window, 0), QStringLiteral("Complete"), LONG_WAIT);
        QCOMPARE(folder_entries(down->path()), QStringList{stored});
        QCOMPARE(file_bytes(QDir(down->path()).filePath(stored)), QByteArray("abc"));
        // The table and the chat show the stored name; markup in it is escaped, not
        // interpreted.
        QCOMPARE(row_name(*window, 0), stored);
        QVERIFY(chat_text(*window).contains(QStringLiteral("--- Received: %1 ---").arg(stored)));
        QDir outside(down->path());
        outside.cdUp();
        QVERIFY(!outside.exists(QStringLiteral("escape.txt")));
    }

    void chunks_give_their_budget_back()
    {
        // Far more than the listener's chunk budget: without the release the listener would
        // stop reading and the file would never end. The memory stays bounded meanwhile.
        const qint64 size = qint64(256) << 20;
        FakePeer peer(*window);
        const long rss_before = max_rss_kib();
        peer.send_file_start("big.bin", quint64(size));
        QTRY_COMPARE_WITH_TIMEOUT(peer.reader->count(DataPacketType::FILE_ACK), 1, LONG_WAIT);
        std::thread pump([&] {
            const QByteArray chunk(CHUNK, 'z');
            for (qint64 sent = 0; sent < size; sent += CHUNK)
                peer.send(DataPacketType::FILE_CHUNK, chunk);
            peer.send(DataPacketType::FILE_END);
        });
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*window, 0), QStringLiteral("Complete"), LONG_WAIT);
        pump.join();
        QCOMPARE(QFileInfo(QDir(down->path()).filePath("big.bin")).size(), size);
        const long grown_mib = (max_rss_kib() - rss_before) / 1024;
        qInfo("peak memory grew by %ld MiB while receiving 256 MiB", grown_mib);
        QVERIFY(grown_mib < 100);
    }

    void held_up_disk_holds_up_the_listener_until_the_file_is_dropped_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::addColumn<QString>("status");
        QTest::newRow("the user's Cancel") << "cancel"
                                           << "Cancelled";
        QTest::newRow("Disconnect") << "disconnect"
                                    << "Failed: Connection lost (0.00 B of 64.00 MB received)";
        QTest::newRow("the window closes") << "close" << QString();
    }
    void held_up_disk_holds_up_the_listener_until_the_file_is_dropped()
    {
        // The writer stands still, as behind a disk that does not take the data: once the
        // bytes queued to it reach the backlog's limit, the listener reads no more chunks,
        // also not the chat line behind them. Dropping the file frees the backlog and lets a
        // listener that is still wanted go on; one that is stopped ends.
        QFETCH(QString, ending);
        QFETCH(QString, status);
        const std::shared_ptr<WriteBacklog> backlog =
            window->transfer_session.receive_slot().write_backlog();
        window->transfer_session.receive_slot().writer()->hold(true);
        FakePeer peer(*window);
        const qint64 size = qint64(64) << 20;
        peer.send_file_start("held.bin", quint64(size));
        QTRY_COMPARE_WITH_TIMEOUT(peer.reader->count(DataPacketType::FILE_ACK), 1, LONG_WAIT);
        std::thread pump([&] {
            const QByteArray chunk(CHUNK, 'h');
            try {
                for (qint64 sent = 0; sent < size; sent += CHUNK)
                    peer.send(DataPacketType::FILE_CHUNK, chunk);
                peer.send(DataPacketType::CHAT, "after the chunks");
            } catch (const std::exception &) {
                // The window has closed the connection.
            }
        });
        QTRY_VERIFY_WITH_TIMEOUT(backlog->bytes() >= backlog->limit(), LONG_WAIT);
        QVERIFY(!chat_text(*window).contains(QStringLiteral("after the chunks")));

        if (ending == QLatin1String("cancel")) {
            window->cancel_transfer(0);
            QCOMPARE(backlog->bytes(), 0);
            // The rest of the file is read and dropped on arrival, the line behind it shown.
            QTRY_VERIFY_WITH_TIMEOUT(
                chat_text(*window).contains(QStringLiteral("after the chunks")), LONG_WAIT);
            QCOMPARE(backlog->bytes(), 0);
        } else if (ending == QLatin1String("disconnect")) {
            QPointer<SocketListener> listener = window->peer_connection->listener();
            window->disconnect_peer();
            QCOMPARE(backlog->bytes(), 0);
            QTRY_VERIFY_WITH_TIMEOUT(!listener || listener->isFinished(), LONG_WAIT);
            // Our side no longer reads: the pump would wait for the socket's slow close.
            peer.sock->close();
        } else {
            // The window's end waits for its threads: it returns only if the listener woke.
            window.reset();
            QCOMPARE(backlog->bytes(), 0);
        }
        pump.join();
        if (!window)
            return;
        QCOMPARE(row_status(*window, 0), status);
        window->transfer_session.receive_slot().writer()->hold(false);
        QCOMPARE(file_bytes(QDir(down->path()).filePath("held.bin")), QByteArray());
    }

    void newer_file_drops_what_the_writer_holds_of_the_earlier_one()
    {
        const std::shared_ptr<WriteBacklog> backlog =
            window->transfer_session.receive_slot().write_backlog();
        window->transfer_session.receive_slot().writer()->hold(true);
        FakePeer peer(*window);
        peer.send_file_start("first.bin", 10 * CHUNK);
        for (int i = 0; i < 3; ++i)
            peer.send(DataPacketType::FILE_CHUNK, QByteArray(CHUNK, 'f'));
        QTRY_COMPARE_WITH_TIMEOUT(backlog->bytes(), 3 * CHUNK, LONG_WAIT);
        peer.send_file_start("second.bin", 3);
        peer.send(DataPacketType::FILE_CHUNK, "abc");
        peer.send(DataPacketType::FILE_END);
        QTRY_COMPARE_WITH_TIMEOUT(backlog->bytes(), qint64(3), LONG_WAIT);
        QCOMPARE(
            row_status(*window, 0),
            QStringLiteral("Failed: Interrupted by another file (0.00 B of 2.50 MB received)"));
        // Complete only once written.
        QVERIFY(row_status(*window, 1).startsWith(QStringLiteral("Receiving")));
        window->transfer_session.receive_slot().writer()->hold(false);
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*window, 1), QStringLiteral("Complete"), LONG_WAIT);
        QCOMPARE(file_bytes(QDir(down->path()).filePath("second.bin")), QByteArray("abc"));
        QCOMPARE(file_bytes(QDir(down->path()).filePath("first.bin")), QByteArray());
    }

    void replaced_announcements_leave_no_empty_files_data()
    {
        QTest::addColumn<bool>("we_send");
        QTest::newRow("receiving only") << false;
        QTest::newRow("files streaming both ways") << true;
    }
    // A burst of announcements, each replacing the one before it before any of its bytes
    // came: one row each, and no empty file left behind. One that had bytes keeps them.
    void replaced_announcements_leave_no_empty_files()
    {
        QFETCH(bool, we_send);
        // Our send stays inside its stream (more than the sockets' buffers hold) until the
        // peer reads again, at the end.
        ReaderGate gate;
        gate.close();
        FakePeer *self = nullptr;
        std::atomic<qint64> chunks_read{0};
        FakePeer peer(*window, [&self, &chunks_read, &gate](const ReadPacket &p, int) {
            if (p.type == DataPacketType::FILE_START && self)
                self->send(DataPacketType::FILE_ACK);
            if (p.type == DataPacketType::FILE_CHUNK) {
                chunks_read += p.size;
                gate.pass();
            }
        });
        self = &peer;
        // A failure on the way must not leave the peer's reader held for ever.
        const auto release_at_end = qScopeGuard([&gate] { gate.release(); });
        const int first = window->transfer_session.next_transfer_id();
        int out = -1;
        const qint64 out_size = 256 * CHUNK;
        if (we_send) {
            out = send_path(*window,
                            make_file(src->path(), QStringLiteral("out.bin"), out_size, false));
            QTRY_VERIFY_WITH_TIMEOUT(chunks_read > 0, LONG_WAIT);
        }
        const int rows_before = window->transfers_table->model()->rowCount();
        constexpr int BURST = 200;
        for (int i = 0; i < BURST; ++i)
            peer.send_file_start(QByteArray("burst_") + QByteArray::number(i), 1000);
        // One with bytes: what arrived stays when it is replaced in turn.
        peer.send_file_start("partial.bin", 1000);
        peer.send(DataPacketType::FILE_CHUNK, "abc");
        const int base = first + (we_send ? 1 : 0);
        QTRY_COMPARE_WITH_TIMEOUT(
            window->transfer_session.receive_slot().transfer_id().value_or(-1), base + BURST,
            LONG_WAIT);
        QTRY_COMPARE_WITH_TIMEOUT(window->transfer_session.receive_slot().bytes_received(),
                                  std::uint64_t(3), LONG_WAIT);
        QTRY_COMPARE_WITH_TIMEOUT(write_backlog().bytes(), 0, LONG_WAIT);
        peer.send_file_start("last.bin", 3);
        peer.send(DataPacketType::FILE_CHUNK, "xyz");
        peer.send(DataPacketType::FILE_END);
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*window, base + BURST + 1), QStringLiteral("Complete"),
                                  LONG_WAIT);
        QCOMPARE(window->transfers_table->model()->rowCount(), rows_before + BURST + 2);
        for (int i = 0; i < BURST; ++i)
            QCOMPARE(row_status(*window, base + i),
                     QStringLiteral(
                         "Failed: Interrupted by another file (0.00 B of 1000.00 B received)"));
        QCOMPARE(
            row_status(*window, base + BURST),
            QStringLiteral("Failed: Interrupted by another file (3.00 B of 1000.00 B received)"));
        QStringList expected{QStringLiteral("last.bin"), QStringLiteral("partial.bin")};
        if (we_send) {
            QVERIFY(row_status(*window, out).startsWith(QStringLiteral("Sending")));
            gate.release();
            QTRY_COMPARE_WITH_TIMEOUT(row_status(*window, out), QStringLiteral("Complete"),
                                      LONG_WAIT);
            QTRY_COMPARE_WITH_TIMEOUT(chunks_read.load(), out_size, LONG_WAIT);
        }
        // The writer closes (and removes) the replaced files on its own thread.
        QTRY_COMPARE_WITH_TIMEOUT(folder_entries(down->path()), expected, LONG_WAIT);
        QCOMPARE(file_bytes(QDir(down->path()).filePath("partial.bin")), QByteArray("abc"));
        QCOMPARE(file_bytes(QDir(down->path()).filePath("last.bin")), QByteArray("xyz"));
        QVERIFY(window->peer_socket());
    }

    void short_or_vanished_files_are_not_complete_data()
    {
        QTest::addColumn<QString>("harm");
        QTest::addColumn<QString>("status");
        QTest::newRow("fewer bytes than announced") << "short"
                                                    << "Failed: only 3.00 B of 5.00 B arrived";
#ifndef _WIN32
        QTest::newRow("download folder removed")
            << "folder removed"
            << "Failed: the file was removed while it was received";
        QTest::newRow("file removed") << "file removed"
                                      << "Failed: the file was removed while it was received";
#endif
    }
    void short_or_vanished_files_are_not_complete()
    {
        QFETCH(QString, harm);
        QFETCH(QString, status);
        FakePeer peer(*window);
        peer.send_file_start("v.bin", harm == QLatin1String("short") ? 5 : 3);
        QTRY_COMPARE_WITH_TIMEOUT(peer.reader->count(DataPacketType::FILE_ACK), 1, LONG_WAIT);
        peer.send(DataPacketType::FILE_CHUNK, "abc");
        QTRY_COMPARE_WITH_TIMEOUT(write_backlog().bytes(), 0, LONG_WAIT);
        QTRY_VERIFY_WITH_TIMEOUT(row_status(*window, 0).startsWith(QStringLiteral("Receiving")),
                                 LONG_WAIT);
        if (harm == QLatin1String("folder removed"))
            QVERIFY(QDir(down->path()).removeRecursively());
        else if (harm == QLatin1String("file removed"))
            QVERIFY(QFile::remove(QDir(down->path()).filePath("v.bin")));
        peer.send(DataPacketType::FILE_END);
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*window, 0), status, LONG_WAIT);
        QVERIFY(!chat_text(*window).contains(QStringLiteral("Received")));
    }

    void flood_of_largest_chat_packets_is_held_back()
    {
        // While the window is busy (here: this thread waits for the flood), the reader takes in
        // no more than its budget; the rest stays with TCP and the flooding peer blocks.
        FakePeer peer(*window, {}, 2000);
        const long rss_before = max_rss_kib();
        constexpr int PACKETS = 1024; // 256 MiB
        std::atomic<int> sent{0};
        std::thread flood([&] {
            const QByteArray line(int(packet::MAX_PAYLOAD), 'x');
            try {
                for (; sent < PACKETS; ++sent)
                    peer.send(DataPacketType::CHAT, line);
            } catch (const std::exception &) {
                // The send time-out: the window's side has stopped taking bytes.
            }
        });
        flood.join();
        qInfo("%d of %d chat packets went out before the peer was held back", sent.load(), PACKETS);
        QVERIFY(sent < 160); // the budget and the socket buffers: about 20 MiB
        const long grown_mib = (max_rss_kib() - rss_before) / 1024;
        QVERIFY2(grown_mib < 64, qPrintable(QStringLiteral("grew by %1 MiB").arg(grown_mib)));

        // The window answers: what came in is shown, and a timer gets its turn soon.
        bool answered = false;
        QTimer::singleShot(0, window.get(), [&] { answered = true; });
        QTRY_VERIFY_WITH_TIMEOUT(answered, 20000);
    }

    void finished_receive_row_asks_attention_and_opens_its_folder()
    {
        QList<QWidget *> alerted;
        ui_hooks::alert_window = [&alerted](QWidget *window) { alerted << window; };
        UrlCatcher catcher;
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
        // Also when a check below fails: a handler left behind would outlive the catcher.
        const auto unset = qScopeGuard([] {
            QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
            ui_hooks::alert_window = nullptr;
        });

        FakePeer peer(*window);
        peer.send_file_start("done.bin", 4);
        peer.send(DataPacketType::FILE_CHUNK, "1234");
        peer.send(DataPacketType::FILE_END);
        peer.send_file_start("partial.bin", 10);
        peer.send(DataPacketType::FILE_CHUNK, "12345");
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*window, 1),
                                  QStringLiteral("Receiving 5.00 B / 10.00 B"), LONG_WAIT);
        // The first file's end is reported by the writer's thread, which may come after the
        // second file's first chunk is shown.
        QTRY_COMPARE_WITH_TIMEOUT(alerted, (QList<QWidget *>{window.get()}), LONG_WAIT);

        QTableView *table = window->transfers_table->table();
        window->tabs->setCurrentIndex(1);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        const auto double_click = [table](int row) {
            // A double click is a click and then the second press and release.
            const QPoint at =
                table->visualRect(table->model()->index(row, TransfersModel::COL_NAME)).center();
            QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, at);
            QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, at);
        };
        double_click(1);
        QVERIFY(catcher.urls.isEmpty());
        double_click(0);
        QCOMPARE(catcher.urls, (QList<QUrl>{QUrl::fromLocalFile(down->path())}));
    }

    void cancel_button_is_named_after_its_file()
    {
        FakePeer peer(*window);
        peer.send_file_start("report.pdf", 10);
        QTRY_COMPARE_WITH_TIMEOUT(window->transfers_table->model()->rowCount(), 1, LONG_WAIT);
        // The painted Cancel is named on its cell, where a screen reader reads the table.
        QAccessibleInterface *table =
            QAccessible::queryAccessibleInterface(window->transfers_table->table());
        QVERIFY(table && table->tableInterface());
        QAccessibleInterface *cell =
            table->tableInterface()->cellAt(0, TransfersModel::COL_ACTIONS);
        QVERIFY(cell);
        QCOMPARE(cell->text(QAccessible::Name), QStringLiteral("Cancel report.pdf"));
    }

    void progress_tooltip_tells_speed_and_time_left()
    {
        window->add_transfer_to_table(40, QStringLiteral("Receive"), QStringLiteral("big.bin"),
                                      quint64(1) << 40);
        const auto tooltip = [this] {
            return row_data(*window, 40, TransfersModel::COL_PROGRESS, Qt::ToolTipRole).toString();
        };
        std::uint64_t done = 0;
        QTRY_VERIFY_WITH_TIMEOUT(
            (window->update_transfer_progress(40, done += 65536, quint64(1) << 40),
             !tooltip().isEmpty()),
            10000);
        QVERIFY2(QRegularExpression(QStringLiteral("^Speed: [0-9.]+ [KMG]?B/s, about .+ left$"))
                     .match(tooltip())
                     .hasMatch(),
                 qPrintable(tooltip()));
        QCOMPARE(row_status(*window, 40), QStringLiteral("Starting..."));
        window->complete_transfer(40, true);
        QVERIFY(tooltip().isEmpty());
    }

    void rate_texts_data()
    {
        QTest::addColumn<QList<QPoint>>("samples"); // x: bytes done, y: milliseconds
        QTest::addColumn<int>("total");
        QTest::addColumn<QString>("text");
        const int mib = 1 << 20;
        QTest::newRow("one sample") << QList<QPoint>{{0, 0}} << mib << QString();
        QTest::newRow("too soon") << QList<QPoint>{{0, 0}, {mib, 100}} << 2 * mib << QString();
        QTest::newRow("first estimate") << QList<QPoint>{{0, 0}, {mib, 500}} << 10 * mib
                                        << QStringLiteral("Speed: 2.00 MB/s, about 5 s left");
        QTest::newRow("then whole seconds")
            << QList<QPoint>{{0, 0}, {mib, 250}, {2 * mib, 600}, {3 * mib, 1000}} << 273 * mib
            << QStringLiteral("Speed: 3.00 MB/s, about 1 min 30 s left");
        QTest::newRow("hours") << QList<QPoint>{{0, 0}, {1024, 1000}} << 1024 * 3726
                               << QStringLiteral("Speed: 1.00 KB/s, about 1 h 2 min left");
        QTest::newRow("stalled") << QList<QPoint>{{5, 0}, {5, 1000}} << 10
                                 << QStringLiteral("Speed: 0.00 B/s, time left unknown");
    }
    void rate_texts()
    {
        QFETCH(QList<QPoint>, samples);
        QFETCH(int, total);
        QFETCH(QString, text);
        TransferRate rate;
        for (const QPoint &sample : samples)
            rate.add(std::uint64_t(sample.x()), sample.y());
        QCOMPARE(rate.tooltip(std::uint64_t(samples.last().x()), std::uint64_t(total)), text);
    }

    void unended_receive_rows_end_as_failed_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::addColumn<QString>("status");
        QTest::newRow("a newer FILE_START")
            << "file start"
            << "Failed: Interrupted by another file (5.00 B of 10.00 B received)";
        QTest::newRow("the connection lost")
            << "lost"
            << "Failed: Connection lost (5.00 B of 10.00 B received)";
        QTest::newRow("Disconnect") << "disconnect"
                                    << "Failed: Connection lost (5.00 B of 10.00 B received)";
    }
    void unended_receive_rows_end_as_failed()
    {
        // A row that reads "Receiving" with an enabled Cancel looks like a running transfer.
        QFETCH(QString, ending);
        QFETCH(QString, status);
        FakePeer peer(*window);
        peer.send_file_start("first.bin", 10);
        peer.send(DataPacketType::FILE_CHUNK, "11111");
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*window, 0),
                                  QStringLiteral("Receiving 5.00 B / 10.00 B"), LONG_WAIT);
        // Written: an ending drops only what the writer has not yet written.
        QTRY_COMPARE_WITH_TIMEOUT(write_backlog().bytes(), 0, LONG_WAIT);
        if (ending == QLatin1String("file start")) {
            peer.send_file_start("second.bin", 4);
            peer.send(DataPacketType::FILE_CHUNK, "2222");
            peer.send(DataPacketType::FILE_END);
            QTRY_COMPARE_WITH_TIMEOUT(row_status(*window, 1), QStringLiteral("Complete"),
                                      LONG_WAIT);
            QCOMPARE(file_bytes(QDir(down->path()).filePath("second.bin")), QByteArray("2222"));
        } else if (ending == QLatin1String("lost")) {
            peer.sock->close();
            QTRY_VERIFY_WITH_TIMEOUT(!window->peer_socket(), LONG_WAIT);
        } else {
            window->disconnect_peer();
        }
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*window, 0), status, LONG_WAIT);
        QVERIFY(!row_cancel_enabled(*window, 0));
        QCOMPARE(row_progress(*window, 0), 50);
        // The part that arrived stays.
        QCOMPARE(file_bytes(QDir(down->path()).filePath("first.bin")), QByteArray("11111"));
    }

    void stray_packets_change_nothing()
    {
        ConsoleCapture console;
        FakePeer peer(*window);
        peer.send(DataPacketType::FILE_CHUNK, "lost");
        peer.send(DataPacketType::FILE_END);
        peer.send(DataPacketType::FILE_CANCEL);
        peer.send(DataPacketType::FILE_ACK);
        QTRY_VERIFY_WITH_TIMEOUT(console.contains(QStringLiteral("Received FILE_ACK")), LONG_WAIT);
        QCOMPARE(window->transfers_table->model()->rowCount(), 0);
        QVERIFY(!chat_text(*window).contains(QLatin1String("cancelled by peer")));
        QVERIFY(!chat_text(*window).contains(QLatin1String("Received")));
        QVERIFY(folder_entries(down->path()).isEmpty());
        QVERIFY(window->peer_socket());
    }

    void receiver_cancel_is_told_from_the_end_of_a_dropped_file()
    {
        // The peer's file x is dropped here; the FILE_CANCEL that then closes x on the wire
        // is the peer's own stop and must not cancel this side's send y.
        std::atomic<bool> cancel_y_early{false};
        FakePeer *self = nullptr;
        FakePeer peer(*window, [&](const ReadPacket &p, int) {
            if (p.type != DataPacketType::FILE_START)
                return;
            self->send(DataPacketType::FILE_ACK);
            if (cancel_y_early)
                self->send(DataPacketType::FILE_CANCEL); // x's closing packet
        });
        self = &peer;

        peer.send_file_start("x.bin", 100);
        QTRY_COMPARE_WITH_TIMEOUT(peer.reader->count(DataPacketType::FILE_ACK), 1, LONG_WAIT);
        window->cancel_transfer(0);
        QTRY_COMPARE_WITH_TIMEOUT(peer.reader->count(DataPacketType::FILE_CANCEL), 1, LONG_WAIT);

        cancel_y_early = true;
        const QString y = make_file(src->path(), QStringLiteral("y.bin"), 40 * CHUNK, false);
        const int y_id = send_path(*window, y);
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*window, y_id), QStringLiteral("Complete"), LONG_WAIT);
        QVERIFY(chat_text(*window).contains(QStringLiteral("--- File sent ---")));
        // The row completes once FILE_END has left; the peer's reader counts it on its thread.
        QTRY_COMPARE_WITH_TIMEOUT(peer.reader->count(DataPacketType::FILE_END), 1, LONG_WAIT);
        QCOMPARE(row_status(*window, 0), QStringLiteral("Cancelled"));

        // Now nothing of the peer is in flight: its FILE_CANCEL stops the send.
        cancel_y_early = true;
        const int z_id = send_path(*window, y);
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*window, z_id),
                                  QStringLiteral("Failed: Cancelled by receiver"), LONG_WAIT);
        QTRY_COMPARE_WITH_TIMEOUT(peer.reader->types().back(), DataPacketType::FILE_CANCEL,
                                  LONG_WAIT);
        QCOMPARE(peer.reader->count(DataPacketType::FILE_END), 1);
        QVERIFY(window->send_queue.is_idle());
    }

    void announced_sizes_beyond_signed_range_data()
    {
        QTest::addColumn<quint64>("announced");
        QTest::addColumn<QString>("shown");
        QTest::newRow("2^63") << (quint64(1) << 63) << "8192.00 PB";
        QTest::newRow("largest") << ~quint64(0) << "16384.00 PB";
        QTest::newRow("overrun") << quint64(10) << "10.00 B";
    }
    void announced_sizes_beyond_signed_range()
    {
        // Any size a peer announces is shown as it is, and the bar stays short of 100 %
        // until the end, even when more arrives than was announced. A size no volume has
        // room for is refused at once, with the figures.
        QFETCH(quint64, announced);
        QFETCH(QString, shown);
        ConsoleCapture console;
        FakePeer peer(*window);
        peer.send_file_start("huge.bin", announced);
        peer.send(DataPacketType::FILE_CHUNK, QByteArray(int(CHUNK), 'h'));
        QTRY_COMPARE_WITH_TIMEOUT(row_data(*window, 0, TransfersModel::COL_SIZE).toString(), shown,
                                  LONG_WAIT);
        if (announced > (quint64(1) << 62)) {
            const QString refused =
                QStringLiteral("Failed: not enough space: needs %1, ").arg(shown);
            QTRY_VERIFY_WITH_TIMEOUT(row_status(*window, 0).startsWith(refused), LONG_WAIT);
            QVERIFY(row_status(*window, 0).endsWith(QStringLiteral(" free")));
            QVERIFY(console.contains(QStringLiteral("FILE RECEIVE: Error: ") +
                                     row_status(*window, 0).mid(8)));
            QTRY_COMPARE_WITH_TIMEOUT(peer.reader->count(DataPacketType::FILE_CANCEL), 1,
                                      LONG_WAIT);
            QCOMPARE(peer.reader->count(DataPacketType::FILE_ACK), 0);
            QCOMPARE(folder_entries(down->path()), QStringList());
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*window, 0),
                                  QStringLiteral("Receiving 256.00 KB / %1").arg(shown), LONG_WAIT);
        const int progress = row_progress(*window, 0);
        QVERIFY2(progress >= 0 && progress <= 99, qPrintable(QString::number(progress)));
    }

    void file_that_cannot_fit_is_refused_while_files_stream_both_ways()
    {
        // Our own file streams to the peer, and the peer's file streams to us, when the peer
        // announces one that no volume can hold: it is refused at once (no cancel goes out,
        // the peer would take it for the end of our file), and ours goes on.
        // Our send stays inside its stream (more than the sockets' buffers hold) until the
        // peer reads again, at the end.
        ReaderGate gate;
        gate.close();
        FakePeer *self = nullptr;
        std::atomic<qint64> chunks_read{0};
        FakePeer peer(*window, [&self, &chunks_read, &gate](const ReadPacket &p, int) {
            if (p.type == DataPacketType::FILE_START && self)
                self->send(DataPacketType::FILE_ACK);
            if (p.type == DataPacketType::FILE_CHUNK) {
                chunks_read += p.size;
                gate.pass();
            }
        });
        self = &peer;
        // A failure on the way must not leave the peer's reader held for ever.
        const auto release_at_end = qScopeGuard([&gate] { gate.release(); });
        const qint64 out_size = 256 * CHUNK;
        const int out =
            send_path(*window, make_file(src->path(), QStringLiteral("out.bin"), out_size, false));
        QTRY_VERIFY_WITH_TIMEOUT(chunks_read > 0, LONG_WAIT);
        peer.send_file_start("in.bin", 100 * CHUNK);
        // Its FILE_ACK waits behind our chunks, which the peer does not read now.
        QTRY_VERIFY_WITH_TIMEOUT(window->transfer_session.receive_slot().receiving(), LONG_WAIT);
        const int in = out + 1;
        peer.send(DataPacketType::FILE_CHUNK, QByteArray(int(CHUNK), 'i'));
        QTRY_VERIFY_WITH_TIMEOUT(row_status(*window, in).startsWith(QStringLiteral("Receiving")),
                                 LONG_WAIT);
        QTRY_COMPARE_WITH_TIMEOUT(write_backlog().bytes(), 0, LONG_WAIT);

        peer.send_file_start("huge.bin", quint64(1) << 62);
        QTRY_VERIFY_WITH_TIMEOUT(
            row_status(*window, in + 1)
                .startsWith(QStringLiteral("Failed: not enough space: needs 4096.00 PB, ")),
            LONG_WAIT);
        QCOMPARE(row_status(*window, in),
                 QStringLiteral("Failed: Interrupted by another file (256.00 KB of 25.00 MB "
                                "received)"));
        QVERIFY(row_status(*window, out).startsWith(QStringLiteral("Sending")));
        gate.release();
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*window, out), QStringLiteral("Complete"), LONG_WAIT);
        QTRY_COMPARE_WITH_TIMEOUT(chunks_read.load(), out_size, LONG_WAIT);
        QCOMPARE(peer.reader->count(DataPacketType::FILE_CANCEL), 0);
        QCOMPARE(folder_entries(down->path()), QStringList{QStringLiteral("in.bin")});
        QVERIFY(window->peer_socket());
    }

    void closing_while_a_file_comes_in_is_quiet()
    {
        // Chunks and the listener's loss report are still queued when the window closes:
        // none of them may act on the stopped window.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("device not open")));
        FakePeer peer(*window, {}, 10000);
        peer.send_file_start("late.bin", quint64(1) << 30);
        QTRY_COMPARE_WITH_TIMEOUT(peer.reader->count(DataPacketType::FILE_ACK), 1, LONG_WAIT);
        std::thread pump([&] {
            const QByteArray chunk(int(CHUNK), 'l');
            try {
                for (;;)
                    peer.send(DataPacketType::FILE_CHUNK, chunk);
            } catch (const std::exception &) {
                // The window has closed the connection.
            }
        });
        QTRY_VERIFY_WITH_TIMEOUT(row_progress(*window, 0) > 0, LONG_WAIT);

        ConsoleCapture console;
        close_answering_yes(*window);
        const QStringList at_close = console.lines();
        // The close has waited for the window's threads, so all they reported is posted by
        // now; deliver it to the window that still exists.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        window.reset();
        pump.join();
        peer.reader->join();

        const QStringList after = console.lines().mid(at_close.size());
        for (const QString &line : after) {
            QVERIFY2(!line.startsWith(QLatin1String("Connection lost:")) &&
                         !line.startsWith(QLatin1String("Tearing down")) &&
                         !line.startsWith(QLatin1String("Teardown")),
                     qPrintable(line));
        }
        QVERIFY(!at_close.contains(QStringLiteral("Tearing down connection...")));
    }

    void closing_with_a_send_waiting_for_its_ack_data()
    {
        QTest::addColumn<bool>("disconnect_first");
        QTest::newRow("registered send") << false;
        QTest::newRow("send of an ended connection") << true;
    }
    void closing_with_a_send_waiting_for_its_ack()
    {
        // The shipped 90 s wait: the window must not be held by it.
        QFETCH(bool, disconnect_first);
        FakePeer peer(*window); // never acknowledges
        const int id =
            send_path(*window, make_file(src->path(), QStringLiteral("q.bin"), 10, true));
        QTRY_COMPARE_WITH_TIMEOUT(peer.reader->count(DataPacketType::FILE_START), 1, LONG_WAIT);
        if (disconnect_first)
            window->disconnect_peer();
        QCOMPARE(row_status(*window, id), QStringLiteral("Waiting for ACK..."));
        QElapsedTimer timer;
        timer.start();
        close_answering_yes(*window);
        window.reset();
        QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
    }
};

QUILLMOOR_TEST_MAIN(TestIncoming)
#include "test_incoming.moc"
