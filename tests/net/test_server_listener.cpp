/*
 * Runs a real ServerListener thread on loopback ports and judges it by what comes out: captured
 * console lines, wrapped sockets handed over by a signal, and its report when the port cannot be
 * set up. The bind happens on the server's own thread, so a test waits for the "Server listening"
 * line before it connects. Receiver gets its calls through the test thread's event loop, which
 * turns only while a test waits. The cases cover handing over, running out of descriptors, refused
 * ports, a second bind of a taken port and a prompt stop.
 */
#include <string>
#include <vector>

#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <QDir>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include "common/tunables.h"
#include "net/server_listener.h"
#include "net_test_util.h"
#include "support/system_errors.h"

namespace {

#ifndef _WIN32
// Each entry of /proc/self/fd is a link named after a descriptor number, and for a socket its
// target begins with "socket:". The check covers the whole process, so it sees the listening
// socket, the accepted connections and the test's own clients alike. Where that directory does not
// exist the list is empty and the result is true.
bool every_socket_is_close_on_exec()
{
    const QDir fds(QStringLiteral("/proc/self/fd"));
    // QDir::System brings in sockets, pipes and devices, which QDir::Files alone would leave out.
    for (const QString &entry : fds.entryList(QDir::Files | QDir::System)) {
        char target[64] = {};
        const QByteArray path = fds.filePath(entry).toLocal8Bit();
        // readlink does not terminate its result; the zeroed buffer and the byte held back do. An
        // entry that has closed since the listing, such as the listing's own descriptor, fails
        // here and is skipped.
        if (::readlink(path.constData(), target, sizeof target - 1) <= 0 ||
            std::string(target).rfind("socket:", 0) != 0)
            continue;
        const int flags = ::fcntl(entry.toInt(), F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) {
            qWarning("socket %s is inherited by child processes", qPrintable(entry));
            return false;
        }
    }
    return true;
}
#endif

// Lives on the test's (GUI) thread and records what the queued signal delivers there.
class Receiver : public QObject {
    Q_OBJECT
public:
    // In order of arrival, which lets a test pair sockets[i] with its i-th client. Holding the
    // shared pointers keeps the wrappers alive for later checks.
    QList<DirectSocketPtr> sockets;
    bool delivered_on_own_thread = true;
public slots:
    void take(DirectSocketPtr sock)
    {
        // The result is accumulated with "and", so one delivery on a foreign thread leaves it
        // false for good.
        delivered_on_own_thread = delivered_on_own_thread && QThread::currentThread() == thread();
        sockets << sock;
    }
};

// Starts `server` with `receiver` taking its connections; true once it listens.
bool start_listening(ServerListener &server, Receiver &receiver, const ConsoleCapture &console,
                     int port)
{
    // Connected before the thread starts, so that no connection can be announced without a taker.
    // The signal comes from another thread than the receiver's, so the default connection type
    // queues it.
    QObject::connect(&server, &ServerListener::new_connection, &receiver, &Receiver::take);
    server.start();
    // The console line is the sign of readiness: start() returns before the port is bound, and a
    // client that connected right away could be refused. qWaitFor keeps processing events
    // meanwhile and gives false after 10 s.
    return QTest::qWaitFor(
        [&] { return console.contains(QStringLiteral("Server listening on port %1").arg(port)); },
        10000);
}

bool has_line_starting(const QStringList &lines, const QString &prefix)
{
    for (const QString &line : lines) {
        if (line.startsWith(prefix))
            return true;
    }
    return false;
}

} // namespace

class TestServerListener : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls init and cleanup around each row of a data-driven test, so a changed tunable
    // reaches neither the next row nor the next test.
    void init() { tunables::reset(); }
    void cleanup() { tunables::reset(); }
    void accepts_and_hands_over_wrapped_connections();
    void out_of_descriptors_waits_with_one_line();
    void setup_failures_data();
    void setup_failures();
    void no_second_bind_of_a_listening_port_data();
    void no_second_bind_of_a_listening_port();
    void stop_is_quick_and_silent_data();
    void stop_is_quick_and_silent();
};

// Follows three connections from accept to hand-over, uses them in both directions, then checks
// that stopping closes the port.
void TestServerListener::accepts_and_hands_over_wrapped_connections()
{
    // Declared before the server, so it captures from the thread's first line and is destroyed
    // after the server.
    ConsoleCapture console;
    const int port = free_tcp_port();
    ServerListener server(port);
    Receiver receiver;
    QVERIFY(start_listening(server, receiver, console, port));

    std::vector<net::Socket> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(net::tcp_connect("127.0.0.1", port, 5000));
        // Waiting for each delivery before the next connect fixes the order: sockets[i] is the
        // other end of clients[i], which the data checks below rely on.
        QTRY_COMPARE_WITH_TIMEOUT(receiver.sockets.size(), qsizetype(i + 1), 10000);
        QVERIFY(console.contains(
            QStringLiteral("New connection from 127.0.0.1:%1").arg(local_port(clients.back()))));
    }
    QVERIFY(receiver.delivered_on_own_thread);
