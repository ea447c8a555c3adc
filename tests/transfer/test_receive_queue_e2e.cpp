/*
 * Sends files into a live window and judges the result by its row states, chat text and notifier
 * signals. Most traffic runs between windows a and b in one process, and the QTRY waits keep the
 * event loop turning so that both can progress. Rows are found by id: a test reads
 * next_transfer_id before the send and counts up from there, so that read must come first. The
 * tunables are shared by the whole process, which is why they are set before the windows open and
 * reset after they are gone.
 */
#include <QtTest>

#include <memory>

#include <QCheckBox>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "app/desktop_notifier.h"
#include "common/tunables.h"
#include "support/test_env.h"
#include "support/test_windows.h"
#include "transfer_fixture.h"
#include "ui/ui_hooks.h"

namespace {

// Upper limit in milliseconds for one wait; a QTRY macro returns as soon as its condition holds.
constexpr int LONG_WAIT = 60000;
const QString WAITING = QStringLiteral("Waiting for your answer");

void type_line(Quillmoor &window, const QString &text)
{
    window.chat_tab->chat_input()->setText(text);
    window.send_message();
}

// The chat's lines of one kind, however many.
int lines_starting(const Quillmoor &window, const QString &start)
{
    // Counts matches of the text anywhere in the chat, so a short start such as "Queue " covers
    // every kind of queue line, while a start that includes the closing " ---" pins the whole
    // line.
    return int(chat_text(window).count(QStringLiteral("--- ") + start));
}

// How many received files a window's desktop notices told of, however they were grouped.
int files_told(const QSignalSpy &spy)
{
    // A grouped notice has its number in the body: "2 files" plus one single notice gives 3. A
    // body of another form captures nothing and adds 0.
    static const QRegularExpression many(QStringLiteral("^(\\d+) files$"));
    int files = 0;
    for (const QList<QVariant> &args : spy) {
        const QString title = args.at(0).toString();
        if (title == QLatin1String("File received"))
            ++files;
        else if (title == QLatin1String("Files received"))
            files += many.match(args.at(1).toString()).captured(1).toInt();
    }
    return files;
}

// Goes the user's way: the file dialog is replaced by a hook that returns the paths, then the
// choice is sent. The hook holds a reference to the parameter, so it must be cleared before this
// function returns.
void queue_files(Quillmoor &window, const QStringList &paths)
{
    ui_hooks::open_file_names = [&paths](QWidget *, const QString &, const QString &) {
        return paths;
    };
    window.select_file();
    ui_hooks::open_file_names = nullptr;
    window.send_file();
}

} // namespace

// What the receiver's chat says of a queue that arrives: between two windows one line at its
// start and one at its end, whatever else goes on; from a peer that announces no queue, a
// line per file as before.
class TestReceiveQueueE2e : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> src, down_a, down_b;
    // Destroyed in cleanup, before the next init replaces the folders they were opened with.
    std::unique_ptr<Quillmoor> a, b;

