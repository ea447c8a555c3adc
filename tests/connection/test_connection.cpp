/*
 * Opens real application windows inside one test process, connects them over TCP and checks what
 * their status line, buttons, chat and console show. Windows find their stored values in a common
 * settings store, so what one test saves can show up in a window opened later. Before a test,
 * `init()` puts hooks in place of message boxes and address discovery; afterwards `cleanup()`
 * takes them out and resets the tunables, so a test can change a tunable without restoring it.
 * Sockets and attempts work outside the window's thread, so their effects are awaited with the
 * event loop running, while the direct effects of a call are compared straight after it.
 */
#include <utility>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QtTest>

#include "app/app_constants.h"
#include "app/quillmoor.h"
#include "common/console.h"
#include "common/settings_store.h"
#include "common/tunables.h"
#include "connection/outbound_connect.h"
#include "connection/trust_bar.h"
#include "diag/local_ips.h"
#include "net/packet.h"
#include "net/server_listener.h"
#include "net/socket_layer.h"
#include "support/silent_port.h"
#include "support/test_env.h"
#include "support/test_windows.h"
#include "transfer_fixture.h"
#include "ui/ui_hooks.h"

namespace {

// What the message box hook keeps of one box; the parent widget and the icon are dropped.
struct Message {
    QString title;
    QString text;
};

// All four buttons must agree, so a teardown that leaves one of them in its connected state is
// noticed. The connect button is also enabled while it reads "Cancel", so this does not tell an
// idle window from one with an attempt under way; tests that care compare the button's text too.
bool shows_listening(const Quillmoor &w)
{
    return w.connection_panel->connect_button()->isEnabled() &&
           !w.connection_panel->disconnect_button()->isEnabled() &&
           !w.chat_tab->send_button()->isEnabled() &&
           !w.file_transfer_tab->send_file_button()->isEnabled();
}

// While an outgoing attempt waits, the connect button stays enabled as "Cancel", so this is false
// even if a peer is connected. Call it once no attempt is left.
bool shows_connected(const Quillmoor &w)
{
    return !w.connection_panel->connect_button()->isEnabled() &&
           w.connection_panel->disconnect_button()->isEnabled() &&
           w.chat_tab->send_button()->isEnabled();
}

// A sends to B and B to A, each a sparse file far larger than can travel during the test,
// announced far larger than a test machine's disk (the receivers take theirs for large
// enough); returns the two sends' ids once both are under way, or {-1, -1}.
std::pair<int, int> stream_both_ways(Quillmoor &a, Quillmoor &b, const QString &sources)
{
    // 1 TiB, well above the 16 GiB announced below. The `ll` suffix matters: shifting a 32-bit int
    // by 40 would be undefined. `cleanup()` takes the value back.
    tunables::assumed_free_bytes = 1ll << 40;
    const int out = send_path(a, make_file(sources, QStringLiteral("a.bin"), 16ll << 30, false));
    const int back = send_path(b, make_file(sources, QStringLiteral("b.bin"), 16ll << 30, false));
    // Both rows must read "Sending" in the same poll. qWaitFor() keeps the event loop running,
    // which both windows need to make progress as they share this thread.
    const bool under_way = QTest::qWaitFor(
        [&] {
            return row_status(a, out).startsWith(QLatin1String("Sending")) &&
                   row_status(b, back).startsWith(QLatin1String("Sending"));
        },
        30000);
    // The first id is a row of `a`, the second a row of `b`; they are not interchangeable. Callers
    // test `first >= 0`, which is enough because both are -1 on failure.
    return under_way ? std::pair<int, int>(out, back) : std::pair<int, int>(-1, -1);
}

} // namespace

// QtTest runs the private slots in the order they are declared, all on one object, and runs a slot
// once per row of the `_data` slot that bears its name. State kept in members or in the settings
// store therefore carries over unless it is reset.
class TestConnection : public QObject {
    Q_OBJECT
private:
    // Lives as long as the test object, so files stay here from one test to the next. Tests that
    // stream files make their own folders instead.
    QTemporaryDir downloads;
    // Filled by the hook set in `init()`, in the order the boxes would have appeared.
    QList<Message> messages;

private slots:
    void init()
    {
        // Runs before each test row, so `messages.size() == 1` in a test counts the boxes of that
        // row alone.
        messages.clear();
        // A modal box would wait for a click that nobody makes. The hook records it and returns,
        // so the code that asked for the box carries on at once.
        ui_hooks::message_box = [this](QWidget *, QMessageBox::Icon, const QString &title,
                                       const QString &text) {
            messages.append({title, text});
        };
        // One fixed address, so results do not depend on the network interfaces of the machine.
        discover_ips_hook = [] { return QStringList{QStringLiteral("127.0.0.1")}; };
    }
    void cleanup()
    {
        // QtTest calls this after a failed test too, so a QVERIFY that returns early leaves no
        // hook or tunable behind for the next one.
        ui_hooks::reset();
        discover_ips_hook = nullptr;
        tunables::reset();
    }

