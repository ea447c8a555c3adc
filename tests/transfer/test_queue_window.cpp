#include <QtTest>

#include <memory>

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTemporaryDir>

#include "app/desktop_notifier.h"
#include "common/tunables.h"
#include "support/test_env.h"
#include "support/test_windows.h"
#include "transfer_fixture.h"
#include "ui/ui_hooks.h"

namespace {

constexpr int LONG_WAIT = 60000;

// The notices a window gave, as "title: text".
QStringList notices(const QSignalSpy &spy)
{
    QStringList out;
    for (const QList<QVariant> &args : spy)
        out << args.at(0).toString() + QStringLiteral(": ") + args.at(1).toString();
    return out;
}

// How many received files the notices told of, however they were grouped.
int files_told(const QStringList &told)
{
    int files = 0;
    for (const QString &notice : told) {
        if (notice.startsWith(QLatin1String("File received: ")))
            ++files;
        static const QRegularExpression many(QStringLiteral("^Files received: (\\d+) files$"));
        const QRegularExpressionMatch match = many.match(notice);
        if (match.hasMatch())
            files += match.captured(1).toInt();
    }
    return files;
}

} // namespace

// The send queue as the user meets it in two real windows: its line, its chat lines, files
// added while it runs; "Accept all"; the notices; the question before closing.
class TestQueueWindow : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> src, down_a, down_b;
    std::unique_ptr<Quillmoor> a, b;

