#include <memory>
#include <vector>

#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

#include "connection/hello.h"
#include "connection/probe_filter.h"
#include "net/socket_layer.h"
#include "support/test_env.h"

namespace {

// Holds back every socket notification while it lives: the timer is then served first, as a
// busy event loop may serve it.
class NotificationsHeldBack : public QObject {
public:
    NotificationsHeldBack() { QCoreApplication::instance()->installEventFilter(this); }
    ~NotificationsHeldBack() override { QCoreApplication::instance()->removeEventFilter(this); }

protected:
    bool eventFilter(QObject *, QEvent *event) override { return event->type() == QEvent::SockAct; }
};

} // namespace

// The probe filter decides by what the socket holds, not by when the window gets round to it.
class TestProbeFilter : public QObject {
    Q_OBJECT
private slots:
    // The bytes are waiting when the filter's time is up, but the window serves the timer
    // before the socket's notification.
    void decides_by_the_socket_data()
    {
        QTest::addColumn<bool>("speaks");
        QTest::newRow("spoke in time") << true;
        QTest::newRow("silent") << false;
    }
    void decides_by_the_socket()
    {
#ifdef Q_OS_WIN
        // Under Wine this test does not end (the held-back notifications); the filter itself
        // runs on Windows in the exchange with the Linux build.
        QSKIP("holding back socket notifications does not end under Wine");
#endif
        QFETCH(bool, speaks);
        constexpr int TIMEOUT_MS = 300;
        ConsoleCapture console;
        net::Socket server = net::Socket::tcp();
        server.bind(0, true);
        server.listen(1);
        net::Socket client = net::tcp_connect("127.0.0.1", server.local_port(), 10000);
        auto sock = std::make_shared<DirectSocket>(server.accept());
        QVERIFY(sock->raw_socket.valid());

        QObject owner;
        QPointer<ProbeFilter> filter =
            new ProbeFilter(sock, QStringLiteral("peer"), TIMEOUT_MS,
                            hello::own_capabilities(std::string(16, 'i')), &owner);
        QSignalSpy passed(filter.data(), &ProbeFilter::passed);
        // Its first look finds nothing yet.
        QCoreApplication::sendPostedEvents();
        QCOMPARE(passed.count(), 0);

        if (speaks) {
            client.send_all("\x03", 1);
            QVERIFY(net::wait_readable(sock->raw_socket.handle(), 10000));
        }
        const QString silent_line =
            QStringLiteral("No handshake from peer within 2s — ignoring probe");
        {
            const NotificationsHeldBack held_back;
            QTRY_VERIFY_WITH_TIMEOUT(!passed.isEmpty() || console.contains(silent_line), 30000);
        }

        QCOMPARE(passed.count(), speaks ? 1 : 0);
        QCOMPARE(console.contains(silent_line), !speaks);
        if (!speaks) {
            // The dropped connection is closed.
            char byte;
            client.set_timeout_ms(10000);
            QCOMPARE(client.recv_some(&byte, 1), std::size_t(0));
        }
    }

    // A flood of silent connections holds at most MAX_WAITING descriptors: each one beyond
    // drops the connection that has waited longest, and the others keep waiting.
    void waits_for_a_bounded_number_of_connections()
    {
        ConsoleCapture console;
        net::Socket server = net::Socket::tcp();
        server.bind(0, true);
        server.listen(128);
        constexpr int EXTRA = 2;
        const int total = static_cast<int>(ProbeFilter::MAX_WAITING) + EXTRA;
        QObject owner;
        std::vector<net::Socket> clients;
        for (int i = 0; i < total; ++i) {
            clients.push_back(net::tcp_connect("127.0.0.1", server.local_port(), 10000));
            auto sock = std::make_shared<DirectSocket>(server.accept());
            QVERIFY(sock->raw_socket.valid());
            new ProbeFilter(sock, QStringLiteral("peer %1").arg(i), 600000,
                            hello::own_capabilities(std::string(16, 'i')), &owner);
        }
        for (int i = 0; i < EXTRA; ++i)
            QVERIFY(console.contains(QStringLiteral("Too many connections waiting for a "
                                                    "handshake — dropping the one from peer %1")
                                         .arg(i)));
        QCOMPARE(console.lines().filter(QStringLiteral("Too many connections")).size(), EXTRA);
        char byte;
        for (int i = 0; i < EXTRA; ++i) {
            clients[static_cast<std::size_t>(i)].set_timeout_ms(10000);
            QCOMPARE(clients[static_cast<std::size_t>(i)].recv_some(&byte, 1), std::size_t(0));
        }
        // The next one still waits, and still passes when it speaks.
        clients[EXTRA].send_all("\x03", 1);
        QTRY_VERIFY_WITH_TIMEOUT(owner.findChildren<ProbeFilter *>().size() <
                                     static_cast<qsizetype>(ProbeFilter::MAX_WAITING),
                                 10000);
        QCOMPARE(console.lines().filter(QStringLiteral("peer %1 ").arg(EXTRA)).size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestProbeFilter)
#include "test_probe_filter.moc"