    void first_start_defaults()
    {
        SettingsStore settings(ORG_NAME, APP_NAME);
        // Clearing has to come before the port is set, or it would wipe the port again. With a
        // free port stored, the window does not depend on the default one being unoccupied.
        settings.clear();
        settings.set_server_port(free_tcp_port());
        // Built directly, because `open_test_window()` takes a nickname and this test wants the
        // one a window has when none was ever stored.
        Quillmoor w;
        const long long port = w.server_port;
        QCOMPARE(
            w.connection_panel->status_label()->text(),
            QStringLiteral("Status: Server running on port %1, waiting for connection").arg(port));
        QCOMPARE(w.chat_tab->local_nickname(), QStringLiteral("Anonymous"));
        // With no earlier peer stored, the peer's port field starts out with this window's own
        // port.
        QCOMPARE(w.connection_panel->peer_port_input()->text(), QString::number(port));
        QVERIFY(shows_listening(w));
    }

    void connect_out_and_disconnect_data()
    {
        // QFETCH looks columns up by name and type, so both must match the ones used in the test
        // itself.
        QTest::addColumn<bool>("encrypted");
        QTest::newRow("encrypted") << true;
        QTest::newRow("in the clear") << false;
    }
    void connect_out_and_disconnect()
    {
        QFETCH(bool, encrypted);
        // Set before either window exists, so both ends work with the same value.
        tunables::offer_tls = encrypted;
        auto a = open_test_window(QStringLiteral("Alice"), downloads.path());
        auto b = open_test_window(QStringLiteral("Bob"), downloads.path());
        ConsoleCapture console;
        QVERIFY(connect_windows(*a, *b));
        // Checked on both ends: a channel must exist in the encrypted row and must be absent in
        // the other, so a silent fallback to plain text fails here.
        QCOMPARE(a->peer_socket()->tls_channel() != nullptr, encrypted);
        QCOMPARE(b->peer_socket()->tls_channel() != nullptr, encrypted);

        // The two ends word it differently. The side that dialled names the address and port it
        // dialled. The side that accepted sees a port picked by the system for the caller, so its
        // text is compared up to the colon.
        QCOMPARE(a->connection_panel->status_label()->text(),
                 QStringLiteral("Status: Connected to 127.0.0.1:%1").arg(b->server_port));
        QVERIFY(b->connection_panel->status_label()->text().startsWith(
            QStringLiteral("Status: Connected - peer 127.0.0.1:")));
        QVERIFY(shows_connected(*a));
        QVERIFY(shows_connected(*b));
        QVERIFY(a->chat_tab->chat_display()->toPlainText().contains(
            QStringLiteral("--- Peer: Bob ---")));
        QVERIFY(b->chat_tab->chat_display()->toPlainText().contains(
            QStringLiteral("--- Peer: Alice ---")));
        QVERIFY(console.lines().contains(QStringLiteral("Connection setup complete")));

        QElapsedTimer timer;
        timer.start();
        a->disconnect_peer();
        qInfo("disconnect returned after %lld ms", static_cast<long long>(timer.elapsed()));

        // Compared without waiting: the side that disconnects must show its new state by the time
        // `disconnect_peer()` returns.
        QCOMPARE(a->connection_panel->status_label()->text(),
                 QStringLiteral("Status: Disconnected - server still listening on port %1")
                     .arg(a->server_port));
        QVERIFY(a->chat_tab->chat_display()->toPlainText().endsWith(
            QStringLiteral("--- Disconnected ---")));
        QVERIFY(shows_listening(*a));
        QVERIFY(!a->peer_socket());

        // Bob is not told by a call; he finds out from his end of the socket, so this needs the
        // event loop and a time limit.
        QTRY_COMPARE_WITH_TIMEOUT(
            b->connection_panel->status_label()->text(),
            QStringLiteral(
                "Status: Connection lost: ConnectionError - server still listening on port %1")
                .arg(b->server_port),
            10000);
        QVERIFY(b->chat_tab->chat_display()->toPlainText().endsWith(
            QStringLiteral("--- Connection lost: ConnectionError ---")));
        QVERIFY(shows_listening(*b));
        // The doubled words are the expected text: a console prefix, followed by a reason that
        // begins with the same words.
        QVERIFY(
            console.contains(QStringLiteral("Connection lost: Connection lost: ConnectionError")));

        // The peer connected to last is offered again after a restart.
        auto c = open_test_window(QStringLiteral("Carol"), downloads.path());
        // Carol's window is new and has dialled nobody, so what its fields show must have been
        // stored outside the window that Alice dialled from.
        QCOMPARE(c->connection_panel->peer_ip_input()->text(), QStringLiteral("127.0.0.1"));
        QCOMPARE(c->connection_panel->peer_port_input()->text(), QString::number(b->server_port));
    }