#ifndef _WIN32
    // Programs started later (a file manager opening the download folder) must not inherit
    // the peer's connection.
    QVERIFY(every_socket_is_close_on_exec());
#endif
    QCOMPARE(console.lines().count(QStringLiteral("Socket configured (keepalive, 2hr timeout)")),
             3);

    // The wrapper is the accepted end of the client's connection.
    clients[1].send_all("hello", 5);
    QCOMPARE(QString::fromStdString(receiver.sockets[1]->recv_all(5)), QStringLiteral("hello"));
    receiver.sockets[2]->send_data("", 0, DataPacketType::FILE_ACK);
    clients[2].set_timeout_ms(10000);
    // The acknowledgement is a bare header: type byte 09 and a four-byte length of zero.
    QCOMPARE(read_exact(clients[2], 5), from_hex("09 00000000"));

    server.stop();
    QVERIFY(server.wait(5000));
    // After the thread has ended nobody listens on the port any more, so a new connection has to
    // fail.
    QVERIFY_THROWS_EXCEPTION(net::NetError, net::tcp_connect("127.0.0.1", port, 5000));
    QVERIFY(!has_line_starting(console.lines(), QStringLiteral("Accept error")));
}

// With every descriptor of the process in use, connections wait in the backlog: the accept
// loop says so once and rests instead of spinning, and takes them once descriptors are free.
void TestServerListener::out_of_descriptors_waits_with_one_line()
{
#ifdef _WIN32
    QSKIP("the descriptor limit is a POSIX resource limit");
#else
    ConsoleCapture console;
    const int port = free_tcp_port();
    ServerListener server(port);
    Receiver receiver;
    QVERIFY(start_listening(server, receiver, console, port));

    // The clients' descriptors exist before the limit is lowered; connecting needs no more.
    constexpr int CLIENTS = 6; // what the backlog of 5 holds
    // Raw descriptors, because they have to exist now and be connected only after the limit is
    // lowered. No wrapper owns them; the test closes them itself at the end.
    std::vector<int> clients;
    for (int i = 0; i < CLIENTS; ++i)
        clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The highest number in use, the client sockets included. The listing's own descriptor may be
    // counted too; it is free again afterwards, and the loop below then fills its number.
    int highest = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &entry : fds.entryList(QDir::Files | QDir::System))
        highest = std::max(highest, entry.toInt());
    // Free numbers below the highest open descriptor are filled, so that exactly two are left
    // under the lowered limit.
    std::vector<int> fillers;
    // open() returns the lowest free number, so the first result above the highest one proves that
    // there are no gaps left below. That last descriptor is closed again.
    for (;;) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        if (fd > highest) {
            ::close(fd);
            break;
        }
        fillers.push_back(fd);
    }
    rlimit old_limit{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
    rlimit low = old_limit;
    // The limit is one more than the largest permitted number: with a highest descriptor of 20 it
    // becomes 23, which leaves 21 and 22. Only the soft limit changes, so the old value can be
    // restored without privileges.
    low.rlim_cur = static_cast<rlim_t>(highest + 1 + 2);
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &low), 0);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes these connections into the backlog without an accept, so the calls
    // return although the server can take only two of the six.
    for (const int client : clients)
        QCOMPARE(::connect(client, reinterpret_cast<const sockaddr *>(&address), sizeof address),
                 0);
    const QString starved = QStringLiteral("Accept error: Too many open files \u2014 new "
                                           "connections wait until descriptors are free again");
    QTRY_VERIFY_WITH_TIMEOUT(console.contains(starved), 10000);
    // The two free descriptors went to two connections; the other four stay queued.
    QTRY_COMPARE_WITH_TIMEOUT(receiver.sockets.size(), qsizetype(2), 10000);

    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &old_limit), 0);
    // No client connects again: the four still waiting are taken once the old limit is back.
    QTRY_COMPARE_WITH_TIMEOUT(receiver.sockets.size(), qsizetype(CLIENTS), 10000);
    QCOMPARE(console.lines().count(starved), 1);
    QCOMPARE(console.lines().count(QStringLiteral("Accepting connections again")), 1);
    // The first "Accept error" line is the expected one and mid(1) drops it; another one left in
    // the list would be a different or repeated failure.
    QVERIFY(!has_line_starting(console.lines().filter(QStringLiteral("Accept error")).mid(1),
                               QStringLiteral("Accept error")));
    for (const int fd : clients)
        ::close(fd);
    for (const int fd : fillers)
        ::close(fd);
    server.stop();
    QVERIFY(server.wait(5000));
#endif
}

