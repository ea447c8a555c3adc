/*
 * Runs the diagnostics tab inside real application windows and checks the texts its labels show,
 * word for word. A typical test opens a window, fills the connection panel or takes a port, starts
 * a check through a button, and waits for that button to be enabled again before reading the
 * result label. Address discovery and message boxes go through hooks installed once for the whole
 * run, so the listed addresses are fixed and an unexpected box fails the test. Servers run on
 * threads of their own, so server state and console lines are polled with a time limit, not read
 * once.
 */
#include <functional>
#include <memory>

#include <QApplication>
#include <QClipboard>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QtTest>

#include "app/quillmoor.h"
#include "diag/diag_styles.h"
#include "diag/diagnostics_tab.h"
#include "diag/local_ips.h"
#include "net/server_listener.h"
#include "raw_listener.h"
#include "support/silent_port.h"
#include "support/test_env.h"
#include "support/test_windows.h"
#include "ui/ui_hooks.h"

namespace {

// Upper limit for each wait, in milliseconds. The waits end as soon as their condition holds, so a
// large value costs time only when something fails.
constexpr int WAIT_MS = 15000;
// What the discovery hook returns unless a test replaces it. The order matters, because the
// network information lists the addresses in this order.
const QStringList LAN_IPS{"192.168.1.20", "10.0.0.5"};

// The listen server's thread runs before its socket listens; only its console line tells.
bool listening(const ConsoleCapture &console, const Quillmoor &window)
{
    // Both halves are needed: the thread can be running before the port accepts connections, and
    // the console line stays captured after a server has ended. The line must still be in the
    // capture, so clear the console only after this has returned true.
    return server_running(window) &&
           console.contains(QStringLiteral("Server listening on port %1").arg(window.server_port));
}

// The port status is the last line of the network information, which lets tests check it without
// spelling out the rest.
QString last_line(const QLabel *label)
{
    // The split keeps empty parts, so an empty label still gives one empty element for last() to
    // return.
    return label->text().split(QLatin1Char('\n')).last();
}

// The label's text right after `action` started a test, which then runs in the background;
// waits until the test has shown its result. A request that is answered at once (a field
// left empty) shows its result straight away.
QString text_while_testing(QLabel *label, QPushButton *button, const std::function<void()> &action)
{
    // The click runs its slot before returning, so the text read next is the one set at the start.
    // The background result cannot replace it yet, as this thread has not gone back to its event
    // loop.
    action();
    const QString seen = label->text();
    // The enabled button is the sign that the test has ended. If the time runs out there is only a
    // warning, and the caller's own comparison of the result label has to fail the test.
    if (!QTest::qWaitFor([button] { return button->isEnabled(); }, WAIT_MS))
        qWarning("the test did not end");
    return seen;
}

} // namespace

// Qt Test calls the private slots in order of declaration. Slots ending in _data fill the table
// for the slot of the same name, which then runs once for each row. The members below are shared
// by all tests through the discovery hook.
class TestDiagnosticsTab : public QObject {
    Q_OBJECT
    QTemporaryDir downloads;
    // Read by the hook at the moment of the call, so a test can change the addresses while its
    // window is open.
    QStringList discovered;
    // Counts the hook's calls, which shows whether an action looked up the addresses again or
    // reused a list.
    int discoveries = 0;
    QStringList messages;

private slots:
    // Runs once, before the first window is opened, since opening a window already asks for the
    // addresses.
    void initTestCase()
    {
        QVERIFY(downloads.isValid());
        // The lambda holds a pointer to this object, so it must be removed before the object goes
        // away; cleanupTestCase() does that.
        discover_ips_hook = [this] {
            ++discoveries;
            return discovered;
        };
        // QFAIL records the failure and returns from the lambda only. The code that wanted the box
        // carries on as if the user had closed it, so the test is not stuck on a modal dialog.
        ui_hooks::message_box = [](QWidget *, QMessageBox::Icon, const QString &title,
                                   const QString &text) {
            QFAIL(qPrintable(QStringLiteral("unexpected message box: %1: %2").arg(title, text)));
        };
    }
    // Runs before each test and before each data row, so a changed address list or a raised count
    // does not leak into the next one.
    void init()
    {
        discovered = LAN_IPS;
        discoveries = 0;
    }
    void cleanupTestCase()
    {
        ui_hooks::reset();
        discover_ips_hook = nullptr;
    }