private slots:
    void init()
    {
        // Two instances that speak the basic protocol to each other: the queue's lines do
        // not depend on it.
        tunables::offer_extension = false;
        tunables::end_pause_ms = 20;
        tunables::arrival_quiet_ms = 300;
        src = std::make_unique<QTemporaryDir>();
        down_a = std::make_unique<QTemporaryDir>();
        down_b = std::make_unique<QTemporaryDir>();
        a = open_test_window(QStringLiteral("Alice"), down_a->path());
        b = open_test_window(QStringLiteral("Bob"), down_b->path());
        QVERIFY(connect_windows(*a, *b));
    }
    void cleanup()
    {
        // The setting outlives the window; the next test's windows start without it.
        if (b)
            b->file_transfer_tab->ask_before_receiving_box()->setChecked(false);
        a.reset();
        b.reset();
        ui_hooks::reset();
        tunables::reset();
    }

    void queue_while_a_file_streams_back()
    {
        QSignalSpy a_told(a->notifier, &DesktopNotifier::notified);
        QSignalSpy b_told(b->notifier, &DesktopNotifier::notified);
        // A single file from B to A, under way all along.
        const QString back =
            make_file(src->path(), QStringLiteral("back.bin"), qint64(512) << 20, false);
        const int back_id = send_path(*b, back);
        QTRY_VERIFY_WITH_TIMEOUT(row_status(*b, back_id).startsWith(QLatin1String("Sending")),
                                 LONG_WAIT);

        const QStringList paths{
            make_file(src->path(), QStringLiteral("q0.bin"), 10 * 1024, true),
            make_file(src->path(), QStringLiteral("big.bin"), qint64(4) << 30, false),
            make_file(src->path(), QStringLiteral("q2.bin"), 20 * 1024, true)};
        ui_hooks::open_file_names = [&paths](QWidget *, const QString &, const QString &) {
            return paths;
        };
        a->select_file();
        ui_hooks::open_file_names = nullptr;
        const int first = a->transfer_session.next_transfer_id();
        a->send_file();
        QLabel *line = a->file_transfer_tab->queue_summary_label();
        QVERIFY(!line->isHidden());
        QCOMPARE(line->text(), QStringLiteral("0 of 3 files, 0.0 of 4.0 GB"));
        QVERIFY(chat_text(*a).contains(QStringLiteral("--- Sending 3 files (4.00 GB) ---")));

        // "Send File" while the queue runs adds to it.
        QTRY_VERIFY_WITH_TIMEOUT(row_status(*a, first + 1).startsWith(QLatin1String("Sending")),
                                 LONG_WAIT);
        const QString late = make_file(src->path(), QStringLiteral("late.bin"), 30 * 1024, true);
        a->choose_files({late});
        QVERIFY(a->file_transfer_tab->send_file_button()->isEnabled());
        a->send_file();
        QCOMPARE(row_status(*a, first + 3), QStringLiteral("Queued"));
        const QRegularExpression running(QStringLiteral(
            "^[0-4] of 4 files, \\d+\\.\\d of \\d+\\.\\d [KMG]?B, \\d+(\\.\\d)? [KMG]?B/s, about "
            "(\\d+ s|\\d+ min \\d+ s|\\d+ h \\d+ min) left$"));
        QTRY_VERIFY_WITH_TIMEOUT(running.match(line->text()).hasMatch(), LONG_WAIT);
        a->cancel_transfer(first + 1);

        QTRY_VERIFY_WITH_TIMEOUT(a->send_queue.is_idle(), LONG_WAIT);
        QVERIFY(line->isHidden());
        QVERIFY(chat_text(*a).contains(
            QStringLiteral("--- Queue finished: 3 sent, 0 failed, 1 cancelled ---")));
        // The files of a queue have no line each; B's single file keeps its own.
        QVERIFY(!chat_text(*a).contains(QStringLiteral("--- File sent ---")));
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, back_id), QStringLiteral("Complete"), LONG_WAIT);
        QCOMPARE(chat_text(*b).count(QStringLiteral("--- File sent ---")), 1);
        QVERIFY(!chat_text(*b).contains(QStringLiteral("Queue")));

        // Each side hears of what arrived: B of A's three files, told together where they came
        // one after another, A of B's file.
        QTRY_COMPARE_WITH_TIMEOUT(files_told(notices(b_told)), 3, LONG_WAIT);
        QVERIFY2(notices(b_told).size() <= 2, qPrintable(notices(b_told).join(QLatin1Char('|'))));
        QTRY_COMPARE_WITH_TIMEOUT(notices(a_told), QStringList{"File received: back.bin"},
                                  LONG_WAIT);
        for (const char *name : {"q0.bin", "q2.bin", "late.bin"})
            QCOMPARE(file_bytes(QDir(down_b->path()).filePath(name)),
                     file_bytes(QDir(src->path()).filePath(name)));
    }

    void accept_all()
    {
        b->file_transfer_tab->ask_before_receiving_box()->setChecked(true);
        QSignalSpy b_told(b->notifier, &DesktopNotifier::notified);
        QPushButton *accept_all = b->file_transfer_tab->accept_all_button();
        QVERIFY(!accept_all->isEnabled()); // nothing waits
        const int tab = b->tabs->indexOf(b->file_transfer_tab);
        QCOMPARE(b->tabs->tabText(tab), QStringLiteral("File Transfer"));

        QStringList paths;
        for (int i = 0; i < 4; ++i)
            paths << make_file(src->path(), QStringLiteral("all%1.bin").arg(i), 300 * 1024 + i,
                               true);
        ui_hooks::open_file_names = [&paths](QWidget *, const QString &, const QString &) {
            return paths;
        };
        a->select_file();
        ui_hooks::open_file_names = nullptr;
        const int b_first = b->transfer_session.next_transfer_id();
        a->send_file();

        // The first file waits; every tab shows it.
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, b_first),
                                  QStringLiteral("Waiting for your answer"), LONG_WAIT);
        QCOMPARE(b->tabs->tabText(tab), QStringLiteral("File Transfer (1)"));
        QVERIFY(b->notifier->state_text().endsWith(QStringLiteral("\n1 file waits for Accept")));
        QCOMPARE(notices(b_told),
                 QStringList{"File waiting: all0.bin (300.00 KB) waits for Accept"});
        QVERIFY(accept_all->isEnabled());

        // One press takes this file and the rest of the queue.
        accept_all->click();
        QVERIFY(accept_all->isChecked());
        QCOMPARE(b->tabs->tabText(tab), QStringLiteral("File Transfer"));
        for (int i = 0; i < 4; ++i)
            QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, b_first + i), QStringLiteral("Complete"),
                                      LONG_WAIT);
        for (int i = 0; i < 4; ++i)
            QCOMPARE(file_bytes(QDir(down_b->path()).filePath(QFileInfo(paths[i]).fileName())),
                     file_bytes(paths[i]));
        QCOMPARE(notices(b_told).filter(QStringLiteral("File waiting")).size(), 1);

        // Once the peer's files stop coming it turns itself off: the next file is asked about.
        QTRY_VERIFY_WITH_TIMEOUT(!accept_all->isChecked(), LONG_WAIT);
        QVERIFY(!accept_all->isEnabled());
        const int next_row = b->transfer_session.next_transfer_id();
        send_path(*a, paths[0]);
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, next_row),
                                  QStringLiteral("Waiting for your answer"), LONG_WAIT);
        QCOMPARE(b->tabs->tabText(tab), QStringLiteral("File Transfer (1)"));
        // Turned on from the row's menu and off again with the button: the waiting file was
        // taken all the same.
        QVERIFY(choose_in_row_menu(*b, next_row, QStringLiteral("Accept a&ll")));
        QVERIFY(accept_all->isChecked());
        accept_all->click();
        QVERIFY(!accept_all->isChecked());
        QVERIFY(!b->file_exchange.accept_all().on());
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, next_row), QStringLiteral("Complete"), LONG_WAIT);
        QCOMPARE(b->tabs->tabText(tab), QStringLiteral("File Transfer"));
    }

    void chat_and_connection_lost_are_told()
    {
        QSignalSpy a_told(a->notifier, &DesktopNotifier::notified);
        QSignalSpy b_told(b->notifier, &DesktopNotifier::notified);
        QVERIFY(!b->isActiveWindow()); // never shown here
        a->chat_tab->chat_input()->setText(QStringLiteral("lunch at 12?"));
        a->send_message();
        QTRY_COMPARE_WITH_TIMEOUT(notices(b_told), QStringList{"Message from Alice: lunch at 12?"},
                                  LONG_WAIT);
        QCOMPARE(a->notifier->state_text(), QStringLiteral("Quillmoor - Connected to Bob"));
        b->disconnect_peer();
        QTRY_COMPARE_WITH_TIMEOUT(a_told.size(), 1, LONG_WAIT);
        QVERIFY2(notices(a_told).at(0).startsWith(QLatin1String("Connection lost: ")),
                 qPrintable(notices(a_told).at(0)));
        QCOMPARE(a->notifier->state_text(), QStringLiteral("Quillmoor - Not connected"));
        // Neither side has a system tray here: nothing was shown, nothing failed.
        QVERIFY(!a->notifier->available());
    }

    // A folder, browsed or dropped, queues every file in it; with the basic protocol they
    // arrive flat, and its empty folder not at all.
    void a_folder_arrives_flat()
    {
        const QString tree = QDir(src->path()).filePath(QStringLiteral("tree"));
        QVERIFY(QDir().mkpath(tree + QStringLiteral("/sub/deeper")));
        QVERIFY(QDir().mkpath(tree + QStringLiteral("/empty")));
        const QStringList files{
            make_file(tree, QStringLiteral("a.txt"), 1000, true),
            make_file(tree + QStringLiteral("/sub"), QStringLiteral("b.bin"), 300 * 1024, true),
            make_file(tree + QStringLiteral("/sub/deeper"), QStringLiteral("c.bin"), 77, true)};
        ui_hooks::existing_directory = [&tree](QWidget *, const QString &, const QString &) {
            return tree;
        };
        for (QPushButton *button : a->file_transfer_tab->findChildren<QPushButton *>()) {
            if (button->text() == QLatin1String("Browse Folder..."))
                button->click();
        }
        QCOMPARE(a->connection_panel->status_label()->text(),
                 QStringLiteral("Status: Folder tree: 3 files chosen, to arrive as a folder at a "
                                "Quillmoor peer, else flat, each under its own name"));
        QCOMPARE(a->send_queue.chosen(), files);
        a->send_file();
        for (int row = 0; row < 3; ++row)
            QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, row), QStringLiteral("Complete"), LONG_WAIT);
        QCOMPARE(folder_entries(down_b->path()), (QStringList{"a.txt", "b.bin", "c.bin"}));
        for (const QString &file : files)
            QCOMPARE(file_bytes(QDir(down_b->path()).filePath(QFileInfo(file).fileName())),
                     file_bytes(file));
    }

    void closing_during_a_transfer_asks_first()
    {
        const QString big =
            make_file(src->path(), QStringLiteral("big.bin"), qint64(4) << 30, false);
        const int id = send_path(*a, big);
        QTRY_VERIFY_WITH_TIMEOUT(row_status(*b, 0).startsWith(QLatin1String("Receiving")),
                                 LONG_WAIT);
        QStringList asked;
        ui_hooks::question_box = [&asked](QWidget *, const QString &title, const QString &text) {
            asked << title + QStringLiteral(": ") + text;
            return QMessageBox::No;
        };
        a->close();
        QCOMPARE(asked, QStringList{"Close Quillmoor: Files are still being sent or received. "
                                    "Closing Quillmoor stops them. Close anyway?"});
        // "No": everything goes on.
        QVERIFY(a->peer_socket());
        QVERIFY(!a->send_queue.is_idle());
        // The receiving side asks too; "Yes" stops the transfer.
        QVERIFY(close_answering_yes(*b));
        QTRY_VERIFY_WITH_TIMEOUT(row_status(*a, id).startsWith(QLatin1String("Failed: ")),
                                 LONG_WAIT);
        QVERIFY(a->send_queue.is_idle());
        // Nothing runs any more: the window closes without a question.
        asked.clear();
        a->close();
        QVERIFY(asked.isEmpty());
    }
};

QUILLMOOR_TEST_MAIN(TestQueueWindow)
#include "test_queue_window.moc"
