/*
 * Pins down the exact wording of the diagnostics texts and the subnet comparison behind them.
 * Addresses, ports and outcomes are passed in as arguments, so the expected texts do not depend on
 * the computer the tests run on. In the table tests a slot ending in _data fills the rows, and the
 * slot of the same name runs once for each row and fetches the columns by name. The help page is
 * checked both as the plain text a QTextDocument makes of it and as HTML.
 */
#include <QApplication>
#include <QTextDocument>
#include <QtTest>

#include "diag/check_texts.h"
#include "diag/help_text.h"
#include "diag/netinfo.h"
#include "support/test_env.h"

// Lets addColumn() and QFETCH carry the enum as a column type. It has to stand outside any
// namespace and before the first use.
Q_DECLARE_METATYPE(diag::TestOutcome)

namespace {

const QString LINES_HEAD = QStringLiteral("=== Your Network Interfaces ===");
// This and the next three characters each fit in one UTF-16 unit, so a single QChar holds them and
// QString::count() can count them.
const QChar CHECK(0x2705);
const QChar CROSS(0x274C);
// Invisible in most editors: a text that contains it looks the same as one without it, but
// compares as different.
const QChar VARIATION_SELECTOR(0xFE0F);
const QChar EM_DASH(0x2014);

} // namespace

class TestDiagTexts : public QObject {
    Q_OBJECT
private slots:
    // The last field gives way to an x; the first three are kept as they are.
    void subnet_of_address() { QCOMPARE(subnet_of("192.168.1.20"), QStringLiteral("192.168.1.x")); }

    void subnet_comparison_data()
    {
        // The rule behind these rows: split both texts at the dots and compare the first three
        // fields as text. Whatever follows the third field is ignored.
        QTest::addColumn<QString>("local");
        QTest::addColumn<QString>("peer");
        QTest::addColumn<bool>("same");
        QTest::newRow("same /24") << "192.168.1.20"
                                  << "192.168.1.50" << true;
        // The peer splits into 192, 168 and 1, the same three fields as the local address, so a
        // missing fourth does not matter.
        QTest::newRow("three fields match all of x.y.z.*") << "192.168.1.20"
                                                           << "192.168.1" << true;
        // The third fields are "1" and "001": equal as numbers, different as texts.
        QTest::newRow("fields are texts, not numbers") << "192.168.1.20"
                                                       << "192.168.001.50" << false;
        QTest::newRow("other /24") << "192.168.1.20"
                                   << "192.168.2.20" << false;
        QTest::newRow("two fields never match") << "10.1.0.5"
                                                << "10.1" << false;
        QTest::newRow("host name without dots") << "10.1.0.5"
                                                << "peerbox" << false;
        // Has three fields, enough to compare, but "peer" already differs from "10".
        QTest::newRow("dotted host name") << "10.1.0.5"
                                          << "peer.example.org" << false;
        QTest::newRow("more than four fields: first three count") << "10.1.0.5"
                                                                  << "10.1.0.9.77.3" << true;
        // Splits into 10, 1, 0 and an empty fourth field, which is not looked at.
        QTest::newRow("trailing dot") << "10.1.0.5"
                                      << "10.1.0." << true;
    }
    void subnet_comparison()
    {
        QFETCH(QString, local);
        QFETCH(QString, peer);
        QFETCH(bool, same);
        QCOMPARE(same_subnet(local, peer), same);
    }