    void connect_failures_data()
    {
        QTest::addColumn<QString>("ip");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("warning");
        // A blank port of three spaces gets the same warning as a missing address, so spaces do
        // not count as input. "80a" has to be refused as a whole rather than read as 80.
        QTest::newRow("empty ip") << ""
                                  << "8000"
                                  << "Enter peer IP and port";
        QTest::newRow("blank port") << "127.0.0.1"
                                    << "   "
                                    << "Enter peer IP and port";
        QTest::newRow("80a") << "127.0.0.1"
                             << "80a"
                             << "Invalid port number";
        // "own": the port this window listens on.
        QTest::newRow("this window's own port") << "127.0.0.1"
                                                << "own"
                                                << "127.0.0.1:own is this app's own address "
                                                   "and port. Enter the peer's IP and port.";
    }
    void connect_failures()
    {
        QFETCH(QString, ip);
        QFETCH(QString, port);
        QFETCH(QString, warning);
        auto a = open_test_window(QStringLiteral("Alice"), downloads.path());
        // Remembered to show that refused input leaves the status line as it was.
        const QString status = a->connection_panel->status_label()->text();
        const QString own_port = QString::number(a->server_port);
        warning.replace(QStringLiteral(":own "), QLatin1Char(':') + own_port + QLatin1Char(' '));
        a->connection_panel->peer_ip_input()->setText(ip);
        a->connection_panel->peer_port_input()->setText(port == QLatin1String("own") ? own_port
                                                                                     : port);
        a->connect_to_peer();
        // No wait is needed, as these inputs are refused before any attempt starts. Exactly one
        // box may appear.
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages[0].title, QStringLiteral("Error"));
        QCOMPARE(messages[0].text, warning);
        QCOMPARE(a->connection_panel->status_label()->text(), status);
        QVERIFY(shows_listening(*a));
    }

    void connect_refused_and_out_of_range()
    {
        auto a = open_test_window(QStringLiteral("Alice"), downloads.path());
        // Nothing listens on a port that was just found free, so the system refuses the connection
        // instead of leaving it to time out.
        const int closed = free_tcp_port();
        // The spaces around the address are deliberate: the status texts below show it without
        // them.
        a->connection_panel->peer_ip_input()->setText(QStringLiteral(" 127.0.0.1 "));
        a->connection_panel->peer_port_input()->setText(QString::number(closed));
        a->connect_to_peer();
        // No event loop runs between the call and this check, so even an immediate refusal cannot
        // have replaced the text yet.
        QCOMPARE(a->connection_panel->status_label()->text(),
                 QStringLiteral("Status: Connecting to 127.0.0.1:%1...").arg(closed));
        QCOMPARE(a->connection_panel->connect_button()->text(), QStringLiteral("Cancel"));
        QTRY_COMPARE_WITH_TIMEOUT(
            a->connection_panel->status_label()->text(),
            QStringLiteral("Status: Connection refused - is the app running on 127.0.0.1:%1?")
                .arg(closed),
            10000);
        QVERIFY(a->connection_panel->connect_button()->isEnabled());
        QCOMPARE(a->connection_panel->connect_button()->text(), QStringLiteral("Connect to Peer"));

        // 70000 is a number, so unlike "80a" it passes the input check, but it lies above 65535,
        // the highest TCP port. The failure is therefore that of an attempt: it goes to the status
        // line, and `messages` stays empty.
        a->connection_panel->peer_port_input()->setText(QStringLiteral("70000"));
        a->connect_to_peer();
        QTRY_VERIFY_WITH_TIMEOUT(a->connection_panel->status_label()->text().startsWith(
                                     QStringLiteral("Status: Connection failed: ")),
                                 10000);
        QVERIFY(a->connection_panel->connect_button()->isEnabled());
        QVERIFY(messages.isEmpty());
    }

    // An attempt to an address that never answers leaves the window live: a timer on its
    // thread keeps firing, the tabs and the chat work, and an accepted peer still connects.
    void connect_to_silent_address_keeps_window_live()
    {
        // Declared before the window, so it is destroyed after it and the port stays silent for
        // the whole attempt.
        SilentPort silent;
        if (!silent.ok())
            QSKIP("this system answers connections beyond the listen backlog");
        // Long enough to do everything below while the attempt waits, short enough to see it time
        // out.
        tunables::connect_timeout_ms = 3000;
        auto a = open_test_window(QStringLiteral("Alice"), downloads.path());
        a->connection_panel->peer_ip_input()->setText(QStringLiteral("127.0.0.1"));
        a->connection_panel->peer_port_input()->setText(QString::number(silent.port()));
        const QString target = QStringLiteral("127.0.0.1:%1").arg(silent.port());
        // Started before the click, so a click that blocks the thread counts as a gap too.
        GapMeter gaps;
        QElapsedTimer clock;
        clock.start();
        a->connection_panel->connect_button()->click();
        QCOMPARE(a->connection_panel->status_label()->text(),
                 QStringLiteral("Status: Connecting to %1...").arg(target));
        QCOMPARE(a->connection_panel->connect_button()->text(), QStringLiteral("Cancel"));
        // Well below the 3000 ms timeout: a click that waited for the connection would take at
        // least that long.
        QVERIFY(clock.elapsed() < 1000);

        a->tabs->setCurrentIndex(2);
        QCOMPARE(a->tabs->currentIndex(), 2);
        a->chat_tab->show_notice(QStringLiteral("orange"), QStringLiteral("still here"));
        QVERIFY(a->chat_tab->chat_display()->toPlainText().contains(QStringLiteral("still here")));
        // A peer that connects meanwhile becomes the connection; the attempt still waits, and
        // can still be given up.
        auto b = open_test_window(QStringLiteral("Bob"), downloads.path());
        // Bob dials and Alice accepts, so her own outgoing attempt is left alone.
        QVERIFY(connect_windows(*b, *a));
        const QString connected_status = a->connection_panel->status_label()->text();
        QVERIFY(connected_status.startsWith(QStringLiteral("Status: Connected - peer ")));
        QCOMPARE(a->connection_panel->connect_button()->text(), QStringLiteral("Cancel"));
        QVERIFY(a->connection_panel->connect_button()->isEnabled());

        // Its end changes nothing on screen but a chat line.
        QSignalSpy ended(&a->connector, &PeerConnector::attempt_ended);
        QVERIFY(ended.wait(20000));
        qInfo("attempt ended after %lld ms; longest gap between timer ticks: %lld ms",
              static_cast<long long>(clock.elapsed()), gaps.longest());
        // Close to the full 3000 ms, with 200 ms of slack for timers. An attempt dropped when Bob
        // connected would end sooner.
        QVERIFY(clock.elapsed() >= 2800);
        // Half the timeout: if the window's thread waited for the connection itself, the gap would
        // be about 3000 ms.
        QVERIFY2(gaps.longest() < 1500, qPrintable(QString::number(gaps.longest())));
        QCOMPARE(a->connection_panel->status_label()->text(), connected_status);
        QVERIFY(a->chat_tab->chat_display()->toPlainText().contains(
            QStringLiteral("--- Connection attempt to %1 timed out; staying with the current "
                           "peer ---")
                .arg(target)));
        // The accepted connection is still the current one.
        QVERIFY(a->peer_socket());
        QVERIFY(shows_connected(*a));
        QCOMPARE(a->connection_panel->connect_button()->text(), QStringLiteral("Connect to Peer"));
    }

    // "Cancel" gives a waiting attempt up at once, with or without another connection.
    void cancel_attempt_data()
    {
        // The rows differ in where the outcome is shown: on the status line when there is no
        // connection, as a chat line when there is one.
        QTest::addColumn<bool>("peer_meanwhile");
        QTest::newRow("listening") << false;
        QTest::newRow("a peer connected meanwhile") << true;
    }
    void cancel_attempt()
    {
        QFETCH(bool, peer_meanwhile);
        SilentPort silent;
        if (!silent.ok())
            QSKIP("this system answers connections beyond the listen backlog");
        auto a = open_test_window(QStringLiteral("Alice"), downloads.path());
        a->connection_panel->peer_ip_input()->setText(QStringLiteral("127.0.0.1"));
        a->connection_panel->peer_port_input()->setText(QString::number(silent.port()));
        const QString target = QStringLiteral("127.0.0.1:%1").arg(silent.port());
        a->connection_panel->connect_button()->click();
        // A QPointer turns null when its object is deleted, so the test can watch the thread go
        // without owning it or touching it afterwards.
        QPointer<QThread> attempt = a->connector.attempt();
        QVERIFY(attempt);
        // Declared outside the `if`, because a window destroyed at the closing brace would take
        // the connection with it.
        std::unique_ptr<Quillmoor> b;
        if (peer_meanwhile) {
            b = open_test_window(QStringLiteral("Bob"), downloads.path());
            QVERIFY(connect_windows(*b, *a));
        }
        const QString status = a->connection_panel->status_label()->text();

        // The same button that started the attempt now cancels it.
        a->connection_panel->connect_button()->click();
        // True right after the click, although the thread may still be running: the connector lets
        // go of the attempt first and the thread ends in its own time.
        QVERIFY(!a->connector.busy());
        QCOMPARE(a->connection_panel->connect_button()->text(), QStringLiteral("Connect to Peer"));
        const QString line =
            QStringLiteral("--- Connection attempt to %1 cancelled; staying with the current "
                           "peer ---")
                .arg(target);
        if (peer_meanwhile) {
            // The status line belongs to the current connection, so a cancelled attempt must not
            // overwrite it.
            QCOMPARE(a->connection_panel->status_label()->text(), status);
            QVERIFY(a->chat_tab->chat_display()->toPlainText().contains(line));
            QVERIFY(shows_connected(*a));
        } else {
            QCOMPARE(a->connection_panel->status_label()->text(),
                     QStringLiteral("Status: Connection attempt to %1 cancelled").arg(target));
            QVERIFY(!a->chat_tab->chat_display()->toPlainText().contains(line));
            QVERIFY(shows_listening(*a));
        }
        // The abandoned thread ends soon after, and nothing more is shown.
        QTRY_VERIFY_WITH_TIMEOUT(attempt.isNull(), 10000);
        // Looked at again after the thread is gone, since a late result from it would have had its
        // chance to change the text by now.
        QVERIFY(a->connection_panel->status_label()->text().contains(
            peer_meanwhile ? QStringLiteral("Connected - peer") : QStringLiteral("cancelled")));
    }

    // Closing the window during an attempt ends the attempt at once.
    void close_during_attempt()
    {
        SilentPort silent;
        if (!silent.ok())
            QSKIP("this system answers connections beyond the listen backlog");
        auto a = open_test_window(QStringLiteral("Alice"), downloads.path());
        ConsoleCapture console;
        a->connection_panel->peer_ip_input()->setText(QStringLiteral("127.0.0.1"));
        a->connection_panel->peer_port_input()->setText(QString::number(silent.port()));
        a->connect_to_peer();
        QVERIFY(a->connector.attempt());
        // Lets the test see when the thread object is deleted, which the closed window no longer
        // reports.
        QPointer<QThread> attempt = a->connector.attempt();
        QElapsedTimer clock;
        clock.start();
        // Closing does not destroy the window here; `a` still owns it, so its label and socket can
        // be read below.
        a->close();
        QTRY_VERIFY_WITH_TIMEOUT(attempt.isNull(), 10000);
        qInfo("the attempt ended %lld ms after the close", static_cast<long long>(clock.elapsed()));
        // Tighter than the 10 s wait above, so an end that is merely slow fails with its measured
        // time.
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        // The text from before the close is still there, which shows that the ended attempt wrote
        // nothing to the closed window.
        QCOMPARE(a->connection_panel->status_label()->text(),
                 QStringLiteral("Status: Connecting to 127.0.0.1:%1...").arg(silent.port()));
        QVERIFY(!a->peer_socket());
    }

    void replacement_by_third_instance_data()
    {
        QTest::addColumn<bool>("streaming");
        QTest::newRow("idle") << false;
        QTest::newRow("files streaming both ways") << true;
    }
    void replacement_by_third_instance()
    {
        QFETCH(bool, streaming);
        QTemporaryDir sources;
        // A folder for each receiver keeps the streamed files apart. The folders are declared
        // before the windows, so they are removed after the windows are gone.
        QTemporaryDir down_a;
        QTemporaryDir down_b;
        auto a = open_test_window(QStringLiteral("Alice"), down_a.path());
        auto b = open_test_window(QStringLiteral("Bob"), down_b.path());
        auto c = open_test_window(QStringLiteral("Carol"), downloads.path());
        QVERIFY(connect_windows(*a, *b));
        if (streaming)
            QVERIFY(stream_both_ways(*a, *b, sources.path()).first >= 0);
        // Read now, because Bob's socket is a different one once Carol has taken over.
        const QString old_peer = QString::fromStdString(b->peer_socket()->peer_text());
        // Started after the first connection, so the lines it holds belong to the replacement.
        ConsoleCapture console;
        QVERIFY(connect_windows(*c, *b));

        QTRY_VERIFY_WITH_TIMEOUT(console.contains(QStringLiteral("Replacing existing connection")),
                                 10000);
        // Bob's teardown first lets what it had posted drain, which takes long under a
        // sanitizer with files streaming encrypted both ways. Alice reads an end, not a cut
        // record, even when Bob's send worker was inside a chunk. (A failing wait goes on for
        // twice its time to report how long it would have needed: 60 s keeps that within the
        // test's time limit, so that the status shows.)
        QTRY_VERIFY2_WITH_TIMEOUT(a->connection_panel->status_label()->text().startsWith(
                                      QStringLiteral("Status: Connection lost: ")),
                                  qPrintable(a->connection_panel->status_label()->text()), 60000);
        QVERIFY(shows_listening(*a));
        QVERIFY(shows_connected(*b));
        QVERIFY(shows_connected(*c));
        QCOMPARE(b->chat_tab->peer_nickname(), QStringLiteral("Carol"));
        QVERIFY(b->connection_panel->status_label()->text().startsWith(
            QStringLiteral("Status: Connected - peer 127.0.0.1:")));
        // Bob is told which connection took the place of which, then how far the newcomer can
        // be trusted, before its name.
        const QString new_peer = QString::fromStdString(b->peer_socket()->peer_text());
        const QString notice = QStringLiteral("--- Connection from %1 replaced the one from %2 ---")
                                   .arg(new_peer, old_peer);
        const QStringList lines = chat_text(*b).split(QLatin1Char('\n'));
        const qsizetype at = lines.indexOf(notice);
        QVERIFY2(at >= 0, qPrintable(chat_text(*b)));
        QCOMPARE(lines.indexOf(QStringLiteral("--- Peer: Carol ---")), at + 2);
        QVERIFY(lines.at(at + 1).startsWith(
            QStringLiteral("--- ") + b->connection_panel->trust_bar()->text_label()->text()));
        // Bob is told once, and Carol, for whom nothing was replaced, is not told at all.
        QCOMPARE(lines.count(notice), 1);
        QVERIFY(!chat_text(*c).contains(QStringLiteral("replaced")));
    }

    // This window's own address and port, typed by mistake: a warning, and the current
    // connection goes on as it was.
    void connect_to_own_port_keeps_the_connection_data()
    {
        QTest::addColumn<bool>("streaming");
        QTest::addColumn<bool>("lan_address");
        // Between them the rows cover loopback and an interface address, since the window must
        // recognise itself under both.
        QTest::newRow("connected, idle, loopback") << false << false;
        QTest::newRow("files streaming both ways, this computer's address") << true << true;
    }
    void connect_to_own_port_keeps_the_connection()
    {
        QFETCH(bool, streaming);
        QFETCH(bool, lan_address);
        QTemporaryDir sources;
        QTemporaryDir down_a;
        QTemporaryDir down_b;
        auto a = open_test_window(QStringLiteral("Alice"), down_a.path());
        auto b = open_test_window(QStringLiteral("Bob"), down_b.path());
        QVERIFY(connect_windows(*a, *b));
        std::pair<int, int> sends{-1, -1};
        if (streaming) {
            sends = stream_both_ways(*a, *b, sources.path());
            QVERIFY(sends.first >= 0);
        }
        const std::vector<std::string> own = net::interface_ipv4_addresses();
        // A machine without an IPv4 interface address falls back to loopback, so the row still
        // runs there.
        const QString ip = lan_address && !own.empty() ? QString::fromStdString(own.front())
                                                       : QStringLiteral("127.0.0.1");
        // Kept to tell the same connection from a new one to the same peer, which would look alike
        // on screen.
        const DirectSocketPtr before = a->peer_socket();
        ConsoleCapture console;
        a->connection_panel->peer_ip_input()->setText(ip);
        a->connection_panel->peer_port_input()->setText(QString::number(a->server_port));
        a->connect_to_peer();
        // Compared without waiting: the warning must come from the call itself, before an attempt
        // or a teardown can begin.
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages[0].text, QStringLiteral("%1:%2 is this app's own address and port. "
                                                  "Enter the peer's IP and port.")
                                       .arg(ip)
                                       .arg(a->server_port));
        QVERIFY(!console.contains(QStringLiteral("Dropping existing connection")));

        // Both still talk over the same connection, and the files go on.
        a->chat_tab->chat_input()->setText(QStringLiteral("still there?"));
        a->send_message();
        b->chat_tab->chat_input()->setText(QStringLiteral("yes"));
        b->send_message();
        // The time limit is generous because in the streaming row the messages share the
        // connection with two large files.
        QTRY_VERIFY_WITH_TIMEOUT(chat_text(*b).contains(QStringLiteral("Alice: still there?")) &&
                                     chat_text(*a).contains(QStringLiteral("Bob: yes")),
                                 30000);
        QCOMPARE(a->peer_socket(), before);
        QVERIFY(shows_connected(*a));
        QVERIFY(shows_connected(*b));
        if (streaming) {
            // 16 GiB cannot have finished by now, so a status other than "Sending" would mean the
            // transfer was stopped.
            QVERIFY(row_status(*a, sends.first).startsWith(QLatin1String("Sending")));
            QVERIFY(row_status(*b, sends.second).startsWith(QLatin1String("Sending")));
        }
    }

    // Connections that do not speak first are dropped without touching the current one.
    void probe_filter_data()
    {
        QTest::addColumn<bool>("close_at_once");
        QTest::addColumn<QString>("line_start");
        // The first row closes without sending a byte; the second stays open and says nothing, so
        // it runs into the probe timeout.
        QTest::newRow("empty") << true << "Probe/empty connection from 127.0.0.1:";
        QTest::newRow("silent") << false << "No handshake from 127.0.0.1:";
    }
    void probe_filter()
    {
        QFETCH(bool, close_at_once);
        QFETCH(QString, line_start);
        // Shortens the wait of the silent row.
        tunables::probe_timeout_ms = 300;
        auto a = open_test_window(QStringLiteral("Alice"), downloads.path());
        auto b = open_test_window(QStringLiteral("Bob"), downloads.path());
        QVERIFY(connect_windows(*a, *b));
        const QString status = b->connection_panel->status_label()->text();
        ConsoleCapture console;

        // A bare TCP connection that sends no nickname packet, made to Bob while Alice is
        // connected to him.
        net::Socket raw = net::tcp_connect("127.0.0.1", b->server_port, 5000);
        if (close_at_once)
            raw.close();
        const QString suffix = close_at_once ? QStringLiteral(" — ignoring")
                                             : QStringLiteral(" within 2s — ignoring probe");
        // The macro evaluates its expression anew at each poll, so the lambda is called on the
        // spot and reads the current lines each time. Start and end are compared separately
        // because the caller's port between them is not known in advance.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const QString &line : console.lines())
                    if (line.startsWith(line_start) && line.endsWith(suffix))
                        return true;
                return false;
            }(),
            10000);
        if (!close_at_once) {
            // The dropped connection is closed by the window.
            char byte;
            // The timeout keeps a connection left open from hanging the test. Receiving 0 bytes
            // means the other end closed in an orderly way.
            raw.set_timeout_ms(5000);
            QCOMPARE(raw.recv_some(&byte, 1), std::size_t(0));
        }
        QCOMPARE(b->connection_panel->status_label()->text(), status);
        QVERIFY(shows_connected(*a));
        QVERIFY(shows_connected(*b));
        // A probe taken for a new peer would have torn the current connection down first.
        QVERIFY(!console.contains(QStringLiteral("Tearing down connection...")));
    }

    void apply_port()
    {
        auto a = open_test_window(QStringLiteral("Alice"), downloads.path());
        const long long old_port = a->server_port;

        // Refused input must leave the running server's port as it was.
        a->connection_panel->local_port_input()->setText(QStringLiteral("80a"));
        a->restart_server();
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages[0].text, QStringLiteral("Invalid port number"));
        QCOMPARE(a->server_port, old_port);

        const int new_port = free_tcp_port();
        a->connection_panel->local_port_input()->setText(QStringLiteral(" %1 ").arg(new_port));
        ConsoleCapture console;
        a->restart_server();
        // The new number, the fields and the stored setting change within the call; that the port
        // really listens is awaited further down.
        QCOMPARE(a->server_port, new_port);
        QCOMPARE(a->connection_panel->peer_port_input()->text(), QString::number(new_port));
        // Read through a fresh store, so the port is saved when applied and not left until the
        // window closes.
        QCOMPARE(SettingsStore(ORG_NAME, APP_NAME).server_port(), new_port);
        QCOMPARE(a->connection_panel->status_label()->text(),
                 QStringLiteral("Status: Server restarted on port %1").arg(new_port));
        QTRY_VERIFY_WITH_TIMEOUT(server_running(*a), 10000);
        // Said once the port listens.
        QTRY_VERIFY_WITH_TIMEOUT(
            console.contains(QStringLiteral("Server started on port %1").arg(new_port)), 10000);
        // A real connection, as evidence that does not rest on what the window says about itself.
        net::Socket probe = net::tcp_connect("127.0.0.1", new_port, 5000);
        QVERIFY(probe.valid());
    }

    // A port that cannot be bound is reported on the status line, not claimed as running.
    void apply_port_failures_data()
    {
        QTest::addColumn<bool>("occupied");
        QTest::newRow("in use") << true;
        QTest::newRow("out of range") << false;
    }
    void apply_port_failures()
    {
        QFETCH(bool, occupied);
        auto a = open_test_window(QStringLiteral("Alice"), downloads.path());
        ConsoleCapture console;
        // Above 65535, so it cannot be bound; the occupied row replaces it with a port in use.
        long long port = 70000;
        if (occupied) {
            // Bob's window lives to the end of this branch, so the port stays taken until Alice's
            // error has been seen.
            auto b = open_test_window(QStringLiteral("Bob"), downloads.path());
            port = b->server_port;
            // Bob's own server says so; Alice's on the same port must not.
            QTRY_VERIFY_WITH_TIMEOUT(
                console.contains(QStringLiteral("Server started on port %1").arg(port)), 10000);
            // Cleared once Bob's line has arrived. Clearing sooner could let it come in afterwards
            // and be mistaken for Alice's in the last check.
            console.clear();
            a->connection_panel->local_port_input()->setText(QString::number(port));
            a->restart_server();
            QTRY_VERIFY_WITH_TIMEOUT(a->connection_panel->status_label()->text().startsWith(
                                         QStringLiteral("Status: Server error: ")),
                                     10000);
            // Which port, and what holds it.
            QVERIFY(a->connection_panel->status_label()->text().contains(
                QStringLiteral("port %1 is held by another program").arg(port)));
        } else {
            a->connection_panel->local_port_input()->setText(QString::number(port));
            a->restart_server();
            QTRY_VERIFY_WITH_TIMEOUT(a->connection_panel->status_label()->text().startsWith(
                                         QStringLiteral("Status: Server error: ")),
                                     10000);
        }
        // The port asked for is kept although it could not be bound, unlike text such as "80a",
        // which leaves the old number in place.
        QCOMPARE(a->server_port, port);
        QVERIFY(!server_running(*a));
        const QStringList lines = console.lines();
        QVERIFY(std::any_of(lines.begin(), lines.end(),
                            [](const QString &l) { return l.startsWith("Server error: "); }));
        // Only what is true: the server never started on that port.
        QVERIFY(!lines.contains(QStringLiteral("Server started on port %1").arg(port)));
    }

    void apply_port_while_connected_keeps_connection()
    {
        auto a = open_test_window(QStringLiteral("Alice"), downloads.path());
        auto b = open_test_window(QStringLiteral("Bob"), downloads.path());
        QVERIFY(connect_windows(*a, *b));
        // Moving the listener must not touch the accepted or dialled socket, which is separate
        // from it.
        const int new_port = free_tcp_port();
        a->connection_panel->local_port_input()->setText(QString::number(new_port));
        a->restart_server();
        QCOMPARE(a->connection_panel->status_label()->text(),
                 QStringLiteral("Status: Server restarted on port %1").arg(new_port));
        QVERIFY(shows_connected(*a));
        QVERIFY(a->peer_socket());
    }

    // The window is busy (here: not back in its event loop) while a peer's connection is
    // accepted, and the user applies a port: the accepted peer still becomes the connection.
    void apply_port_hands_over_accepted_connection()
    {
        auto a = open_test_window(QStringLiteral("Alice"), downloads.path());
        // Released when the acceptance is logged. The test thread blocks on it without running
        // events, and that is what keeps the window busy while the peer is accepted.
        QSemaphore accepted;
        // The sink holds a reference to a local, so it must be taken out before this function
        // returns.
        set_console_sink([&accepted](const std::string &line) {
            // rfind() from position 0 can match at the start alone, so this is a "starts with"
            // test.
            if (line.rfind("New connection from ", 0) == 0)
                accepted.release();
        });
        net::Socket peer = net::tcp_connect("127.0.0.1", a->server_port, 30000);
        // The peer has to speak first, or it would be dropped as a probe.
        const std::string nickname = packet::encode_packet(DataPacketType::NICKNAME, "Carol");
        peer.send_all(nickname.data(), nickname.size());
        // The result is stored and verified after the sink is removed; a failing QVERIFY here
        // would return with the sink still pointing at the dead semaphore.
        const bool was_accepted = accepted.tryAcquire(1, 30000);
        set_console_sink(nullptr);
        QVERIFY(was_accepted);

        a->connection_panel->local_port_input()->setText(QString::number(free_tcp_port()));
        // The listener is replaced while the accepted connection still waits for the window to
        // take it over.
        a->restart_server();
        QTRY_VERIFY_WITH_TIMEOUT(a->peer_socket(), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(a->chat_tab->peer_nickname(), QStringLiteral("Carol"), 30000);
        // A header is 5 bytes. Waiting until they are all there lets the single read below return
        // them in one piece.
        QTRY_VERIFY_WITH_TIMEOUT(peer.bytes_waiting() >= 5, 30000);
        char header[5];
        QCOMPARE(peer.recv_some(header, sizeof header), sizeof header);
        // The window's own nickname packet shows that the connection was taken up and is served,
        // not merely accepted.
        QCOMPARE(packet::decode_header(header).type,
                 static_cast<std::uint8_t>(DataPacketType::NICKNAME));
    }

    void close_while_connected()
    {
        auto a = open_test_window(QStringLiteral("Alice"), downloads.path());
        auto b = open_test_window(QStringLiteral("Bob"), downloads.path());
        QVERIFY(connect_windows(*a, *b));
        QElapsedTimer timer;
        timer.start();
        a->close();
        qInfo("close returned after %lld ms", static_cast<long long>(timer.elapsed()));
        QVERIFY(!a->isVisible());
        // Destroys the window as well, so Bob must notice the end with nothing left of Alice's
        // side.
        a.reset();
        QTRY_VERIFY_WITH_TIMEOUT(b->connection_panel->status_label()->text().startsWith(
                                     QStringLiteral("Status: Connection lost: ")),
                                 10000);
        QVERIFY(shows_listening(*b));
    }

    void settings_saved_at_close()
    {
        auto a = open_test_window(QStringLiteral("Alice"), downloads.path());
        // Text typed into these two fields without being applied must not be stored by the close.
        a->chat_tab->nickname_input()->setText(QStringLiteral("Typed but never set"));
        a->connection_panel->local_port_input()->setText(QStringLiteral("1234"));
        // Switches from dark to light, so the check below relies on the store holding dark mode
        // when the window opens.
        a->toggle_theme();
        const long long port = a->server_port;
        a->close();
        // Opened after the close, so it reads what the window left behind.
        SettingsStore settings(ORG_NAME, APP_NAME);
        QCOMPARE(settings.local_nickname(), QStringLiteral("Alice"));
        QCOMPARE(settings.server_port(), port);
        QCOMPARE(settings.dark_mode(), false);
        QVERIFY(!settings.geometry().isEmpty());
        // Puts dark mode back, because the store outlives this test and later windows start from
        // it.
        settings.set_dark_mode(true);
    }
};

// The class is declared in a .cpp file, so the generated moc code has to be included here, after
// the declaration it refers to.
QUILLMOOR_TEST_MAIN(TestConnection)
#include "test_connection.moc"
