// Two hosts in network namespaces joined by a veth pair, one Quillmoor process on each: real
// addresses on both sides, and the link made to refuse, drop, lose and crawl.

#include <cstdio>
#include <memory>

#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "diag/local_ips.h"
#include "diag/netinfo.h"
#include "peer_process.h"
#include "reliability_util.h"
#include "support/test_env.h"
#include "two_hosts.h"

namespace {

constexpr int CONNECT_TIMEOUT_MS = 3000;
// Keep-alive after 1 s of silence, every 1 s, 3 probes: a dead link shows within ~5 s.
const QStringList SHORT_WAITS = {"--connect-timeout-ms", QString::number(CONNECT_TIMEOUT_MS),
                                 "--keepalive", "1,1,3"};
constexpr int PORT = 8000; // each namespace has its own ports

// A link that stops answering is told from a close: the system reports it as timed out.
QString stopped_responding_status(int port)
{
    return QStringLiteral("lost Status: Peer stopped responding - server still listening on "
                          "port %1")
        .arg(port);
}

} // namespace

class TestTwoHosts : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void transfers_whole_files_data();
    void transfers_whole_files();
    void reports_refused_connection();
    void times_out_on_blackhole_route();
    void finds_address_of_network_without_default_route();
    void detects_cut_link_mid_transfer();

private:
    bool connect_a_to_b();

    TwoHosts hosts;
    std::unique_ptr<PeerProcess> a, b;
    QTemporaryDir sources;
};

void TestTwoHosts::init()
{
    QString why;
    QVERIFY2(hosts.create(&why), qPrintable(why));
    a = std::make_unique<PeerProcess>(PeerProcess::Options{hosts.ns_a, PORT, SHORT_WAITS});
    b = std::make_unique<PeerProcess>(PeerProcess::Options{hosts.ns_b, PORT, SHORT_WAITS});
    QVERIFY2(a->started(), qPrintable(a->output()));
    QVERIFY2(b->started(), qPrintable(b->output()));
}

void TestTwoHosts::cleanup()
{
    a.reset();
    b.reset();
    hosts.destroy();
}

bool TestTwoHosts::connect_a_to_b()
{
    a->command(QStringLiteral("connect %1 %2").arg(TwoHosts::ADDRESS_B).arg(PORT));
    return a->wait_event(QStringLiteral("connected"), 10000) == QLatin1String("connected") &&
           b->wait_event(QStringLiteral("connected"), 10000) == QLatin1String("connected");
}

void TestTwoHosts::transfers_whole_files_data()
{
    QTest::addColumn<QString>("nft_rules"); // inside B, empty for none
    QTest::addColumn<QStringList>("tc_a");  // qdisc on A's link, empty for none
    QTest::addColumn<int>("size");
    QTest::addColumn<double>("least_seconds");

    QTest::newRow("clean link") << QString() << QStringList() << (16 << 20) << 0.0;
    QTest::newRow("1% random loss both ways")
        << QStringLiteral("table inet loss {\n"
                          "  chain in { type filter hook input priority 0; policy accept;\n"
                          "    numgen random mod 100 < 1 counter drop; }\n"
                          "  chain out { type filter hook output priority 0; policy accept;\n"
                          "    numgen random mod 100 < 1 counter drop; }\n"
                          "}\n")
        << QStringList() << (8 << 20) << 0.0;
    // 8 MiB at 20 Mbit/s takes about 3.4 s.
    QTest::newRow("slow link (tbf 20 Mbit/s)")
        << QString()
        << QStringList{"qdisc", "add",    "dev",   TwoHosts::DEVICE_A, "root",    "tbf",
                       "rate",  "20mbit", "burst", "32kbit",           "latency", "400ms"}
        << (8 << 20) << 2.5;
}

