/*
 * Runs the two connection checks of the diagnostics against loopback sockets that accept, refuse
 * or ignore a connection, and compares the outcome each check reports. Where a connection is
 * accepted, the listening side reads it to its end, to show that a check sends nothing. Time-outs
 * are provoked by filling an accept queue first; a system where that does not work skips those
 * tests.
 */
#include <atomic>
#include <thread>
#include <memory>
#include <vector>

#include <QtTest>

#include "diag/check_connections.h"
#include "net/socket_layer.h"
#include "raw_listener.h"
#include "support/test_env.h"

namespace {

constexpr int WAIT_MS = 10000;

// Everything the accepted side received until the test side closed.
std::string drain(net::Socket &accepted)
{
    // A count of 0 ends the loop, which on TCP means the other side has closed. An empty result
    // therefore says "closed without sending", not "nothing so far".
    accepted.set_timeout_ms(WAIT_MS);
    std::string received;
    char buffer[64];
    while (std::size_t got = accepted.recv_some(buffer, sizeof buffer))
        received.append(buffer, got);
    return received;
}

} // namespace

class TestCheckConnections : public QObject {
    Q_OBJECT
private slots:
    // Comes before any test, as each of them uses sockets.
    void initTestCase() { net::ensure_started(); }

    // Not a byte: our own probe filter must drop the test as an empty probe, not take it
    // for a peer that replaces the live connection.
    void self_test_sends_nothing()
    {
        RawSocket server;
        QVERIFY(server.listen());
        // Works in a single thread: the system completes the connection from the listener's
        // backlog, before accept() is called below.
        const diag::TestResult result = diag::self_test_connection(server.port());
        QCOMPARE(result.outcome, diag::TestOutcome::Pass);
        QVERIFY(result.message.empty());
        net::Socket accepted = server.accept(WAIT_MS);
        QVERIFY(accepted.valid());
        QCOMPARE(drain(accepted), std::string());
    }

    void reach_test_sends_nothing()
    {
        RawSocket server;
        QVERIFY(server.listen());
        QCOMPARE(diag::reach_test_connection("127.0.0.1", server.port()).outcome,
                 diag::TestOutcome::Pass);
        net::Socket accepted = server.accept(WAIT_MS);
        QVERIFY(accepted.valid());
        QCOMPARE(drain(accepted), std::string());
    }

    void closed_port_is_refused()
    {
        const int port = free_tcp_port();
        QCOMPARE(diag::self_test_connection(port).outcome, diag::TestOutcome::Refused);
        QCOMPARE(diag::reach_test_connection("127.0.0.1", port).outcome,
                 diag::TestOutcome::Refused);
    }

    // A listener whose accept queue is full drops further connection requests unanswered,
    // which is what a firewall that silently drops looks like to the connecting side.
    void unanswered_connect_times_out()
    {
        RawSocket server;
        QVERIFY(server.listen(0));
        // Keeps the connections open, so that they go on filling the queue while the checks run.
        std::vector<net::Socket> queued;
        bool saturated = false;
        // Stops at the first connection that fails; only that one costs the full 300 ms.
        for (int i = 0; i < 16 && !saturated; ++i) {
            try {
                queued.push_back(net::tcp_connect("127.0.0.1", server.port(), 300));
            } catch (const net::NetError &error) {
                // Only silence counts as a full queue; a refusal here fails the test.
                QCOMPARE(error.kind(), net::ErrorKind::Timeout);
                saturated = true;
            }
        }
        if (!saturated)
            QSKIP("this system answers connections beyond the accept queue");
        QCOMPARE(diag::self_test_connection(server.port(), 300).outcome,
                 diag::TestOutcome::Timeout);
        QCOMPARE(diag::reach_test_connection("127.0.0.1", server.port(), 300).outcome,
                 diag::TestOutcome::Timeout);
    }

    // An abandoned check ends at once, however long its time-out.
    void abandoned_check_ends_at_once()
    {
        RawSocket server;
        QVERIFY(server.listen(0));
        std::vector<net::Socket> queued;
        bool saturated = false;
        for (int i = 0; i < 16 && !saturated; ++i) {
            try {
                queued.push_back(net::tcp_connect("127.0.0.1", server.port(), 300));
            } catch (const net::NetError &) {
                saturated = true;
            }
        }
        if (!saturated)
            QSKIP("this system answers connections beyond the accept queue");
        std::atomic<bool> abandon{false};
        QElapsedTimer clock;
        std::thread check(
            [&] { diag::reach_test_connection("127.0.0.1", server.port(), 60000, &abandon); });
        // Started before the flag is set, so the time covers everything from abandoning to the end
        // of the thread. The flag may be set before or during the connect; both must end well
        // below the 60000 ms time-out.
        clock.start();
        abandon = true;
        check.join();
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    }

    void other_failures_carry_the_message()
    {
        // Above 65535, the highest TCP port, so the check can neither connect, be refused nor time
        // out.
        const diag::TestResult result = diag::reach_test_connection("127.0.0.1", 70000);
        QCOMPARE(result.outcome, diag::TestOutcome::Failed);
        QVERIFY(!result.message.empty());
    }
};

QTEST_GUILESS_MAIN(TestCheckConnections)
#include "test_check_connections.moc"