    // Checks what a user sees without pressing anything, and then that pressing Refresh adds
    // nothing new.
    void fresh_start_until_refresh()
    {
        auto window = open_test_window(QStringLiteral("Ann"), downloads.path());
        DiagnosticsTab *tab = window->diagnostics_tab;
        const QString port = QString::number(window->server_port);
        QCOMPARE(tab->selftest_result()->text(), QStringLiteral("Result: not run yet"));
        QCOMPARE(tab->reach_result()->text(), QStringLiteral("Result: not run yet"));
        QCOMPARE(tab->winsock_result()->text(), QString());
        QCOMPARE(tab->netinfo_label()->font().family(), QStringLiteral("Courier"));
        QCOMPARE(tab->netinfo_label()->font().pointSize(), 9);

        // Built before the listen server started; the port status follows the server once
        // it has started, without a refresh.
        const QStringList lines = tab->netinfo_label()->text().split(QLatin1Char('\n'));
        QCOMPARE(
            lines.mid(0, 3),
            (QStringList{"=== Your Network Interfaces ===", "  192.168.1.20  (subnet: 192.168.1.x)",
                         "  10.0.0.5  (subnet: 10.0.0.x)"}));
        const QString running = "  ✅ Port " + port + " — server thread is running";
        QTRY_COMPARE_WITH_TIMEOUT(last_line(tab->netinfo_label()), running, WAIT_MS);
        // Checked after the status line has changed, so a lookup made by that update would have
        // raised the count to three.
        QCOMPARE(discoveries, 2); // the panel's and the tab's, none for the server's start
        const QString built = tab->netinfo_label()->text();

        // A manual refresh has to build the same text as the automatic update did, port status
        // included. The text was saved only after the server was up, otherwise the last line could
        // differ.
        tab->refresh_netinfo_btn()->click();
        QCOMPARE(tab->netinfo_label()->text(), built);
    }