void TestTwoHosts::transfers_whole_files()
{
    QFETCH(QString, nft_rules);
    QFETCH(QStringList, tc_a);
    QFETCH(int, size);
    QFETCH(double, least_seconds);

    QString out;
    if (!nft_rules.isEmpty()) {
        if (!TwoHosts::nft_available())
            QSKIP("nft (Debian package nftables) is not installed");
        if (!TwoHosts::nft(hosts.ns_b, nft_rules, &out))
            QSKIP(qPrintable(QStringLiteral("the kernel refused the nftables rules: ") + out));
    }
    if (!tc_a.isEmpty() && !TwoHosts::run_in(hosts.ns_a, QStringList{"tc"} + tc_a, &out))
        QSKIP(qPrintable(QStringLiteral("the kernel refused the qdisc: ") + out));

    QVERIFY(connect_a_to_b());
    const QString source = write_random_file(sources.path(), QStringLiteral("across.bin"), size);
    const QByteArray content = read_file(source);
    a->command(QStringLiteral("send ") + source);

    const QString received = b->wait_event(QStringLiteral("received "), 120000);
    QVERIFY2(!received.isEmpty(), qPrintable(b->output().right(2000)));
    const QStringList parts = received.split(QLatin1Char(' '));
    QCOMPARE(parts.value(1), QStringLiteral("across.bin"));
    QCOMPARE(parts.value(2), QString::number(size));
    QVERIFY2(parts.value(3).toDouble() >= least_seconds, qPrintable(received));
    QVERIFY(a->wait_event(QStringLiteral("send_complete"), 30000).startsWith("send_complete"));
    QVERIFY(read_file(b->downloads() + QStringLiteral("/across.bin")) == content);
    if (!nft_rules.isEmpty()) {
        // The rules did drop packets on the way.
        QVERIFY(TwoHosts::run_in(hosts.ns_b, {"nft", "list", "ruleset"}, &out));
        qint64 dropped = 0;
        const QRegularExpression counter(QStringLiteral("packets (\\d+)"));
        for (auto match = counter.globalMatch(out); match.hasNext();)
            dropped += match.next().captured(1).toLongLong();
        QVERIFY2(dropped > 0, qPrintable(out));
        qInfo("%lld packets dropped", dropped);
    }
}

void TestTwoHosts::reports_refused_connection()
{
    const int closed_port = PORT + 1; // nothing listens there on B
    a->command(QStringLiteral("connect %1 %2").arg(TwoHosts::ADDRESS_B).arg(closed_port));
    QCOMPARE(a->wait_event(QStringLiteral("status"), 10000),
             QStringLiteral("status Status: Connection refused - is the app running on %1:%2?")
                 .arg(TwoHosts::ADDRESS_B)
                 .arg(closed_port));
}

void TestTwoHosts::times_out_on_blackhole_route()
{
    // B's answers to A vanish: A's connection attempt hears nothing back.
    QString out;
    QVERIFY2(TwoHosts::run_in(hosts.ns_b,
                              {"ip", "route", "add", "blackhole", TwoHosts::ADDRESS_A + "/32"},
                              &out),
             qPrintable(out));
    a->command(QStringLiteral("stall_reset"));
    QCOMPARE(a->wait_event(QStringLiteral("ok"), 20000), QStringLiteral("ok"));
    QElapsedTimer clock;
    clock.start();
    a->command(QStringLiteral("connect %1 %2").arg(TwoHosts::ADDRESS_B).arg(PORT));
    // The window answers while the attempt waits.
    a->command(QStringLiteral("stats"));
    QCOMPARE(a->wait_event(QStringLiteral("status"), 20000),
             QStringLiteral("status Status: Timed out connecting to %1:%2")
                 .arg(TwoHosts::ADDRESS_B)
                 .arg(PORT));
    QVERIFY2(clock.elapsed() >= CONNECT_TIMEOUT_MS - 200 &&
                 clock.elapsed() < CONNECT_TIMEOUT_MS + 5000,
             qPrintable(QString::number(clock.elapsed())));
    QVERIFY(b->wait_event(QStringLiteral("connected"), 500).isEmpty());
    // The 10 ms timer on A's GUI thread kept firing throughout the attempt.
    const QString stats = a->wait_event(QStringLiteral("stats"), 20000);
    const QRegularExpressionMatch stall =
        QRegularExpression(QStringLiteral("stall_max_ms=(\\d+)")).match(stats);
    QVERIFY2(stall.hasMatch(), qPrintable(stats));
    qInfo("longest stall of the window during the attempt: %s ms", qPrintable(stall.captured(1)));
    QVERIFY2(stall.captured(1).toInt() < 1500, qPrintable(stats));
}

