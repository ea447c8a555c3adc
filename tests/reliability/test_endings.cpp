// How transfers and connections end between two instances in two processes, while files
// stream both ways: a send that was never acknowledged, the last words before a Disconnect,
// chat lines that never left, and the rows of files that ended without their last packet.

#include <chrono>
#include <memory>
#include <thread>

#include <signal.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>

#include "common/tunables.h"
#include "net/socket_closer.h"
#include "peer_process.h"
#include "reliability_util.h"
#include "support/test_env.h"
#include "support/test_windows.h"
#include "transfer_fixture.h"

namespace {

constexpr int LONG_WAIT = 60000;

// Sparse: far larger than what can travel in a test, and it costs no disk to read (init()
// has the receivers take their disks for large enough).
QString big_file(const QString &folder, const QString &name)
{
    return make_file(folder, name, 16ll << 30, false);
}

bool receiving_bytes(const Quillmoor &window)
{
    const ReceiveSlot &slot = window.transfer_session.receive_slot();
    return slot.receiving() && slot.bytes_received() > 0;
}

void type_line(Quillmoor &window, const QString &text)
{
    window.chat_tab->chat_input()->setText(text);
    window.send_message();
}

QString last_chat_line(const Quillmoor &window)
{
    return window.chat_tab->chat_display()->document()->lastBlock().text();
}

// Ann and a peer process, both streaming a file to the other; the peer is stopped (it takes
// nothing more) once our output shows that it has stopped reading.
void stream_both_ways_then_stop(Quillmoor &window, PeerProcess &peer, const QString &sources)
{
    peer.command(QStringLiteral("send ") + big_file(sources, QStringLiteral("in.bin")));
    QTRY_VERIFY_WITH_TIMEOUT(receiving_bytes(window), LONG_WAIT);
    const int out = send_path(window, big_file(sources, QStringLiteral("out.bin")));
    QTRY_VERIFY_WITH_TIMEOUT(row_status(window, out).startsWith(QStringLiteral("Sending ")),
                             LONG_WAIT);
    ::kill(static_cast<pid_t>(peer.pid()), SIGSTOP);
    const DirectSocketPtr sock = window.peer_socket();
    QTRY_VERIFY_WITH_TIMEOUT(sock->output_stalled(DirectSocket::STALLED_MS), LONG_WAIT);
}

int count_of(const QString &text, const QString &part)
{
    return static_cast<int>(text.count(part));
}

} // namespace

class TestEndings : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void unacknowledged_send_is_closed_on_the_wire();
    void last_words_arrive_after_disconnect_data();
    void last_words_arrive_after_disconnect();
    void queued_lines_are_told_and_disconnect_does_not_wait();
    void pending_lines_leave_when_the_peer_reads_again();
    void silent_peer_reads_as_stopped_responding();

private:
    // This window ("Ann") connected to a peer process ("peer"), or a failure.
    bool connect_peer();

    std::unique_ptr<QTemporaryDir> downloads, sources;
    std::unique_ptr<Quillmoor> window;
    std::unique_ptr<PeerProcess> peer;
};

void TestEndings::init()
{
    tunables::reset();
    // Endings of the basic protocol, also between two instances of this program.
    tunables::offer_extension = false;
    // The sparse files streamed here are announced far larger than a test machine's disk.
    tunables::assumed_free_bytes = 1ll << 40;
    downloads = std::make_unique<QTemporaryDir>();
    sources = std::make_unique<QTemporaryDir>();
}

void TestEndings::cleanup()
{
    if (peer)
        ::kill(static_cast<pid_t>(peer->pid()), SIGCONT);
    peer.reset();
    window.reset();
    tunables::reset();
}

bool TestEndings::connect_peer()
{
    window = open_test_window(QStringLiteral("Ann"), downloads->path());
    peer = std::make_unique<PeerProcess>(PeerProcess::Options{{}, free_tcp_port(), {}});
    if (!peer->started())
        return false;
    peer->command(QStringLiteral("connect 127.0.0.1 %1").arg(window->server_port));
    return peer->wait_event(QStringLiteral("connected"), 20000) == QLatin1String("connected") &&
           QTest::qWaitFor([&] { return window->peer_socket() != nullptr; }, 20000);
}