// One row has a valid port that is already taken, and two have numbers outside the range on either
// side, which need no first listener.
void TestServerListener::setup_failures_data()
{
    QTest::addColumn<qlonglong>("port");
    QTest::addColumn<bool>("occupy");
    QTest::addColumn<QString>("error");
    // Windows refuses a second exclusive bind with "address in use"; Wine says "access denied".
    const int in_use =
        running_under_wine() ? system_errors::ACCESS_DENIED : system_errors::ADDRESS_IN_USE;
    QTest::newRow("port in use") << qlonglong(free_tcp_port()) << true
                                 << QString::fromStdString(net::system_error_text(in_use));
    QTest::newRow("port 70000") << qlonglong(70000) << false
                                << QStringLiteral("bind(): port must be 0-65535.");
    QTest::newRow("port -1") << qlonglong(-1) << false
                             << QStringLiteral("bind(): port must be 0-65535.");
}

void TestServerListener::setup_failures()
{
    QFETCH(qlonglong, port);
    QFETCH(bool, occupy);
    QFETCH(QString, error);
    ConsoleCapture console;
    // Built for each row but started only where the port has to be occupied.
    ServerListener first(port);
    if (occupy) {
        first.start();
        QTRY_VERIFY_WITH_TIMEOUT(
            console.contains(QStringLiteral("Server listening on port %1").arg(port)), 10000);
        // Drops the first listener's lines, because the console is compared as a whole below.
        console.clear();
    }
    ServerListener server(port);
    // QSignalSpy connects directly and records on the emitting thread, so the count can be read
    // after wait() without running the event loop.
    QSignalSpy failed(&server, &ServerListener::setup_failed);
    server.start();
    // Nobody calls stop() here: a failed setup has to end the thread by itself.
    QVERIFY(server.wait(10000));
    QVERIFY(!server.isRunning());
    QCOMPARE(failed.count(), 1);
    // The console has the system's text; the report adds the port when it is taken.
    QCOMPARE(console.lines(), QStringList{QStringLiteral("Server error: ") + error});
    const QString report = failed.at(0).at(0).toString();
    QVERIFY(report.startsWith(error));
    if (occupy) {
        QVERIFY2(report.contains(QStringLiteral("port %1 is held by another program").arg(port)),
                 qPrintable(report));
    } else {
        QCOMPARE(report, error);
    }
}

void TestServerListener::no_second_bind_of_a_listening_port_data()
{
    QTest::addColumn<bool>("share");
    QTest::addColumn<bool>("loopback");
    QTest::newRow("all addresses") << false << false;
    QTest::newRow("loopback only") << false << true;
    // On Windows SO_REUSEADDR alone would let this bind succeed and take over the port.
    QTest::newRow("asking to share") << true << false;
}

void TestServerListener::no_second_bind_of_a_listening_port()
{
    QFETCH(bool, share);
    QFETCH(bool, loopback);
    ConsoleCapture console;
    const int port = free_tcp_port();
    ServerListener server(port);
    server.start();
    QTRY_VERIFY_WITH_TIMEOUT(
        console.contains(QStringLiteral("Server listening on port %1").arg(port)), 10000);
    net::Socket other = net::Socket::tcp();
    if (share)
        other.share_port();
    try {
        // A bind that succeeds goes on to QFAIL; a refusal jumps to the handler, where either code
        // is accepted because systems differ in which one they report.
        other.bind(port, loopback);
        QFAIL("a second socket bound the listening port");
    } catch (const net::NetError &e) {
        QVERIFY(e.code() == system_errors::ADDRESS_IN_USE ||
                e.code() == system_errors::ACCESS_DENIED);
    }
    // The listener still has its connections.
    net::Socket client = net::tcp_connect("127.0.0.1", port, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(console.lines().filter(QStringLiteral("New connection")).size() == 1,
                             10000);
}

void TestServerListener::stop_is_quick_and_silent_data()
{
    QTest::addColumn<bool>("after_a_connection");
    QTest::newRow("idle") << false;
    QTest::newRow("after a connection") << true;
}

void TestServerListener::stop_is_quick_and_silent()
{
    QFETCH(bool, after_a_connection);
    ConsoleCapture console;
    const int port = free_tcp_port();
    ServerListener server(port);
    Receiver receiver;
    QVERIFY(start_listening(server, receiver, console, port));
    // Declared outside the branch so that the connection is still open while the server stops.
    net::Socket client;
    if (after_a_connection) {
        client = net::tcp_connect("127.0.0.1", port, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(receiver.sockets.size(), qsizetype(1), 10000);
    }
    // Removes the lines about starting and connecting; the final comparison then shows that
    // stopping prints nothing.
    console.clear();
    QElapsedTimer timer;
    timer.start();
    server.stop(); // with the shipped 1 s accept wait
    QVERIFY(server.wait(5000));
    // A stop may come just after a wait of 1000 ms has begun, so that much is allowed, plus 500 ms
    // for a busy machine.
    QVERIFY2(timer.elapsed() < 1500, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(console.lines(), QStringList());
}

QUILLMOOR_CORE_TEST_MAIN(TestServerListener)
#include "test_server_listener.moc"