// A namespace whose only interface has no default route (a direct cable, a lab switch): its
// address is listed, and a peer on that network is on the same subnet.
void TestTwoHosts::finds_address_of_network_without_default_route()
{
    QStringList ips;
    QString why;
    // A thread of its own enters the namespace; the rest of the process stays where it is.
    std::thread inside([&] {
        const QByteArray path = QStringLiteral("/var/run/netns/%1").arg(hosts.ns_a).toLocal8Bit();
        const int ns = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
            why = QStringLiteral("cannot enter %1").arg(hosts.ns_a);
            if (ns >= 0)
                ::close(ns);
            return;
        }
        ::close(ns);
        ips = get_all_local_ips();
    });
    inside.join();
    QVERIFY2(why.isEmpty(), qPrintable(why));
    qInfo("addresses: %s", qPrintable(ips.join(QStringLiteral(", "))));
    QVERIFY2(ips.contains(TwoHosts::ADDRESS_A), qPrintable(ips.join(QLatin1Char(' '))));
    QVERIFY(!ips.contains(QStringLiteral("127.0.0.1")));
    const QString info = network_info_text(ips, TwoHosts::ADDRESS_B, PORT, true);
    QVERIFY2(info.contains(QStringLiteral("  ✅ %1 and %2 are on the same subnet — direct "
                                          "connection should work")
                               .arg(TwoHosts::ADDRESS_A, TwoHosts::ADDRESS_B)),
             qPrintable(info));
    QVERIFY2(!info.contains(QStringLiteral("NOT on the same subnet")), qPrintable(info));
}

void TestTwoHosts::detects_cut_link_mid_transfer()
{
    if (!TwoHosts::nft_available())
        QSKIP("nft (Debian package nftables) is not installed");
    // A slow link keeps the transfer going long enough to cut it in the middle.
    QString out;
    if (!TwoHosts::run_in(hosts.ns_a,
                          {"tc", "qdisc", "add", "dev", TwoHosts::DEVICE_A, "root", "tbf", "rate",
                           "8mbit", "burst", "32kbit", "latency", "400ms"},
                          &out))
        QSKIP(qPrintable(QStringLiteral("the kernel refused the qdisc: ") + out));
    QVERIFY(connect_a_to_b());
    const int size = 16 << 20;
    const QString source = write_random_file(sources.path(), QStringLiteral("cut.bin"), size);
    const QByteArray content = read_file(source);
    a->command(QStringLiteral("send ") + source);
    const QString partial = b->downloads() + QStringLiteral("/cut.bin");
    QTRY_VERIFY_WITH_TIMEOUT(file_size(partial) >= 512 * 1024, 30000);

    const QString drop_all =
        QStringLiteral("table inet cut {\n"
                       "  chain in { type filter hook input priority -10; policy drop; }\n"
                       "  chain out { type filter hook output priority -10; policy drop; }\n"
                       "}\n");
    if (!TwoHosts::nft(hosts.ns_b, drop_all, &out))
        QSKIP(qPrintable(QStringLiteral("the kernel refused the nftables rules: ") + out));

    // The receiver hears nothing more; keep-alive declares the connection dead.
    QCOMPARE(b->wait_event(QStringLiteral("lost"), 30000), stopped_responding_status(PORT));
    const qint64 kept = file_size(partial);
    QVERIFY2(kept > 0 && kept < size, qPrintable(QString::number(kept)));
    QVERIFY(is_prefix_of(partial, content));

    // The sender, whose data goes unacknowledged, gives up as soon as keep-alive would.
    const QString failed = a->wait_event(QStringLiteral("send_failed"), 30000);
    QVERIFY2(failed.startsWith(QStringLiteral("send_failed Failed: Connection lost at ")),
             qPrintable(a->output().right(2000)));

    // Neither side crashed: both still answer and end cleanly.
    b->command(QStringLiteral("status"));
    QVERIFY(b->wait_event(QStringLiteral("status"), 5000).startsWith("status Status: "));
    QVERIFY2(b->quit(15000), qPrintable(b->output().right(2000)));
    QVERIFY2(a->quit(15000), qPrintable(a->output().right(2000)));
}

// Runs only where network namespaces can be made (root, a kernel that allows them); exits
// with 77, CTest's "skipped", elsewhere.
int main(int argc, char **argv)
{
    isolate_test_environment();
    QCoreApplication app(argc, argv);
    if (::geteuid() != 0) {
        std::printf("SKIP: network namespaces need root\n");
        return 77;
    }
    {
        TwoHosts probe;
        QString why;
        if (!probe.create(&why)) {
            std::printf("SKIP: cannot create network namespaces here: %s\n", qPrintable(why));
            return 77;
        }
    }
    TestTwoHosts tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "test_two_hosts.moc"