// A receiver that stops reading gets this side's FILE_START late. The send gives up on its
// acknowledgement and closes the file with FILE_CANCEL, so the late file ends at once on the
// receiver, and a later receiver's cancel of the peer's own send is not taken for its end.
void TestEndings::unacknowledged_send_is_closed_on_the_wire()
{
    tunables::ack_timeout_ms = 1500;
    QVERIFY2(connect_peer(), qPrintable(peer ? peer->output() : QString()));

    ::kill(static_cast<pid_t>(peer->pid()), SIGSTOP);
    const int x =
        send_path(*window, make_file(sources->path(), QStringLiteral("x.bin"), 1000, true));
    QTRY_COMPARE_WITH_TIMEOUT(row_status(*window, x),
                              QStringLiteral("Failed: Receiver did not acknowledge - transfer "
                                             "cancelled"),
                              LONG_WAIT);
    ::kill(static_cast<pid_t>(peer->pid()), SIGCONT);
    // The late FILE_START opens the peer's row; the FILE_CANCEL behind it ends it.
    QCOMPARE(peer->wait_event(QStringLiteral("receive_failed"), LONG_WAIT),
             QStringLiteral("receive_failed Failed: Cancelled by sender"));

    // The peer sends a file of its own, and this side drops it.
    peer->command(QStringLiteral("send ") + big_file(sources->path(), QStringLiteral("y.bin")));
    QTRY_VERIFY_WITH_TIMEOUT(receiving_bytes(*window), LONG_WAIT);
    window->cancel_transfer(*window->transfer_session.receive_slot().transfer_id());
    QCOMPARE(peer->wait_event(QStringLiteral("send_"), LONG_WAIT),
             QStringLiteral("send_failed Failed: Cancelled by receiver"));
    QCOMPARE(count_of(peer->output(), QStringLiteral("@ chat_line --- Transfer cancelled by peer")),
             1);
    QVERIFY(window->peer_socket());
}

void TestEndings::last_words_arrive_after_disconnect_data()
{
    QTest::addColumn<bool>("we_send");
    QTest::addColumn<bool>("peer_pauses");
    QTest::newRow("the peer streams to us") << false << false;
    QTest::newRow("files both ways") << true << false;
    // The peer's process is held for a moment around the Disconnect (as a busy machine
    // does): much of what we sent is still on its way when the connection is closed.
    QTest::newRow("files both ways, the peer pauses") << true << true;
}

// "Disconnect" right after the last lines, while the peer streams towards us: the lines, and
// our send's FILE_CANCEL, still arrive before the end of the stream.
void TestEndings::last_words_arrive_after_disconnect()
{
    QFETCH(bool, we_send);
    QFETCH(bool, peer_pauses);
    // The drain's bounds are what a busy peer may need to read our last bytes; here the
    // peer is always given the time, however slow the machine is.
    tunables::close_drain_ms = 10 * LONG_WAIT;
    tunables::close_drain_mib = 1 << 20;
    QVERIFY2(connect_peer(), qPrintable(peer ? peer->output() : QString()));
    peer->command(QStringLiteral("send ") + big_file(sources->path(), QStringLiteral("in.bin")));
    QTRY_VERIFY_WITH_TIMEOUT(receiving_bytes(*window), LONG_WAIT);
    if (we_send) {
        const int id = send_path(*window, big_file(sources->path(), QStringLiteral("out.bin")));
        QTRY_VERIFY_WITH_TIMEOUT(row_status(*window, id).startsWith(QStringLiteral("Sending ")),
                                 LONG_WAIT);
    }

    const auto pid = static_cast<pid_t>(peer->pid());
    std::thread resume;
    if (peer_pauses) {
        ::kill(pid, SIGSTOP);
        resume = std::thread([pid] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ::kill(pid, SIGCONT);
        });
    }
    for (int i = 0; i < 20; ++i)
        type_line(*window, QStringLiteral("last %1").arg(i));
    window->disconnect_peer();
    if (resume.joinable())
        resume.join();

    QCOMPARE(peer->wait_event(QStringLiteral("lost"), LONG_WAIT).left(4), QStringLiteral("lost"));
    for (int i = 0; i < 20; ++i)
        QTRY_VERIFY2_WITH_TIMEOUT(
            peer->output().contains(QStringLiteral("@ chat_line Ann: last %1\n").arg(i)),
            qPrintable(QStringLiteral("line %1 lost").arg(i)), 10000);
    if (we_send) {
        // The peer's row ends as cancelled, not as still receiving.
        QVERIFY2(
            peer->output().contains(QStringLiteral("@ receive_failed Failed: Cancelled by sender")),
            qPrintable(peer->output().right(3000)));
        QVERIFY(
            peer->output().contains(QStringLiteral("@ chat_line --- Transfer cancelled by peer")));
    }
    // The peer's own send ended with the connection; this side's row of it says so.
    QTRY_VERIFY_WITH_TIMEOUT(!window->transfer_session.receive_slot().receiving(), LONG_WAIT);
}