    // A server that cannot bind its port shows as not running, at start and after "Apply
    // Port", without a refresh.
    void port_status_follows_a_failed_server()
    {
        // The socket keeps its port for the whole test, because the last step sends the server
        // back to that port and expects it to fail again. It is declared before the window and so
        // outlives it.
        RawSocket holder(true);
        QVERIFY(holder.ok());
        auto window = open_test_window(QStringLiteral("Ann"), downloads.path(), holder.port());
        DiagnosticsTab *tab = window->diagnostics_tab;
        const QString not_running = "  ❌ Port " + QString::number(holder.port()) +
                                    " — server thread is NOT running, click Apply Port to restart";
        // The server's thread may still be alive just after the window opens and ends only when
        // binding fails, so the state is polled. The label is a separate wait, since it follows
        // the server's end and need not change at the same instant.
        QTRY_VERIFY_WITH_TIMEOUT(!server_running(*window), WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(last_line(tab->netinfo_label()), not_running, WAIT_MS);

        // The way back to a working server: the port field is read by restart_server(), so the
        // text has to be set first.
        const int free_port = free_tcp_port();
        window->connection_panel->local_port_input()->setText(QString::number(free_port));
        window->restart_server();
        QTRY_COMPARE_WITH_TIMEOUT(
            last_line(tab->netinfo_label()),
            "  ✅ Port " + QString::number(free_port) + " — server thread is running", WAIT_MS);
        // From running to failed again. This shows that the label follows each restart and not
        // just the first start, and that an old "is running" line does not stay behind.
        window->connection_panel->local_port_input()->setText(QString::number(holder.port()));
        window->restart_server();
        QTRY_COMPARE_WITH_TIMEOUT(last_line(tab->netinfo_label()), not_running, WAIT_MS);
    }

    // Fixes the tab's place, the order of its groups, the button styles and the part that depends
    // on the platform.
    void tab_layout()
    {
        auto window = open_test_window(QStringLiteral("Ann"), downloads.path());
        DiagnosticsTab *tab = window->diagnostics_tab;
        // The index is part of the check: the lookup below takes the page at the same position.
        QCOMPARE(window->tabs->tabText(2), QStringLiteral("Diagnostics"));
        auto *scroll = window->tabs->widget(2)->findChild<QScrollArea *>();
        QVERIFY(scroll);
        QVERIFY(scroll->widgetResizable());
        QCOMPARE(scroll->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(scroll->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);

        // Titles are collected from every group, hidden or not, so the expected list is the same
        // on all platforms. Only the second list differs between them.
        QStringList titles;
        QStringList hidden;
        for (const QGroupBox *group : scroll->widget()->findChildren<QGroupBox *>()) {
            titles << QString(group->title()).replace("&&", "&"); // "&&" shows one "&"
            // isHidden() tells whether the group itself was hidden. isVisible() would be false for
            // every group whenever an ancestor is not shown, for instance because another tab is
            // in front.
            if (group->isHidden())
                hidden << group->title();
        }
        QCOMPARE(titles,
                 (QStringList{"Step 1 — Test Your Own Server", "Step 2 — Test Peer Reachability",
                              "Step 3 — Network Info & Subnet Check", "This computer",
                              "Common Issues", "Windows — Repair Winsock (fixes WinError 10013)"}));
        // "This computer" shows the window's device ID.
#ifdef _WIN32
        QCOMPARE(hidden, QStringList());
#else
        QCOMPARE(hidden, QStringList{"Windows — Repair Winsock (fixes WinError 10013)"});
        // Called on the window directly, because the group with the button is hidden here. The
        // answer has to arrive in the label, as a message box would fail the test.
        window->repair_winsock();
        QCOMPARE(tab->winsock_result()->text(), QStringLiteral("This is Windows-only."));
#endif
        // The three test and refresh buttons share one style; the repair button has its own.
        for (QPushButton *button :
             {tab->selftest_btn(), tab->reach_btn(), tab->refresh_netinfo_btn()})
            QCOMPARE(button->styleSheet(), QString::fromUtf8(diag_btn_style));
        QCOMPARE(tab->winsock_btn()->styleSheet(), QString::fromUtf8(winsock_btn_style));

        // The help text is checked as plain text, so its formatting may change while the firewall
        // command must stay complete enough to copy.
        auto *help = scroll->widget()->findChild<QTextEdit *>();
        QVERIFY(help && help->isReadOnly());
        QCOMPARE(help->maximumHeight(), 180);
        QVERIFY(help->toPlainText().contains(
            "netsh advfirewall firewall add rule name=\"Quillmoor\" dir=in action=allow "
            "protocol=TCP localport=47000"));
    }

    // One click on "Refresh IPs" has to update three things: the tab's address list, the panel's
    // label and the network information.
    void refresh_ips_rebuilds_label_and_netinfo()
    {
        auto window = open_test_window(QStringLiteral("Ann"), downloads.path());
        DiagnosticsTab *tab = window->diagnostics_tab;
        // Replaced after the window was opened, so the new addresses can only appear through a
        // refresh. The count is reset for the same reason, as opening the window made lookups of
        // its own.
        discovered = {"192.168.1.20", "10.0.0.5", "100.101.1.2", "172.16.9.9"};
        discoveries = 0;
        // The spaces around the address are deliberate: the sentence expected below names it
        // without them.
        window->connection_panel->peer_ip_input()->setText(QStringLiteral("  10.0.0.9 "));
        // The button is looked up by its caption. Without a match the pointer stays null and the
        // test stops before the click.
        QPushButton *refresh_ips = nullptr;
        for (QPushButton *button : window->findChildren<QPushButton *>())
            if (button->text() == QStringLiteral("Refresh IPs"))
                refresh_ips = button;
        QVERIFY(refresh_ips);
        refresh_ips->click();

        QCOMPARE(window->diagnostics_tab->local_ips(), discovered);
        // Four addresses are put on separate lines, with the prefix on the first line only.
        QCOMPARE(window->connection_panel->local_ip_label()->text(),
                 QStringLiteral("Your IPs: 192.168.1.20\n10.0.0.5\n100.101.1.2\n172.16.9.9"));
        QCOMPARE(discoveries, 2); // the label's and the network information's own
        const QString text = tab->netinfo_label()->text();
        QVERIFY(text.contains("  172.16.9.9  (subnet: 172.16.9.x)"));
        QVERIFY(text.contains(
            "  ✅ 10.0.0.5 and 10.0.0.9 are on the same subnet — direct connection should work"));
    }

    // Each row gives the text right after the click and the final text. Where the two are equal,
    // the input was turned down before any background work; where they differ, a test was started
    // first.
    void reach_test_inputs_data()
    {
        QTest::addColumn<QString>("ip");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("shown_while_testing");
        QTest::addColumn<QString>("result");

        const QString enter = QStringLiteral("⚠ Enter a Peer IP and Port in the main panel first.");
        const QString invalid = QStringLiteral("⚠ Invalid port number.");
        // Spaces alone count as an empty field, for the address here and for the port in the next
        // row.
        QTest::newRow("no address") << "  "
                                    << "8000" << enter << enter;
        QTest::newRow("blank port") << "127.0.0.1"
                                    << "   " << enter << enter;
        // Not a number at all, so it is refused at once with a different message than an empty
        // field gets.
        QTest::newRow("80a") << "127.0.0.1"
                             << "80a" << invalid << invalid;
        // 70000 is a number, so the test starts and shows it; the range is what makes it invalid,
        // and that shows only in the result. The same path is taken by -1 in the next row.
        QTest::newRow("above 65535") << "127.0.0.1"
                                     << "70000"
                                     << "Testing 127.0.0.1:70000 ..." << invalid;
        QTest::newRow("negative") << "127.0.0.1"
                                  << "-1"
                                  << "Testing 127.0.0.1:-1 ..." << invalid;

        // Picked once while the table is built, so both rows below use the same port with nothing
        // listening on it.
        const QString closed = QString::number(free_tcp_port());
        const QString refused = "❌ FAIL — Connection refused. 127.0.0.1:" + closed +
                                " is reachable but the port is closed. Is the app running on the "
                                "peer? Is the port correct?";
        const QString testing = "Testing 127.0.0.1:" + closed + " ...";
        // A plus sign or a leading zero is accepted, and the texts show the number as parsed: with
        // port 5000, both "+5000" and "05000" would appear as 5000. The address loses its outer
        // spaces as well.
        QTest::newRow("closed port, plus sign") << " 127.0.0.1 "
                                                << "+" + closed << testing << refused;
        QTest::newRow("closed port, leading zero") << "127.0.0.1"
                                                   << "0" + closed << testing << refused;
    }
    void reach_test_inputs()
    {
        QFETCH(QString, ip);
        QFETCH(QString, port);
        QFETCH(QString, shown_while_testing);
        QFETCH(QString, result);
        auto window = open_test_window(QStringLiteral("Ann"), downloads.path());
        DiagnosticsTab *tab = window->diagnostics_tab;
        window->connection_panel->peer_ip_input()->setText(ip);
        window->connection_panel->peer_port_input()->setText(port);
        // The lambda may capture by reference because the helper calls it before returning.
        QCOMPARE(text_while_testing(tab->reach_result(), tab->reach_btn(),
                                    [&] { tab->reach_btn()->click(); }),
                 shown_while_testing);
        QCOMPARE(tab->reach_result()->text(), result);
    }

    void typed_markup_is_shown_as_typed()
    {
        // A label in automatic format would render this as italics and hide the brackets.
        auto window = open_test_window(QStringLiteral("Ann"), downloads.path());
        DiagnosticsTab *tab = window->diagnostics_tab;
        const QString typed = QStringLiteral("<i>x</i>");
        window->connection_panel->peer_ip_input()->setText(typed);
        window->connection_panel->peer_port_input()->setText(QString::number(free_tcp_port()));
        // The text during the test is the one that repeats the typed address, so it is the place
        // where markup could take effect.
        const QString shown = text_while_testing(tab->reach_result(), tab->reach_btn(),
                                                 [&] { tab->reach_btn()->click(); });
        QVERIFY(shown.contains(typed));
        // Connecting with the same input covers the connection panel's status label, which is in
        // the list below.
        window->connect_to_peer();
        for (const QLabel *label : {tab->reach_result(), window->connection_panel->status_label(),
                                    tab->netinfo_label(), tab->selftest_result()}) {
            // A label set to rich text fails whatever it holds. One in automatic format fails only
            // if Qt would take its present text for markup, so "<i>x</i>" is caught there while an
            // ordinary sentence passes. Plain text format passes with any content.
            const bool as_markup =
                label->textFormat() == Qt::RichText ||
                (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
            QVERIFY2(!as_markup, qPrintable(label->text()));
        }
    }

    // The other side is a bare socket that knows nothing of the application, so a pass needs no
    // more than an accepted TCP connection.
    void reach_test_against_a_plain_server()
    {
        RawSocket server;
        QVERIFY(server.listen());
        auto window = open_test_window(QStringLiteral("Ann"), downloads.path());
        DiagnosticsTab *tab = window->diagnostics_tab;
        window->connection_panel->peer_ip_input()->setText(QStringLiteral("127.0.0.1"));
        window->connection_panel->peer_port_input()->setText(QString::number(server.port()));
        tab->reach_btn()->click();
        // The test can pass although nobody has called accept() yet: the system completes the
        // connection for a listening socket and queues it.
        QTRY_VERIFY_WITH_TIMEOUT(tab->reach_btn()->isEnabled(), WAIT_MS);
        QCOMPARE(tab->reach_result()->text(),
                 QStringLiteral("✅ PASS — Port %1 is open on 127.0.0.1. The peer's server is "
                                "reachable. If the app still won't connect, check both are on same "
                                "version.")
                     .arg(server.port()));

        // Takes the queued connection after the test has ended, to see what was sent over it.
        net::Socket accepted = server.accept(WAIT_MS);
        QVERIFY(accepted.valid());
        accepted.set_timeout_ms(WAIT_MS);
        char byte;
        // Zero from a receive means that the other end closed in an orderly way. A byte sent by
        // the test would make this one.
        QCOMPARE(accepted.recv_some(&byte, 1), std::size_t(0)); // closed without a byte
    }

    // The port test opens a second connection to an instance that already has a peer. Bob has to
    // drop it and keep the first.
    void reach_test_against_a_connected_instance()
    {
        // Created before the windows so that it catches the line printed when Bob's server starts
        // listening.
        ConsoleCapture console;
        auto ann = open_test_window(QStringLiteral("Ann"), downloads.path());
        DiagnosticsTab *ann_tab = ann->diagnostics_tab;
        auto bob = open_test_window(QStringLiteral("Bob"), downloads.path());
        // Ann's connection would be refused if she dialled before Bob's server listens.
        QTRY_VERIFY_WITH_TIMEOUT(listening(console, *bob), WAIT_MS);
        ann->connection_panel->peer_ip_input()->setText(QStringLiteral("127.0.0.1"));
        ann->connection_panel->peer_port_input()->setText(QString::number(bob->server_port));
        ann->connection_panel->connect_button()->click();
        // Each side sets its socket in its own time, so both are awaited before the state to be
        // preserved is noted down.
        QTRY_VERIFY_WITH_TIMEOUT(ann->peer_socket() && bob->peer_socket(), WAIT_MS);
        const DirectSocketPtr bob_connection = bob->peer_socket();
        const QString bob_status = bob->connection_panel->status_label()->text();

        // Leaves only lines printed from here on, so the probe line found below belongs to this
        // port test.
        console.clear();
        ann_tab->reach_btn()->click();
        QTRY_VERIFY_WITH_TIMEOUT(ann_tab->reach_btn()->isEnabled(), WAIT_MS);
        QCOMPARE(ann_tab->reach_result()->text(),
                 QStringLiteral("✅ PASS — Port %1 is open on 127.0.0.1. The peer's server is "
                                "reachable. If the app still won't connect, check both are on same "
                                "version.")
                     .arg(bob->server_port));
        // The number after the colon is the probe's own source port, chosen by the system, so only
        // the start and the end of the line are compared.
        const auto probe_dropped = [&console] {
            for (const QString &line : console.lines())
                if (line.startsWith("Probe/empty connection from 127.0.0.1:") &&
                    line.endsWith(" — ignoring"))
                    return true;
            return false;
        };
        // Ann's result can be ready before Bob has looked at the connection. Waiting for his
        // console line makes sure the comparisons below come after he has handled it.
        QTRY_VERIFY_WITH_TIMEOUT(probe_dropped(), WAIT_MS);
        // The same socket object, not merely some connection: a drop followed by a reconnect would
        // fail here.
        QCOMPARE(bob->peer_socket(), bob_connection);
        QCOMPARE(bob->connection_panel->status_label()->text(), bob_status);
        QVERIFY(ann->peer_socket());
    }

    // Neither test holds the window: a timer on its thread keeps firing while the peer port
    // test waits for an address that never answers, and the button is off meanwhile.
    void tests_leave_the_window_live()
    {
        // A port on which a connection attempt gets no answer, so both tests run into their time
        // limit. Where the system answers anyway there is nothing to wait for, and the test is
        // skipped.
        SilentPort silent;
        if (!silent.ok())
            QSKIP("this system answers connections beyond the listen backlog");
        auto window = open_test_window(QStringLiteral("Ann"), downloads.path());
        DiagnosticsTab *tab = window->diagnostics_tab;
        window->connection_panel->peer_ip_input()->setText(QStringLiteral("127.0.0.1"));
        window->connection_panel->peer_port_input()->setText(QString::number(silent.port()));
        // Created just before the click, so the time spent opening the window is not measured.
        GapMeter gaps;
        tab->reach_btn()->click();
        // Checked without running the event loop in between: the button has to be off by the time
        // the click returns, or a quick second click could start another test.
        QVERIFY(!tab->reach_btn()->isEnabled());
        QCOMPARE(tab->reach_result()->text(),
                 QStringLiteral("Testing 127.0.0.1:%1 ...").arg(silent.port()));
        // A second click while it runs starts nothing.
        tab->reach_btn()->click();
        // Switching tabs in the middle of the test is ordinary use that must still work while the
        // connection is pending.
        window->tabs->setCurrentIndex(0);
        QCOMPARE(window->tabs->currentIndex(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(tab->reach_btn()->isEnabled(), WAIT_MS);
        QCOMPARE(tab->reach_result()->text(),
                 QStringLiteral("❌ FAIL — Timeout reaching 127.0.0.1:%1. Most likely causes: (1) "
                                "different networks/NAT blocking you, (2) Windows Firewall on "
                                "peer, (3) wrong IP address.")
                     .arg(silent.port()));
        qInfo("reach test: longest gap between timer ticks: %lld ms", gaps.longest());
        // If the connection attempt blocked this thread, no timer could fire and the whole wait
        // would show up as one gap.
        QVERIFY2(gaps.longest() < 1500, qPrintable(QString::number(gaps.longest())));

        // A second meter, so that gaps from the first test do not count against the self-test.
        GapMeter self_test_gaps;
        // Called directly with the silent port, because the button would test the window's own
        // server, which does answer.
        tab->run_self_test(silent.port());
        QVERIFY(!tab->selftest_btn()->isEnabled());
        QCOMPARE(tab->selftest_result()->text(), QStringLiteral("Testing..."));
        QTRY_VERIFY_WITH_TIMEOUT(tab->selftest_btn()->isEnabled(), WAIT_MS);
        QCOMPARE(tab->selftest_result()->text(),
                 QStringLiteral("❌ FAIL — Timeout on port %1.").arg(silent.port()));
        qInfo("self-test: longest gap between timer ticks: %lld ms", self_test_gaps.longest());
        QVERIFY2(self_test_gaps.longest() < 1500,
                 qPrintable(QString::number(self_test_gaps.longest())));
    }

    void self_test_with_nothing_listening()
    {
        // Holding the port without listening keeps the listen server from binding it.
        RawSocket holder(true);
        QVERIFY(holder.ok());
        auto window = open_test_window(QStringLiteral("Ann"), downloads.path(), holder.port());
        DiagnosticsTab *tab = window->diagnostics_tab;
        // The refresh below reads the state at the moment of the click, so the server's thread
        // must have ended by then.
        QTRY_VERIFY_WITH_TIMEOUT(!server_running(*window), WAIT_MS);
        const QString port = QString::number(holder.port());

        // The click rebuilds the text before it returns, so one comparison without waiting is
        // enough.
        tab->refresh_netinfo_btn()->click();
        QCOMPARE(last_line(tab->netinfo_label()),
                 "  ❌ Port " + port +
                     " — server thread is NOT running, click Apply Port to restart");

        QCOMPARE(text_while_testing(tab->selftest_result(), tab->selftest_btn(),
                                    [&] { tab->selftest_btn()->click(); }),
                 QStringLiteral("Testing..."));
        QCOMPARE(tab->selftest_result()->text(),
                 "❌ FAIL — Connection refused on port " + port +
                     ". The server is NOT running. Try clicking 'Apply Port' to restart it.");
    }

    // Uses the tab without a window around it. Its buttons only emit signals, and its methods work
    // on the values passed in, so each part can be checked with made-up data.
    void tab_alone_works_on_what_it_is_handed()
    {
        DiagnosticsTab tab;
        QSignalSpy self_test(&tab, &DiagnosticsTab::self_test_requested);
        QSignalSpy reach_test(&tab, &DiagnosticsTab::reach_test_requested);
        QSignalSpy netinfo(&tab, &DiagnosticsTab::netinfo_requested);
        // The buttons only ask: the data the tests need lies outside the tab.
        tab.selftest_btn()->click();
        tab.reach_btn()->click();
        tab.refresh_netinfo_btn()->click();
        QCOMPARE(self_test.count(), 1);
        QCOMPARE(reach_test.count(), 1);
        QCOMPARE(netinfo.count(), 1);
        // With nobody connected to the signals, a click must leave both the result and the network
        // information untouched.
        QCOMPARE(tab.selftest_result()->text(), QStringLiteral("Result: not run yet"));
        QCOMPARE(tab.netinfo_label()->text(), QString());

        // "This computer": the device ID as handed, and Copy only once there is one.
        QVERIFY(!tab.copy_device_id_btn()->isEnabled());
        tab.show_device_id(QStringLiteral("0123ABCD-4567EF01"));
        QCOMPARE(tab.device_id_label()->text(), QStringLiteral("0123ABCD-4567EF01"));
        QVERIFY(tab.copy_device_id_btn()->isEnabled());
        tab.copy_device_id_btn()->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("0123ABCD-4567EF01"));
        // A problem takes the place of an ID shown earlier, and Copy is switched off again so that
        // the problem text cannot be copied as if it were an ID.
        tab.show_device_id_problem(QStringLiteral("disk full"));
        QVERIFY(!tab.copy_device_id_btn()->isEnabled());

        // The complete text with its three sections and the empty lines between them. Peer
        // address, port and running state are taken as given: no server exists here, yet the last
        // line says that one is running.
        tab.refresh_netinfo({"10.0.0.5"}, QStringLiteral(" 10.0.0.9 "), 4242, true);
        QCOMPARE(tab.netinfo_label()->text(),
                 QStringLiteral("=== Your Network Interfaces ===\n"
                                "  10.0.0.5  (subnet: 10.0.0.x)\n"
                                "\n"
                                "=== Subnet Compatibility ===\n"
                                "  ✅ 10.0.0.5 and 10.0.0.9 are on the same subnet — direct "
                                "connection should work\n"
                                "\n"
                                "=== Port Status ===\n"
                                "  ✅ Port 4242 — server thread is running"));

        const QString closed = QString::number(free_tcp_port());
        // Without a window there is no server to supply the port, so it is passed in. The end is
        // read from the tab's own running flag.
        tab.run_self_test(closed.toLongLong());
        QTRY_VERIFY_WITH_TIMEOUT(!tab.self_test_running(), WAIT_MS);
        QCOMPARE(tab.selftest_result()->text(),
                 "❌ FAIL — Connection refused on port " + closed +
                     ". The server is NOT running. Try clicking 'Apply Port' to restart it.");
        // Spaces around both the address and the port are dropped before they are used and shown.
        tab.run_reach_test(QStringLiteral(" 127.0.0.1 "), " " + closed + " ");
        QTRY_VERIFY_WITH_TIMEOUT(!tab.reach_test_running(), WAIT_MS);
        QCOMPARE(tab.reach_result()->text(),
                 "❌ FAIL — Connection refused. 127.0.0.1:" + closed +
                     " is reachable but the port is closed. Is the app running on the peer? Is "
                     "the port correct?");
    }

    // The self-test's connection is dropped by the own probe filter as an empty probe: the
    // connection state, the status line and the chat stay as they were.
    void self_test_against_the_own_server_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::newRow("not connected") << false;
        QTest::newRow("connected") << true;
    }
    void self_test_against_the_own_server()
    {
        // Runs once without a peer and once with one, as the existing connection is what a badly
        // handled probe could disturb.
        QFETCH(bool, connected);
        ConsoleCapture console;
        auto window = open_test_window(QStringLiteral("Ann"), downloads.path());
        // Stays null in the row without a peer. Being declared after the first window, it is
        // destroyed before it.
        std::unique_ptr<Quillmoor> bob;
        DiagnosticsTab *tab = window->diagnostics_tab;
        // The self-test would report a refused connection if it ran before the server listens.
        QTRY_VERIFY_WITH_TIMEOUT(listening(console, *window), WAIT_MS);
        if (connected) {
            bob = open_test_window(QStringLiteral("Bob"), downloads.path());
            QVERIFY(connect_windows(*bob, *window));
        }
        // Null in the row without a peer, in which case the comparison at the end shows that the
        // probe did not become a connection.
        const DirectSocketPtr connection = window->peer_socket();
        const QString status = window->connection_panel->status_label()->text();
        const QString chat = window->chat_tab->chat_display()->toPlainText();
        const QString port = QString::number(window->server_port);
        // Removes what starting and connecting printed, so the probe line awaited below comes from
        // the self-test.
        console.clear();

        tab->selftest_btn()->click();
        QTRY_VERIFY_WITH_TIMEOUT(tab->selftest_btn()->isEnabled(), WAIT_MS);
        QCOMPARE(tab->selftest_result()->text(), "✅ PASS — Server is listening on port " + port +
                                                     ". Your server is working correctly.");
        const QRegularExpression dropped(
            "^Probe/empty connection from 127\\.0\\.0\\.1:\\d+ — ignoring$");
        QTRY_VERIFY_WITH_TIMEOUT(console.lines().indexOf(dropped) >= 0, WAIT_MS);
        // Lets events already queued by the server's thread reach the window, so a wrong change of
        // state would be visible to the comparisons that follow.
        QCoreApplication::processEvents();
        QCOMPARE(window->peer_socket(), connection);
        QCOMPARE(window->connection_panel->status_label()->text(), status);
        QCOMPARE(window->chat_tab->chat_display()->toPlainText(), chat);
        QVERIFY(console.lines().indexOf(QRegularExpression("^Real connection from")) < 0);
        // The other end must still hold its side of the connection too.
        if (bob)
            QVERIFY(bob->peer_socket());
    }
};

// The test class is declared in a source file, so the code that moc generates for it has to be
// included here, after the class.
QUILLMOOR_TEST_MAIN(TestDiagnosticsTab)
#include "test_diagnostics_tab.moc"
