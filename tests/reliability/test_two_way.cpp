// Two instances in two processes, each streaming a large file to the other while both users
// chat at the same moments. Neither window may ever be held by a send, every message must
// arrive, and both files must arrive whole.

#include <memory>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "peer_process.h"
#include "reliability_util.h"
#include "support/test_env.h"

namespace {

// Large enough that both readers run into their budgets many times over.
constexpr qint64 FILE_BYTES = 384ll << 20;
// Far below the connection's time-outs, far above any honest send.
constexpr int SEND_BOUND_MS = 3000;

// Every eighth message is about as long as a user can type: a line that weighs a whole read
// budget on the receiving side, so that file chunks wait behind it.
QString message(QChar side, int round)
{
    const QString text = side + QString::number(round);
    return round % 8 == 7 ? text + QLatin1Char(' ') + QString(32000, QLatin1Char('x')) : text;
}

int count_lines(const QString &output, const QString &line)
{
    return static_cast<int>(output.count(QLatin1Char('\n') + line + QLatin1Char('\n')));
}

// Ann and Bob, each listening on a free port of its own (given back); Ann connects to Bob.
// `extra`: more options for both.
void start_connected(std::unique_ptr<PeerProcess> &a, std::unique_ptr<PeerProcess> &b, int &port_a,
                     int &port_b, const QStringList &extra = {})
{
    port_a = free_tcp_port();
    port_b = free_tcp_port();
    while (port_b == port_a)
        port_b = free_tcp_port();
    a = std::make_unique<PeerProcess>(PeerProcess::Options{
        QString(), port_a,
        QStringList{QStringLiteral("--nickname"), QStringLiteral("Ann")} + extra});
    b = std::make_unique<PeerProcess>(PeerProcess::Options{
        QString(), port_b,
        QStringList{QStringLiteral("--nickname"), QStringLiteral("Bob")} + extra});
    QVERIFY2(a->started() && b->started(), qPrintable(a->output() + b->output()));
    a->command(QStringLiteral("connect 127.0.0.1 %1").arg(port_b));
    QVERIFY2(!a->wait_event(QStringLiteral("connected"), 20000).isEmpty(), qPrintable(a->output()));
    QVERIFY(!b->wait_event(QStringLiteral("connected"), 20000).isEmpty());
}

} // namespace

class TestTwoWay : public QObject {
    Q_OBJECT
private slots:
    void files_both_ways_while_both_chat_data();
    void files_both_ways_while_both_chat();
    void diagnostics_while_files_stream_both_ways();
};

// The basic protocol, and two Quillmoor peers that encrypt.
void TestTwoWay::files_both_ways_while_both_chat_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::newRow("basic protocol") << QStringList();
    QTest::newRow("encrypted") << QStringList{QStringLiteral("--encryption"), QStringLiteral("on")};
}