// The peer stops reading while files stream both ways; lines typed then, and a queue filled
// to its bound, never leave. "Disconnect" gives them up at once and says how many they were.
void TestEndings::queued_lines_are_told_and_disconnect_does_not_wait()
{
    // Waiting out any of these would hold the window for far longer than giving up at once.
    tunables::thread_wait_ms = 30000;
    tunables::posted_flush_ms = 30000;
    QVERIFY2(connect_peer(), qPrintable(peer ? peer->output() : QString()));
    peer->command(QStringLiteral("send ") + big_file(sources->path(), QStringLiteral("in.bin")));
    QTRY_VERIFY_WITH_TIMEOUT(receiving_bytes(*window), LONG_WAIT);
    const int out = send_path(*window, big_file(sources->path(), QStringLiteral("out.bin")));
    QTRY_VERIFY_WITH_TIMEOUT(row_status(*window, out).startsWith(QStringLiteral("Sending ")),
                             LONG_WAIT);

    ::kill(static_cast<pid_t>(peer->pid()), SIGSTOP);
    const DirectSocketPtr sock = window->peer_socket();
    // The peer has stopped reading: nothing of ours has been taken for a while.
    QTRY_VERIFY_WITH_TIMEOUT(sock->output_stalled(DirectSocket::STALLED_MS), LONG_WAIT);

    for (int i = 0; i < 20; ++i)
        type_line(*window, QStringLiteral("queued %1").arg(i));
    QCOMPARE(last_chat_line(*window), QStringLiteral("Ann: queued 19") + ChatTab::PENDING_MARK);
    std::size_t lines = 20;
    const std::string big(256 * 1024, 'q');
    try {
        for (;;) {
            sock->post_data(big, DataPacketType::CHAT);
            ++lines;
        }
    } catch (const net::NetError &e) {
        QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Send queue full"));
    }

    QElapsedTimer clock;
    clock.start();
    window->disconnect_peer();
    const qint64 held = clock.elapsed();
    qInfo("Disconnect with a full queue held the window for %lld ms", held);
    QVERIFY2(held < 15000, qPrintable(QString::number(held)));
    QVERIFY2(chat_text(*window).contains(
                 QStringLiteral("--- %1 chat messages were not delivered ---").arg(lines)),
             qPrintable(chat_text(*window).right(500)));
    QTRY_VERIFY_WITH_TIMEOUT(row_status(*window, out).startsWith(QStringLiteral("Failed: ")),
                             LONG_WAIT);

    // The lines typed while the peer did not read were shown as pending, and now as not
    // delivered.
    const QString chat = chat_text(*window);
    for (int i = 0; i < 20; ++i)
        QVERIFY2(chat.contains(QStringLiteral("Ann: queued %1").arg(i) + ChatTab::UNSENT_MARK +
                               QLatin1Char('\n')),
                 qPrintable(chat.right(1000)));
    QVERIFY(!chat.contains(ChatTab::PENDING_MARK));

    // The peer wakes to a lost connection; none of the queued lines reached it.
    ::kill(static_cast<pid_t>(peer->pid()), SIGCONT);
    QCOMPARE(peer->wait_event(QStringLiteral("lost"), LONG_WAIT).left(4), QStringLiteral("lost"));
    QTRY_VERIFY2_WITH_TIMEOUT(
        peer->output().contains(QStringLiteral("@ receive_failed Failed: Connection lost (")),
        qPrintable(peer->output().right(3000)), LONG_WAIT);
    QVERIFY(!peer->output().contains(QStringLiteral("Ann: queued")));
}

