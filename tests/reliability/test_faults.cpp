// Faults in end-to-end use: a peer process killed mid-transfer, a download folder that fills
// up, a source file that shrinks while it is sent, a peer that never reads, and a burst of
// connections against the listen port.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <sched.h>
#include <sys/mount.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include "common/format_file_size.h"
#include "common/tunables.h"
#include "net/socket_listener.h"
#include "peer_process.h"
#include "reliability_util.h"
#include "support/test_env.h"
#include "support/test_windows.h"
#include "transfer/file_transfer_manager.h"
#include "transfer/file_writer.h"
#include "transfer_fixture.h"

namespace {

QString sparse_file(const QString &folder, const QString &name, qint64 size)
{
    return make_file(folder, name, size, false);
}

int open_descriptors()
{
    return static_cast<int>(QDir(QStringLiteral("/proc/self/fd")).count()) - 2;
}

bool is_connected(const Quillmoor &window)
{
    return window.peer_connection;
}

// The window takes a connection and a file again after a fault.
void check_still_works(Quillmoor &window, const QString &sources)
{
    QTemporaryDir other_downloads;
    auto other = open_test_window(QStringLiteral("fresh"), other_downloads.path());
    QVERIFY(connect_windows(*other, window));
    const QString path = write_random_file(sources, QStringLiteral("after.bin"), 300000);
    const int id = send_path(*other, path);
    QTRY_COMPARE_WITH_TIMEOUT(row_status(*other, id), QStringLiteral("Complete"), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(
        read_file(window.file_exchange.download_folder() + QStringLiteral("/after.bin")),
        read_file(path), 30000);
}

} // namespace

class TestFaults : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void survives_peer_killed_mid_transfer_data();
    void survives_peer_killed_mid_transfer();
    void full_download_folder_fails_and_tells_sender();
    void full_download_folder_while_sending_spares_the_other_direction_data();
    void full_download_folder_while_sending_spares_the_other_direction();
    void source_shrinking_while_sent_fails_on_both_sides();
    void peer_that_never_reads_is_dropped_data();
    void peer_that_never_reads_is_dropped();
    void connection_burst_leaves_listen_port_usable_data();
    void connection_burst_leaves_listen_port_usable();

private:
    std::unique_ptr<QTemporaryDir> downloads, sources;
};

void TestFaults::init()
{
    tunables::reset();
    // Faults under the basic protocol, also between two instances of this program.
    tunables::offer_extension = false;
    tunables::ack_timeout_ms = 10000;
    downloads = std::make_unique<QTemporaryDir>();
    sources = std::make_unique<QTemporaryDir>();
}

void TestFaults::cleanup()
{
    tunables::reset();
}

void TestFaults::survives_peer_killed_mid_transfer_data()
{
    QTest::addColumn<bool>("window_sends");
    QTest::newRow("window sends, receiver killed") << true;
    QTest::newRow("peer sends, sender killed") << false;
}

void TestFaults::survives_peer_killed_mid_transfer()
{
    QFETCH(bool, window_sends);
    auto window = open_test_window(QStringLiteral("win"), downloads->path());
    // The file below is announced far larger than a test machine's disk: both receivers take
    // their disks for large enough.
    tunables::assumed_free_bytes = 1ll << 40;
    auto peer = std::make_unique<PeerProcess>(PeerProcess::Options{
        {}, free_tcp_port(), {QStringLiteral("--assume-free-bytes"), QString::number(1ll << 40)}});
    QVERIFY2(peer->started(), qPrintable(peer->output()));
    peer->command(QStringLiteral("connect 127.0.0.1 %1").arg(window->server_port));
    QCOMPARE(peer->wait_event(QStringLiteral("connected"), 10000), QStringLiteral("connected"));
    QTRY_VERIFY_WITH_TIMEOUT(is_connected(*window), 10000);

    // Far larger than what can travel before the kill; sparse, so it costs no disk to read.
    const qint64 size = 16ll << 30;
    const QString big = sparse_file(sources->path(), QStringLiteral("big.bin"), size);
    const qint64 enough = 4 << 20;
    int id = -1;
    if (window_sends) {
        id = send_path(*window, big);
        QTRY_VERIFY_WITH_TIMEOUT(file_size(peer->downloads() + "/big.bin") >= enough, 30000);
    } else {
        peer->command(QStringLiteral("send ") + big);
        QTRY_VERIFY_WITH_TIMEOUT(window->transfer_session.receive_slot().transfer_id() &&
                                     window->transfer_session.receive_slot().bytes_received() >=
                                         enough,
                                 30000);
        id = *window->transfer_session.receive_slot().transfer_id();
    }
    peer->kill();

    QTRY_VERIFY_WITH_TIMEOUT(window->connection_panel->status_label()->text().startsWith(
                                 QStringLiteral("Status: Connection lost: ")),
                             20000);
    QVERIFY(!is_connected(*window) && window->connection_panel->connect_button()->isEnabled());
    if (window_sends) {
        QTRY_VERIFY_WITH_TIMEOUT(row_status(*window, id).startsWith(QStringLiteral("Failed: ")),
                                 20000);
    } else {
        // The part received stays; the row ends, saying so and how much arrived.
        // What the file writer still held when the connection ended is dropped; the row
        // counts what the file keeps once the write under way is done.
        QVERIFY(!window->transfer_session.receive_slot().receiving());
        QTRY_COMPARE_WITH_TIMEOUT(window->transfer_session.receive_slot().write_backlog()->bytes(),
                                  0, 20000);
        const qint64 kept = file_size(downloads->path() + QStringLiteral("/big.bin"));
        QVERIFY(kept <=
                static_cast<qint64>(window->transfer_session.receive_slot().bytes_received()));
        QVERIFY(kept > 0 && kept < size);
        QCOMPARE(row_status(*window, id),
                 QStringLiteral("Failed: Connection lost (%1 of %2 received)")
                     .arg(format_file_size(kept), format_file_size(size)));
        QVERIFY(!row_cancel_enabled(*window, id));
    }
    check_still_works(*window, sources->path());
}