void TestTwoWay::files_both_ways_while_both_chat()
{
    QFETCH(QStringList, options);
    QTemporaryDir sources;
    QVERIFY(sources.isValid());
    std::unique_ptr<PeerProcess> ann, bob;
    int port_a = 0;
    int port_b = 0;
    start_connected(ann, bob, port_a, port_b, options);
    if (QTest::currentTestFailed())
        return;
    PeerProcess &a = *ann;
    PeerProcess &b = *bob;

    const QString from_a =
        write_counting_file(sources.path(), QStringLiteral("from_ann.bin"), FILE_BYTES);
    const QString from_b =
        write_counting_file(sources.path(), QStringLiteral("from_bob.bin"), FILE_BYTES);
    QVERIFY(!from_a.isEmpty() && !from_b.isEmpty());
    a.command(QStringLiteral("send ") + from_a);
    b.command(QStringLiteral("send ") + from_b);

    // Rounds of chat from both sides at once until both files are through.
    int rounds = 0;
    const auto both_received = [&] {
        return a.output().contains(QStringLiteral("@ received from_bob.bin")) &&
               b.output().contains(QStringLiteral("@ received from_ann.bin"));
    };
    for (; rounds < 5000 && !both_received(); ++rounds) {
        a.command(QStringLiteral("chat ") + message(QLatin1Char('a'), rounds));
        b.command(QStringLiteral("chat ") + message(QLatin1Char('b'), rounds));
        for (PeerProcess *peer : {&a, &b}) {
            const QString sent = peer->wait_event(QStringLiteral("chat_sent"), 60000);
            QVERIFY2(!sent.isEmpty(), qPrintable(QStringLiteral("round %1: a window stopped "
                                                                "answering")
                                                     .arg(rounds)));
            const int held_ms = sent.section(QLatin1Char(' '), 1, 1).toInt();
            QVERIFY2(held_ms < SEND_BOUND_MS,
                     qPrintable(QStringLiteral("round %1: a send held the window for %2 ms")
                                    .arg(rounds)
                                    .arg(held_ms)));
        }
        QVERIFY2(!a.output().contains(QStringLiteral("@ lost")) &&
                     !b.output().contains(QStringLiteral("@ lost")),
                 "the connection was lost");
    }
    QTRY_VERIFY_WITH_TIMEOUT(both_received(), 300000);
    qInfo("%d rounds of chat", rounds);
    QVERIFY2(rounds > 3, "the files went through before the chat began");

    // Every message of both users arrived, once.
    for (int i = 0; i < rounds; ++i) {
        QTRY_COMPARE_WITH_TIMEOUT(count_lines(b.output(), QStringLiteral("@ chat_line Ann: ") +
                                                              message(QLatin1Char('a'), i)),
                                  1, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(count_lines(a.output(), QStringLiteral("@ chat_line Bob: ") +
                                                              message(QLatin1Char('b'), i)),
                                  1, 30000);
    }
    // A sender reports its end once its window has handled the worker's last signal, which
    // can come after the peer has already shown the file as received.
    QTRY_VERIFY_WITH_TIMEOUT(a.output().contains(QStringLiteral("@ send_complete")), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(b.output().contains(QStringLiteral("@ send_complete")), 30000);
    QVERIFY(is_counting_file(b.downloads() + QStringLiteral("/from_ann.bin"), FILE_BYTES));
    QVERIFY(is_counting_file(a.downloads() + QStringLiteral("/from_bob.bin"), FILE_BYTES));
    QVERIFY(a.quit(30000));
    QVERIFY(b.quit(30000));
}

// Both users run their self-tests, and one the peer port test, while a file streams each way:
// the tests pass and leave the connection, both transfers and the status lines alone.
void TestTwoWay::diagnostics_while_files_stream_both_ways()
{
    QTemporaryDir sources;
    QVERIFY(sources.isValid());
    std::unique_ptr<PeerProcess> ann, bob;
    int port_a = 0;
    int port_b = 0;
    start_connected(ann, bob, port_a, port_b);
    if (QTest::currentTestFailed())
        return;
    PeerProcess &a = *ann;
    PeerProcess &b = *bob;
    a.command(QStringLiteral("status"));
    b.command(QStringLiteral("status"));
    const QString status_a = a.wait_event(QStringLiteral("status"), 20000);
    const QString status_b = b.wait_event(QStringLiteral("status"), 20000);
    QVERIFY(status_a.startsWith(QStringLiteral("status Status: Connected to 127.0.0.1:")));
    QVERIFY(status_b.startsWith(QStringLiteral("status Status: Connected - peer 127.0.0.1:")));

    const QString from_a =
        write_counting_file(sources.path(), QStringLiteral("from_ann.bin"), FILE_BYTES);
    const QString from_b =
        write_counting_file(sources.path(), QStringLiteral("from_bob.bin"), FILE_BYTES);
    QVERIFY(!from_a.isEmpty() && !from_b.isEmpty());
    a.command(QStringLiteral("send ") + from_a);
    b.command(QStringLiteral("send ") + from_b);
    a.command(QStringLiteral("selftest"));
    b.command(QStringLiteral("selftest"));
    a.command(QStringLiteral("reachtest 127.0.0.1 %1").arg(port_b));

    QCOMPARE(a.wait_event(QStringLiteral("selftest"), 60000),
             QStringLiteral("selftest ✅ PASS — Server is listening on port %1. Your server is "
                            "working correctly.")
                 .arg(port_a));
    QCOMPARE(b.wait_event(QStringLiteral("selftest"), 60000),
             QStringLiteral("selftest ✅ PASS — Server is listening on port %1. Your server is "
                            "working correctly.")
                 .arg(port_b));
    QCOMPARE(a.wait_event(QStringLiteral("reachtest"), 60000),
             QStringLiteral("reachtest ✅ PASS — Port %1 is open on 127.0.0.1. The peer's server "
                            "is reachable. If the app still won't connect, check both are on "
                            "same version.")
                 .arg(port_b));
    if (a.output().contains(QStringLiteral("@ received")) ||
        b.output().contains(QStringLiteral("@ received")))
        qWarning("a file arrived before the tests had ended");

    // Both probe filters dropped the tests' connections as empty probes.
    QTRY_COMPARE_WITH_TIMEOUT(
        static_cast<int>(a.output().count(QStringLiteral("\nProbe/empty connection from"))), 1,
        30000);
    QTRY_COMPARE_WITH_TIMEOUT(
        static_cast<int>(b.output().count(QStringLiteral("\nProbe/empty connection from"))), 2,
        30000);

    QTRY_VERIFY_WITH_TIMEOUT(a.output().contains(QStringLiteral("@ received from_bob.bin")) &&
                                 b.output().contains(QStringLiteral("@ received from_ann.bin")),
                             300000);
    QTRY_VERIFY_WITH_TIMEOUT(a.output().contains(QStringLiteral("@ send_complete")), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(b.output().contains(QStringLiteral("@ send_complete")), 30000);
    QVERIFY(is_counting_file(b.downloads() + QStringLiteral("/from_ann.bin"), FILE_BYTES));
    QVERIFY(is_counting_file(a.downloads() + QStringLiteral("/from_bob.bin"), FILE_BYTES));

    a.command(QStringLiteral("status"));
    b.command(QStringLiteral("status"));
    QCOMPARE(a.wait_event(QStringLiteral("status"), 20000), status_a);
    QCOMPARE(b.wait_event(QStringLiteral("status"), 20000), status_b);
    for (const PeerProcess *peer : {&a, &b}) {
        QVERIFY2(!peer->output().contains(QStringLiteral("@ lost")), qPrintable(peer->output()));
        QVERIFY2(!peer->output().contains(QStringLiteral("Real connection from")) ||
                     peer == &b, // Bob accepted Ann's connection once
                 qPrintable(peer->output()));
        QVERIFY2(!peer->output().contains(QStringLiteral("Connection lost")),
                 qPrintable(peer->output()));
        QVERIFY2(!peer->output().contains(QStringLiteral("Failed")), qPrintable(peer->output()));
    }
    QCOMPARE(static_cast<int>(b.output().count(QStringLiteral("Real connection from"))), 1);
    QVERIFY(a.quit(30000));
    QVERIFY(b.quit(30000));
}

QTEST_MAIN(TestTwoWay)
#include "test_two_way.moc"