// Lines typed while the peer does not read wait, marked as pending, and lose the mark once
// they have left; the connection and both files go on.
void TestEndings::pending_lines_leave_when_the_peer_reads_again()
{
    QVERIFY2(connect_peer(), qPrintable(peer ? peer->output() : QString()));
    stream_both_ways_then_stop(*window, *peer, sources->path());
    if (QTest::currentTestFailed())
        return;
    for (int i = 0; i < 3; ++i)
        type_line(*window, QStringLiteral("wait %1").arg(i));
    QCOMPARE(last_chat_line(*window), QStringLiteral("Ann: wait 2") + ChatTab::PENDING_MARK);

    ::kill(static_cast<pid_t>(peer->pid()), SIGCONT);
    for (int i = 0; i < 3; ++i)
        QTRY_VERIFY2_WITH_TIMEOUT(
            peer->output().contains(QStringLiteral("@ chat_line Ann: wait %1\n").arg(i)),
            qPrintable(QStringLiteral("line %1 lost").arg(i)), LONG_WAIT);
    QTRY_COMPARE_WITH_TIMEOUT(last_chat_line(*window), QStringLiteral("Ann: wait 2"), LONG_WAIT);
    const QString chat = chat_text(*window);
    for (int i = 0; i < 3; ++i)
        QVERIFY(chat.contains(QStringLiteral("\nAnn: wait %1\n").arg(i)) ||
                chat.endsWith(QStringLiteral("\nAnn: wait %1").arg(i)));
    QVERIFY(!chat.contains(ChatTab::PENDING_MARK));
    QVERIFY(window->peer_socket());
}

// Our side connected out, so its reads give up after the socket's time-out; a dead keep-alive
// ends them the same way, with the system's "timed out". Either reads as a peer that stopped
// responding, not as a close, also while files stream both ways.
void TestEndings::silent_peer_reads_as_stopped_responding()
{
    // Long enough that the line below is typed before the reads give up, also on a busy
    // machine: typed after, it would be refused as "not connected" instead.
    tunables::peer_socket_timeout_ms = 15000;
    window = open_test_window(QStringLiteral("Ann"), downloads->path());
    const int port = free_tcp_port();
    peer = std::make_unique<PeerProcess>(PeerProcess::Options{{}, port, {}});
    QVERIFY(peer->started());
    window->connection_panel->peer_ip_input()->setText(QStringLiteral("127.0.0.1"));
    window->connection_panel->peer_port_input()->setText(QString::number(port));
    window->connect_to_peer();
    QTRY_VERIFY_WITH_TIMEOUT(window->peer_socket() != nullptr, LONG_WAIT);
    QCOMPARE(peer->wait_event(QStringLiteral("connected"), LONG_WAIT), QStringLiteral("connected"));
    ConsoleCapture console;
    stream_both_ways_then_stop(*window, *peer, sources->path());
    if (QTest::currentTestFailed())
        return;
    const DirectSocketPtr sock = window->peer_socket();
    type_line(*window, QStringLiteral("anyone?"));

    QTRY_COMPARE_WITH_TIMEOUT(
        window->connection_panel->status_label()->text(),
        QStringLiteral("Status: Peer stopped responding - server still listening on port %1")
            .arg(window->server_port),
        LONG_WAIT);
    QVERIFY(console.contains(QStringLiteral("Connection lost: Peer stopped responding")));
    const QString chat = chat_text(*window);
    QVERIFY2(chat.contains(QStringLiteral("\n--- Peer stopped responding ---")),
             qPrintable(chat.right(1000)));
    QVERIFY(!chat.contains(QStringLiteral("ConnectionError")));
    // The line waits behind the stalled output and is told as not delivered. Now and then
    // the stopped peer's system still takes a few bytes after a stall of a second (a
    // receive window that opens again, or our sender not having run for that long on a busy
    // machine): then the line left, and it must not be marked.
    const bool left = sock->undelivered_chat_lines() == 0;
    QVERIFY2(chat.contains(QStringLiteral("Ann: anyone?") + ChatTab::UNSENT_MARK) != left,
             qPrintable(chat.right(1000)));
    if (left)
        qInfo("the line left before the connection was given up");
    ::kill(static_cast<pid_t>(peer->pid()), SIGCONT);
    QCOMPARE(peer->wait_event(QStringLiteral("lost"), LONG_WAIT).left(4), QStringLiteral("lost"));
}

QUILLMOOR_TEST_MAIN(TestEndings)
#include "test_endings.moc"