void TestFaults::full_download_folder_fails_and_tells_sender()
{
    QTemporaryDir small;
    // main() gave this process a mount namespace of its own, so the mount goes with it.
    if (::mount("tmpfs", QFile::encodeName(small.path()).constData(), "tmpfs", 0, "size=1m") != 0)
        QSKIP(qPrintable(QStringLiteral("cannot mount a 1 MiB tmpfs here: ") +
                         QString::fromLocal8Bit(std::strerror(errno))));
    const auto unmount =
        qScopeGuard([&] { ::umount2(QFile::encodeName(small.path()).constData(), MNT_DETACH); });

    ConsoleCapture console;
    auto sender = open_test_window(QStringLiteral("sender"), downloads->path());
    auto receiver = open_test_window(QStringLiteral("receiver"), small.path());
    QVERIFY(connect_windows(*sender, *receiver));
    // Larger than the volume: refused before anything is created.
    const QString path = write_random_file(sources->path(), QStringLiteral("big.bin"), 3 << 20);
    const int id = send_path(*sender, path);
    QTRY_COMPARE_WITH_TIMEOUT(row_status(*sender, id),
                              QStringLiteral("Failed: Cancelled by receiver"), 30000);
    const int refused_id = receiver->transfer_session.next_transfer_id() - 1;
    const QString refusal = QStringLiteral("not enough space: needs 3.00 MB, 1.00 MB free");
    QCOMPARE(row_status(*receiver, refused_id), QStringLiteral("Failed: ") + refusal);
    QVERIFY(console.contains(QStringLiteral("FILE RECEIVE: Error: ") + refusal));
    QCOMPARE(folder_entries(small.path()), QStringList());

    // One that fits when it is announced, but the disk fills before it is written: the part
    // written goes, and the row says so.
    FileWriter *writer = receiver->transfer_session.receive_slot().writer();
    writer->hold(true);
    const QString fits = write_random_file(sources->path(), QStringLiteral("fits.bin"), 600000);
    const int fits_id = send_path(*sender, fits);
    const int failed_id = receiver->transfer_session.next_transfer_id();
    QTRY_VERIFY_WITH_TIMEOUT(
        row_status(*receiver, failed_id) != QStringLiteral("<no row>") &&
            receiver->transfer_session.receive_slot().write_backlog()->bytes() > 0,
        30000);
    QVERIFY(QFileInfo::exists(small.path() + QStringLiteral("/fits.bin")));
    QFile filler(small.path() + QStringLiteral("/filler"));
    QVERIFY(filler.open(QIODevice::WriteOnly));
    while (filler.write(QByteArray(4096, 'f')) == 4096) {
    }
    filler.close();
    writer->hold(false);
    const QString removed =
        QStringLiteral("No space left on device - the partial file was removed");
    QTRY_COMPARE_WITH_TIMEOUT(row_status(*receiver, failed_id),
                              QStringLiteral("Failed: ") + removed, 30000);
    QVERIFY(console.contains(QStringLiteral("FILE RECEIVE: Error: ") + removed));
    QCOMPARE(folder_entries(small.path()), QStringList{QStringLiteral("filler")});
    QTRY_COMPARE_WITH_TIMEOUT(row_status(*sender, fits_id),
                              QStringLiteral("Failed: Cancelled by receiver"), 30000);
    QVERIFY(!receiver->transfer_session.receive_slot().receiving());
    QVERIFY(!chat_text(*receiver).contains(QStringLiteral("Received:")));
    QVERIFY(!chat_text(*sender).contains(QStringLiteral("File sent")));
    QVERIFY(is_connected(*sender) && is_connected(*receiver));

    // With room again, the same connection carries the next file.
    QVERIFY(QFile::remove(small.path() + QStringLiteral("/filler")));
    const QString next = write_random_file(sources->path(), QStringLiteral("next.bin"), 200000);
    const int next_id = send_path(*sender, next);
    QTRY_COMPARE_WITH_TIMEOUT(row_status(*sender, next_id), QStringLiteral("Complete"), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(read_file(small.path() + QStringLiteral("/next.bin")),
                              read_file(next), 30000);
}

// The receiver's folder fills up while it is itself sending: its cancel would read, at the
// peer, as the end of its own file, so none goes out; the healthy direction arrives whole.
// Refused when announced, or failing when written: either way nothing of it stays.
void TestFaults::full_download_folder_while_sending_spares_the_other_direction_data()
{
    QTest::addColumn<bool>("fits_when_announced");
    QTest::newRow("too large when announced") << false;
    QTest::newRow("the disk fills before it is written") << true;
}

void TestFaults::full_download_folder_while_sending_spares_the_other_direction()
{
    QFETCH(bool, fits_when_announced);
    QTemporaryDir small;
    // Not a whole number of chunks: the chunk that meets the end is written in part.
    if (::mount("tmpfs", QFile::encodeName(small.path()).constData(), "tmpfs", 0, "size=1000k") !=
        0)
        QSKIP(qPrintable(QStringLiteral("cannot mount a tmpfs here: ") +
                         QString::fromLocal8Bit(std::strerror(errno))));
    const auto unmount =
        qScopeGuard([&] { ::umount2(QFile::encodeName(small.path()).constData(), MNT_DETACH); });

    auto a = open_test_window(QStringLiteral("Ann"), small.path());
    auto b = open_test_window(QStringLiteral("Bob"), downloads->path());
    QVERIFY(connect_windows(*a, *b));
    // Ann's file is still streaming when her disk fills with Bob's.
    const qint64 big = 128ll << 20;
    const QString from_a = write_counting_file(sources->path(), QStringLiteral("big.bin"), big);
    const int a_send = send_path(*a, from_a);
    QTRY_VERIFY_WITH_TIMEOUT(b->transfer_session.receive_slot().receiving() &&
                                 b->transfer_session.receive_slot().bytes_received() > 0,
                             30000);
    FileWriter *writer = a->transfer_session.receive_slot().writer();
    if (fits_when_announced)
        writer->hold(true);
    const QString from_b = write_random_file(sources->path(), QStringLiteral("b.bin"),
                                             fits_when_announced ? 700000 : 3 << 20);
    const int b_receive = b->transfer_session.next_transfer_id() - 1;
    send_path(*b, from_b);
    QTRY_COMPARE_WITH_TIMEOUT(a->transfer_session.next_transfer_id(), a_send + 2, 30000);
    const int a_receive = a_send + 1;
    QString reason = QStringLiteral("Failed: not enough space: needs 3.00 MB, 1000.00 KB free");
    if (fits_when_announced) {
        QTRY_VERIFY_WITH_TIMEOUT(a->transfer_session.receive_slot().write_backlog()->bytes() > 0,
                                 30000);
        QFile filler(small.path() + QStringLiteral("/filler"));
        QVERIFY(filler.open(QIODevice::WriteOnly));
        while (filler.write(QByteArray(4096, 'f')) == 4096) {
        }
        filler.close();
        writer->hold(false);
        reason = QStringLiteral("Failed: No space left on device - the partial file was removed");
    }

    QTRY_COMPARE_WITH_TIMEOUT(row_status(*a, a_receive), reason, 30000);
    QVERIFY2(a->transfer_session.send_registry().workers().size() == 1 &&
                 a->transfer_session.send_registry().workers()[0].worker->isRunning(),
             "Ann's send ended before her disk filled: nothing to spare");
    QTRY_COMPARE_WITH_TIMEOUT(row_status(*a, a_send), QStringLiteral("Complete"), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, b_receive), QStringLiteral("Complete"), 60000);
    QVERIFY(is_counting_file(downloads->path() + QStringLiteral("/big.bin"), big));
    QVERIFY(!chat_text(*b).contains(QStringLiteral("cancelled")));
    QVERIFY(chat_text(*a).contains(QStringLiteral("--- File sent ---")));
    // Ann's failed receive is reported as such, and she never shows Bob's file as received.
    QVERIFY(!chat_text(*a).contains(QStringLiteral("Received: b.bin")));
    QVERIFY(!QFileInfo::exists(small.path() + QStringLiteral("/b.bin")));
    QVERIFY(is_connected(*a) && is_connected(*b));

    // The stream stayed in step: with room again, the next file from Bob arrives whole.
    QFile::remove(small.path() + QStringLiteral("/filler"));
    QTRY_VERIFY_WITH_TIMEOUT(b->send_queue.is_idle(), 30000);
    const QString next = write_random_file(sources->path(), QStringLiteral("next.bin"), 200000);
    const int next_id = send_path(*b, next);
    QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, next_id), QStringLiteral("Complete"), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(read_file(small.path() + QStringLiteral("/next.bin")),
                              read_file(next), 30000);
}