private slots:
    void init()
    {
        // The extension setting is left alone here, so two windows agree on it; the queue test
        // checks this before relying on queue lines.
        tunables::offer_tls = false;
        tunables::end_pause_ms = 20;
        src = std::make_unique<QTemporaryDir>();
        down_a = std::make_unique<QTemporaryDir>();
        down_b = std::make_unique<QTemporaryDir>();
        a = open_test_window(QStringLiteral("Alice"), down_a->path());
        b = open_test_window(QStringLiteral("Bob"), down_b->path());
    }
    void cleanup()
    {
        // The setting outlives the window; the next test's windows start without it.
        if (b)
            b->file_transfer_tab->ask_before_receiving_box()->setChecked(false);
        a.reset();
        b.reset();
        tunables::reset();
    }

    void queue_while_files_go_both_ways_and_both_chat()
    {
        QVERIFY(connect_windows(*a, *b));
        QVERIFY(b->transfer_session.extension());
        QSignalSpy b_told(b->notifier, &DesktopNotifier::notified);
        // With this on, b holds each incoming file until it is answered. The queue therefore
        // cannot finish before the late file joins and the chat lines are sent.
        b->file_transfer_tab->ask_before_receiving_box()->setChecked(true);
        // A single file from B to A, under way while the queue arrives.
        const int back_id = send_path(
            *b, make_file(src->path(), QStringLiteral("back.bin"), qint64(256) << 20, false));
        QTRY_VERIFY_WITH_TIMEOUT(row_status(*b, back_id).startsWith(QLatin1String("Sending")),
                                 LONG_WAIT);

        QStringList paths;
        for (int i = 0; i < 3; ++i)
            paths << make_file(src->path(), QStringLiteral("q%1.bin").arg(i), 40 * 1024 + i, true);
        const int first = b->transfer_session.next_transfer_id();
        queue_files(*a, paths);
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, first), WAITING, LONG_WAIT);
        // The sizes are 40960, 40961 and 40962 bytes, 122883 in all, which shows as 120.00 KB.
        QCOMPARE(lines_starting(*b, QStringLiteral("Receiving 3 files (120.00 KB)")), 1);
        // A file joins the running queue.
        queue_files(*a, {make_file(src->path(), QStringLiteral("late.bin"), 1000, true)});
        type_line(*a, QStringLiteral("hi Bob"));
        type_line(*b, QStringLiteral("hi Alice"));

        // B takes every file but the second, which it declines.
        for (int i = 0; i < 4; ++i) {
            // Wait for each row before answering it, since an answer needs an offer to apply to.
            // Declining the second file must not stop the two behind it.
            QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, first + i), WAITING, LONG_WAIT);
            if (i == 1)
                b->decline_file(first + i);
            else
                b->accept_file(first + i);
        }
        QTRY_VERIFY_WITH_TIMEOUT(a->send_queue.is_idle(), LONG_WAIT);
        // Three files were announced and one joined, so four are accounted for: rows 0, 2 and 3
        // received, row 1 declined.
        QTRY_COMPARE_WITH_TIMEOUT(
            lines_starting(
                *b,
                QStringLiteral("Queue received: 3 received, 0 failed, 1 cancelled or declined")),
            1, LONG_WAIT);
        QCOMPARE(row_status(*b, first + 3), QStringLiteral("Complete"));
        // Still one: the late file extended the running queue without a second start line.
        QCOMPARE(lines_starting(*b, QStringLiteral("Receiving ")), 1);
        QCOMPARE(lines_starting(*b, QStringLiteral("Queue ")), 1);
        // The queue's files have no line each; B's single file keeps A's line for it.
        QCOMPARE(lines_starting(*b, QStringLiteral("Received: ")), 0);
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, back_id), QStringLiteral("Delivered"), LONG_WAIT);
        QTRY_COMPARE_WITH_TIMEOUT(lines_starting(*a, QStringLiteral("Received: back.bin")), 1,
                                  LONG_WAIT);
        // A file sent on its own gets no start line, only the line at its end.
        QCOMPARE(lines_starting(*a, QStringLiteral("Receiving ")), 0);
        // The desktop hears of the three files that arrived.
        QTRY_COMPARE_WITH_TIMEOUT(files_told(b_told), 3, LONG_WAIT);
        QTRY_VERIFY_WITH_TIMEOUT(chat_text(*b).contains(QStringLiteral("hi Bob")), LONG_WAIT);
        QTRY_VERIFY_WITH_TIMEOUT(chat_text(*a).contains(QStringLiteral("hi Alice")), LONG_WAIT);

        // The next single file has its own line again.
        const int single = b->transfer_session.next_transfer_id();
        send_path(*a, make_file(src->path(), QStringLiteral("single.bin"), 1000, true));
        // The ask setting is still on, so this file waits for an answer as well.
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, single), WAITING, LONG_WAIT);
        b->accept_file(single);
        QTRY_COMPARE_WITH_TIMEOUT(lines_starting(*b, QStringLiteral("Received: single.bin ---")), 1,
                                  LONG_WAIT);
        // The count has not grown, so the single file was not summed up as a queue of one.
        QCOMPARE(lines_starting(*b, QStringLiteral("Queue ")), 1);
    }

    void connection_lost_mid_queue()
    {
        QVERIFY(connect_windows(*a, *b));
        const int first = b->transfer_session.next_transfer_id();
        // The 4 GiB file keeps the queue busy in its middle: the first file is done, the second
        // still streams and the third has not begun. The qint64 matters, as 4 << 30 does not fit a
        // 32-bit int.
        queue_files(*a, {make_file(src->path(), QStringLiteral("s0.bin"), 1000, true),
                         make_file(src->path(), QStringLiteral("big.bin"), qint64(4) << 30, false),
                         make_file(src->path(), QStringLiteral("s2.bin"), 1000, true)});
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, first), QStringLiteral("Complete"), LONG_WAIT);
        QTRY_VERIFY_WITH_TIMEOUT(row_status(*b, first + 1).startsWith(QLatin1String("Receiving")),
                                 LONG_WAIT);
        b->disconnect_peer();
        // These checks do not wait, so the closing line has to be written before disconnect_peer
        // returns.
        QCOMPARE(lines_starting(*b, QStringLiteral("Receiving 3 files")), 1);
        // The file broken off midway counts as not received, together with the one never started:
        // 1 + 2 = 3.
        QCOMPARE(lines_starting(*b, QStringLiteral("Queue cut short by the lost connection: 1 "
                                                   "received, 0 failed, 0 cancelled or declined, "
                                                   "2 not received")),
                 1);
        QCOMPARE(lines_starting(*b, QStringLiteral("Received: ")), 0);
    }

    void basic_peer_files_keep_their_lines()
    {
        // The fake peer takes the place of window a, which stays unconnected in this test.
        FakePeer peer(*b);
        QVERIFY(!b->transfer_session.extension());
        for (const char *name : {"one.txt", "two.txt"}) {
            // The count is read before the start packet, so the wait sees the answer to this file
            // and not an earlier one. Data follows only after that answer, and its 3 bytes match
            // the announced size.
            const int acks = peer.reader->count(DataPacketType::FILE_ACK);
            peer.send_file_start(name, 3);
            QTRY_COMPARE_WITH_TIMEOUT(peer.reader->count(DataPacketType::FILE_ACK), acks + 1,
                                      LONG_WAIT);
            peer.send(DataPacketType::FILE_CHUNK, "abc");
            peer.send(DataPacketType::FILE_END);
        }
        QTRY_COMPARE_WITH_TIMEOUT(lines_starting(*b, QStringLiteral("Received: ")), 2, LONG_WAIT);
        QCOMPARE(lines_starting(*b, QStringLiteral("Received: one.txt ---")), 1);
        QCOMPARE(lines_starting(*b, QStringLiteral("Received: two.txt ---")), 1);
        // Two files in a row are still no queue when the peer announces none: no start line and no
        // summary.
        QCOMPARE(lines_starting(*b, QStringLiteral("Receiving ")), 0);
        QCOMPARE(lines_starting(*b, QStringLiteral("Queue ")), 0);
    }
};

QUILLMOOR_TEST_MAIN(TestReceiveQueueE2e)
#include "test_receive_queue_e2e.moc"