    void network_info_lines_data()
    {
        // The first three columns are the arguments of network_info_text(); lines is its whole
        // output, one entry per line, with the blank lines as empty entries.
        QTest::addColumn<QStringList>("ips");
        QTest::addColumn<QString>("peer");
        QTest::addColumn<bool>("running");
        QTest::addColumn<QStringList>("lines");

        const QStringList two_lan{"192.168.1.20", "192.168.1.21"};
        // Every local address that matches gets its own line, in the order of the list. Adjacent
        // string literals are joined, so a sentence spread over two source lines is still one
        // entry.
        QTest::newRow("two matches, server not running")
            << two_lan << "192.168.1.50" << false
            << QStringList{
                   LINES_HEAD,
                   "  192.168.1.20  (subnet: 192.168.1.x)",
                   "  192.168.1.21  (subnet: 192.168.1.x)",
                   "",
                   "=== Subnet Compatibility ===",
                   "  ✅ 192.168.1.20 and 192.168.1.50 are on the same subnet — direct connection "
                   "should work",
                   "  ✅ 192.168.1.21 and 192.168.1.50 are on the same subnet — direct connection "
                   "should work",
                   "",
                   "=== Port Status ===",
                   "  ❌ Port 8000 — server thread is NOT running, click Apply Port to restart"};
        QTest::newRow("one match among several, running")
            << QStringList{"100.101.1.2", "192.168.1.20"} << "192.168.1" << true
            << QStringList{LINES_HEAD,
                           "  100.101.1.2  (subnet: 100.101.1.x)",
                           "  192.168.1.20  (subnet: 192.168.1.x)",
                           "",
                           "=== Subnet Compatibility ===",
                           "  ✅ 192.168.1.20 and 192.168.1 are on the same subnet — direct "
                           "connection should work",
                           "",
                           "=== Port Status ===",
                           "  ✅ Port 8000 — server thread is running"};
        // One cross for the peer as a whole, not one for each local address. The peer fails only
        // because its third field is "001", not "1".
        QTest::newRow("no match")
            << two_lan << "192.168.001.50" << true
            << QStringList{LINES_HEAD,
                           "  192.168.1.20  (subnet: 192.168.1.x)",
                           "  192.168.1.21  (subnet: 192.168.1.x)",
                           "",
                           "=== Subnet Compatibility ===",
                           "  ❌ 192.168.001.50 is NOT on the same subnet as any of your IPs",
                           "     Direct connection will FAIL unless you're using a VPN (Tailscale, "
                           "ZeroTier, etc.)",
                           "",
                           "=== Port Status ===",
                           "  ✅ Port 8000 — server thread is running"};
        // An empty peer is not compared at all; a hint takes the place of the result, without a
        // check mark or a cross.
        QTest::newRow("no peer text")
            << QStringList{"127.0.0.1"} << "" << false
            << QStringList{
                   LINES_HEAD,
                   "  127.0.0.1  (subnet: 127.0.0.x)",
                   "",
                   "=== Subnet Compatibility ===",
                   "  (enter a peer IP in the main panel to check)",
                   "",
                   "=== Port Status ===",
                   "  ❌ Port 8000 — server thread is NOT running, click Apply Port to restart"};
    }
    void network_info_lines()
    {
        QFETCH(QStringList, ips);
        QFETCH(QString, peer);
        QFETCH(bool, running);
        QFETCH(QStringList, lines);
        const QString text = network_info_text(ips, peer, 8000, running);
        // Compared as lists, so that a failure points at the first line that differs and not at
        // one long text.
        QCOMPARE(text.split(QLatin1Char('\n')), lines);
        QVERIFY(!text.endsWith(QLatin1Char('\n')));
    }

    void marks_and_dashes_are_plain_code_points()
    {
        // The first text has two check marks (subnet, port) and a dash in each of those lines. The
        // second has two crosses, but only its port line has a dash. Together that makes 2 check
        // marks, 2 crosses and 3 dashes.
        const QString text = network_info_text({"192.168.1.20"}, "192.168.1.5", 8000, true) +
                             network_info_text({"192.168.1.20"}, "10.0.0.1", 8000, false);
        QCOMPARE(text.count(CHECK), 2);
        QCOMPARE(text.count(CROSS), 2);
        QCOMPARE(text.count(EM_DASH), 3);
        QVERIFY(!text.contains(VARIATION_SELECTOR));
        QVERIFY(!common_issues_html().contains(VARIATION_SELECTOR));
        // Goes through the four outcomes, since each has its own text. The arguments "x" and "h"
        // add no special characters themselves.
        for (auto outcome : {diag::TestOutcome::Pass, diag::TestOutcome::Refused,
                             diag::TestOutcome::Timeout, diag::TestOutcome::Failed}) {
            QVERIFY(!self_test_text({outcome, "x"}, 1).contains(VARIATION_SELECTOR));
            QVERIFY(!reach_test_text({outcome, "x"}, "h", 1).contains(VARIATION_SELECTOR));
        }
    }

    void self_test_texts_data()
    {
        QTest::addColumn<diag::TestOutcome>("outcome");
        QTest::addColumn<QString>("text");
        QTest::newRow("pass") << diag::TestOutcome::Pass
                              << "✅ PASS — Server is listening on port 8123. Your server is "
                                 "working correctly.";
        QTest::newRow("refused") << diag::TestOutcome::Refused
                                 << "❌ FAIL — Connection refused on port 8123. The server is NOT "
                                    "running. Try clicking 'Apply Port' to restart it.";
        QTest::newRow("timeout") << diag::TestOutcome::Timeout << "❌ FAIL — Timeout on port 8123.";
        // The only outcome whose text contains the message of the failure.
        QTest::newRow("other") << diag::TestOutcome::Failed << "❌ FAIL — Permission denied";
    }
    void self_test_texts()
    {
        QFETCH(diag::TestOutcome, outcome);
        QFETCH(QString, text);
        // The same message goes in with every outcome, so the rows for pass, refused and timeout
        // also show that it is left out there.
        QCOMPARE(self_test_text({outcome, "Permission denied"}, 8123), text);
    }