void TestFaults::source_shrinking_while_sent_fails_on_both_sides()
{
    auto sender = open_test_window(QStringLiteral("sender"), downloads->path());
    QTemporaryDir receiver_downloads;
    auto receiver = open_test_window(QStringLiteral("receiver"), receiver_downloads.path());
    QVERIFY(connect_windows(*sender, *receiver));
    const qint64 size = 96ll << 20;
    const qint64 shrunk = 1 << 20;
    const QString path = write_counting_file(sources->path(), QStringLiteral("shrinks.bin"), size);
    const QByteArray original = read_file(path);
    // The receiver's disk stands still until the file has shrunk, so that the sender cannot
    // have finished.
    FileWriter *writer = receiver->transfer_session.receive_slot().writer();
    writer->hold(true);
    const int id = send_path(*sender, path);
    QTRY_VERIFY_WITH_TIMEOUT(receiver->transfer_session.receive_slot().bytes_received() > 0, 30000);
    QVERIFY(QFile::resize(path, shrunk));
    writer->hold(false);

    // Both sides know that the file did not go whole; what arrived stays.
    QTRY_COMPARE_WITH_TIMEOUT(row_status(*sender, id),
                              QStringLiteral("Failed: the file shrank while it was sent"), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(
        row_status(*receiver, receiver->transfer_session.next_transfer_id() - 1),
        QStringLiteral("Failed: Cancelled by sender"), 30000);
    QVERIFY(!chat_text(*receiver).contains(QStringLiteral("Received: shrinks.bin")));
    // Closed after its last chunk was written.
    QTRY_VERIFY_WITH_TIMEOUT(
        receiver->transfer_session.receive_slot().write_backlog()->bytes() == 0, 30000);
    const QString received = receiver_downloads.path() + QStringLiteral("/shrinks.bin");
    const qint64 got = file_size(received);
    QVERIFY2(got >= shrunk && got < size, qPrintable(QString::number(got)));
    QVERIFY(is_prefix_of(received, original));
}

void TestFaults::peer_that_never_reads_is_dropped_data()
{
    QTest::addColumn<bool>("short_keepalive");
    QTest::newRow("by the user's Disconnect") << false;
    // Keep-alive times also bound how long our data may go unaccepted: 1 + 1 x 3 s here.
    QTest::newRow("by the link time-out, keep-alive shortened") << true;
}

void TestFaults::peer_that_never_reads_is_dropped()
{
    QFETCH(bool, short_keepalive);
    if (short_keepalive) {
        tunables::keepalive_idle_s = 1;
        tunables::keepalive_interval_s = 1;
        tunables::keepalive_count = 3;
    }
    auto window = open_test_window(QStringLiteral("win"), downloads->path());
    // A peer that says its name and then reads nothing at all.
    const auto mute =
        std::make_shared<DirectSocket>(net::tcp_connect("127.0.0.1", window->server_port, 5000));
    mute->send_data("mute", DataPacketType::NICKNAME);
    QTRY_VERIFY_WITH_TIMEOUT(is_connected(*window), 10000);
    const int id = send_path(*window, sparse_file(sources->path(), "big.bin", 1ll << 30));
    QTRY_VERIFY_WITH_TIMEOUT(window->transfer_session.send_registry().latest() &&
                                 window->transfer_session.send_registry().latest()->isRunning(),
                             10000);
    mute->send_data("", DataPacketType::FILE_ACK);
    // Our bytes pile up at the peer until the buffers are full and the worker is stuck.
    QTRY_VERIFY_WITH_TIMEOUT(row_status(*window, id).startsWith(QStringLiteral("Sending ")), 20000);
    // Incoming packets are still handled while our side cannot send.
    mute->send_data("still here", DataPacketType::CHAT);
    QTRY_VERIFY_WITH_TIMEOUT(chat_text(*window).contains(QStringLiteral("still here")), 10000);

    if (short_keepalive) {
        QTRY_VERIFY_WITH_TIMEOUT(
            row_status(*window, id).startsWith(QStringLiteral("Failed: Connection lost at ")),
            30000);
        // The system gave up on the peer (ETIMEDOUT): not a close.
        QTRY_COMPARE_WITH_TIMEOUT(
            window->connection_panel->status_label()->text(),
            QStringLiteral("Status: Peer stopped responding - server still listening on port %1")
                .arg(window->server_port),
            10000);
        QVERIFY(chat_text(*window).contains(QStringLiteral("--- Peer stopped responding ---")));
    } else {
        QElapsedTimer clock;
        clock.start();
        window->disconnect_peer();
        QVERIFY2(clock.elapsed() < 8000, qPrintable(QString::number(clock.elapsed())));
        QTRY_VERIFY_WITH_TIMEOUT(row_status(*window, id).startsWith(QStringLiteral("Failed: ")),
                                 20000);
    }
    check_still_works(*window, sources->path());
}

void TestFaults::connection_burst_leaves_listen_port_usable_data()
{
    QTest::addColumn<bool>("silent");
    // Port scanners: connect and close at once.
    QTest::newRow("200 connect-and-close") << false;
    // Connections that stay open without a byte until the probe gives up on them.
    QTest::newRow("200 silent") << true;
}

void TestFaults::connection_burst_leaves_listen_port_usable()
{
    QFETCH(bool, silent);
    auto window = open_test_window(QStringLiteral("win"), downloads->path());
    QTemporaryDir peer_downloads;
    auto peer = open_test_window(QStringLiteral("peer"), peer_downloads.path());
    const int descriptors = open_descriptors();
    ConsoleCapture console;
    const auto dropped = [&] {
        const QString kind = silent ? QStringLiteral("No handshake from ")
                                    : QStringLiteral("Probe/empty connection from ");
        // Beyond the connections the probe filter lets wait at once, the oldest are dropped
        // before their time.
        const QString crowded = QStringLiteral("Too many connections waiting for a handshake");
        int count = 0;
        for (const QString &line : console.lines())
            count += line.startsWith(kind) || line.startsWith(crowded) ? 1 : 0;
        return count;
    };

    std::vector<net::Socket> burst;
    for (int i = 0; i < 200; ++i)
        burst.push_back(net::tcp_connect("127.0.0.1", window->server_port, 10000));
    if (!silent)
        burst.clear();

    // The real peer gets through while the burst is still being probed.
    QElapsedTimer clock;
    clock.start();
    QVERIFY(connect_windows(*peer, *window));
    peer->chat_tab->chat_input()->setText(QStringLiteral("through"));
    peer->send_message();
    QTRY_VERIFY_WITH_TIMEOUT(chat_text(*window).contains(QStringLiteral("through")), 10000);
    qInfo("real peer served %lld ms after the burst; %d of 200 dropped by then", clock.elapsed(),
          dropped());

    // Every one of them reaches the probe filter, is dropped there and closed again.
    QTRY_COMPARE_WITH_TIMEOUT(dropped(), 200, 120000);
    burst.clear();
    QVERIFY(is_connected(*window) && is_connected(*peer));
    QTRY_VERIFY_WITH_TIMEOUT(open_descriptors() <= descriptors + 10, 10000);
}

// Like QUILLMOOR_TEST_MAIN, with a mount namespace of our own first (before any thread
// exists, so every thread shares it): the tmpfs of the full-disk test then never shows
// outside this process. Without the rights the test that needs it skips.
int main(int argc, char **argv)
{
    if (::unshare(CLONE_NEWNS) == 0)
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    isolate_test_environment();
    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Quillmoor"));
    app.setOrganizationName(QStringLiteral("Ravelstone"));
    TestFaults tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "test_faults.moc"