    void reach_test_texts_data()
    {
        QTest::addColumn<diag::TestOutcome>("outcome");
        QTest::addColumn<QString>("text");
        QTest::newRow("pass") << diag::TestOutcome::Pass
                              << "✅ PASS — Port 8123 is open on peer.lan. The peer's server is "
                                 "reachable. If the app still won't connect, check both are on "
                                 "same version.";
        QTest::newRow("refused")
            << diag::TestOutcome::Refused
            << "❌ FAIL — Connection refused. peer.lan:8123 is reachable but the port is closed. "
               "Is the app running on the peer? Is the port correct?";
        QTest::newRow("timeout")
            << diag::TestOutcome::Timeout
            << "❌ FAIL — Timeout reaching peer.lan:8123. Most likely causes: (1) different "
               "networks/NAT blocking you, (2) Windows Firewall on peer, (3) wrong IP address.";
        // The message comes first, then a hint that names the host. Unlike the other three texts,
        // this one does not mention the port.
        QTest::newRow("other") << diag::TestOutcome::Failed
                               << "❌ FAIL — Network is unreachable. The IP peer.lan may not be "
                                  "routable from this machine.";
    }
    void reach_test_texts()
    {
        QFETCH(diag::TestOutcome, outcome);
        QFETCH(QString, text);
        // The host is a name here, not an address: it is put into the text as given.
        QCOMPARE(reach_test_text({outcome, "Network is unreachable"}, "peer.lan", 8123), text);
    }

    void help_text_renders_four_items()
    {
        QTextDocument document;
        document.setHtml(common_issues_html());
        // One entry per rendered line; an empty entry is the blank line between two items. Only a
        // comma ends an entry, so a comma lost between two literals would silently join two lines.
        const QStringList expected{
            "❌ Different WiFi networks (most common!)",
            "Two PCs on different routers CANNOT connect directly — each is behind NAT. Fix: use "
            "a VPN (Tailscale/ZeroTier is free and easy), or both connect to the same network.",
            "",
            "❌ Windows Firewall blocking inbound",
            "Even on the same network, Windows blocks inbound connections by default.",
            "Fix: Windows Defender Firewall → Allow an app → add Quillmoor (quillmoor.exe) for "
            "Private networks. Or run in PowerShell as admin:",
            "netsh advfirewall firewall add rule name=\"Quillmoor\" dir=in action=allow "
            "protocol=TCP localport=47000",
            "The installer's rule covers Private networks only, and Windows treats a new "
            "network as Public until you change it. To see or change the network's profile: "
            "Settings → Network & internet → Properties → Private network.",
            "Without the installer (the portable zip), Windows asks at the first start whether "
            "Quillmoor may accept connections: tick Private networks and click Allow access.",
            "",
            "❌ Wrong IP address",
            "Check \"Your IPs\" in the main panel — there may be multiple. Give your peer the one "
            "on the same network as them (e.g. 192.168.x.x for LAN, 100.x.x.x for Tailscale VPN).",
            "",
            "❌ Port already in use",
            "Another app or a crashed previous instance may be holding the port. Try changing the "
            "Listen Port to something else and clicking Apply Port."};
        QString plain = document.toPlainText();
        // Gives breaks within a paragraph and breaks between paragraphs the same form before the
        // split.
        plain.replace(QChar::LineSeparator, QLatin1Char('\n'));
        QCOMPARE(plain.split(QLatin1Char('\n')), expected);

        // The plain text has lost its tags, so bold headings, the code element and the breaks are
        // checked on the HTML itself.
        const QString html = common_issues_html();
        QVERIFY(html.startsWith("<b>❌ Different WiFi networks (most common!)</b><br>"));
        // The double break before a heading is what renders as the blank line above it.
        QVERIFY(html.contains("<br><br><b>❌ Port already in use</b><br>"));
        // [^<]* cannot cross a tag, so the whole command, from netsh to the port, has to sit in
        // one code element.
        QVERIFY(html.contains(QRegularExpression("<code>netsh [^<]*localport=47000</code>")));
        QVERIFY(!html.endsWith("<br>"));
    }
};

QUILLMOOR_TEST_MAIN(TestDiagTexts)
#include "test_diag_texts.moc"
