/*
 * Runs chat windows over loopback sockets to check how a connection opens: an empty HELLO each
 * way, then CAPABILITIES each way, then nicknames, with a fall back to the basic nickname exchange
 * when the other side does not answer in kind. The far end is a second window, a peer with its own
 * reading thread, or a bare socket that the test feeds byte by byte. Windows and test body share
 * one thread, so a wait for a window's answer polls through Qt's event loop. Time limits and hooks
 * are process-wide: a test sets a limit before it opens its window, and cleanup puts everything
 * back after each row.
 */
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QtTest>

#include "app/app_constants.h"
#include "common/console.h"
#include "common/settings_store.h"
#include "common/tunables.h"
#include "connection/hello.h"
#include "connection/peer_connection.h"
#include "diag/local_ips.h"
#include "net/extension_packet.h"
#include "net/packet.h"
#include "net/socket_layer.h"
#include "net_test_util.h"
#include "support/test_env.h"
#include "support/test_windows.h"
#include "ui/ui_hooks.h"

namespace {

// An upper bound, not a delay: the polling waits return as soon as their condition holds, so a
// generous value costs time only when a test is about to fail.
constexpr int WAIT_MS = 20000;
const QString BASIC_LINE = QStringLiteral("Peer follows the basic protocol");
// The token list is part of the text, so this matches only a peer that announced exactly these
// tokens; a test with other tokens spells out its own line.
const QString EXTENSION_LINE = QStringLiteral(
    "Peer speaks the Quillmoor extension (version 1: ids, confirm, resume, tree, queue, tls)");

// The length in the header is taken from `payload`, so this cannot build a header that announces
// more than follows. With no payload the result is a bare header: for HELLO, type 10 and four zero
// length bytes.
std::string packet_bytes(DataPacketType type, std::string_view payload = {})
{
    return packet::encode_packet(type, payload);
}

// Takes bytes rather than packets, so a test can send half a header, or several packets in one go.
void send_raw(net::Socket &sock, const std::string &bytes)
{
    sock.send_all(bytes.data(), bytes.size());
}

// Waits, serving the windows meanwhile, until `n` bytes can be read without blocking.
bool wait_bytes(const net::Socket &sock, std::size_t n)
{
    // A plain blocking read here would stop the windows that are to produce the bytes. With `n` of
    // 0 the condition holds at once.
    return QTest::qWaitFor([&] { return bytes_waiting(sock) >= n; }, WAIT_MS);
}

// One whole packet, read once it has arrived.
bool read_packet(net::Socket &sock, std::uint8_t &type, std::string &payload)
{
    // The header has to be read first, as only it tells how many payload bytes to wait for. If the
    // payload then fails to come, the header is already consumed and `type` is set, so a false
    // result leaves the stream unusable for another try. An empty packet passes the second wait at
    // once and clears `payload`.
    if (!wait_bytes(sock, packet::HEADER_SIZE))
        return false;
    const std::string header_bytes = read_exact(sock, packet::HEADER_SIZE);
    const packet::Header header = packet::decode_header(header_bytes.data());
    type = header.type;
    if (!wait_bytes(sock, header.length))
        return false;
    payload = read_exact(sock, header.length);
    return true;
}

// True once the other side has ended the connection (what it sent before is read and dropped).
bool sees_end(net::Socket &sock)
{
    return QTest::qWaitFor(
        [&] {
            char buffer[4096];
            try {
                // Unread data would hide the end from the peek below, so it is drained first, on
                // each poll.
                while (bytes_waiting(sock) > 0)
                    sock.recv_some(buffer, sizeof buffer);
                // Zero bytes from a peek mean an orderly end. A time-out only means that the
                // connection is open and quiet, so polling goes on; any other network error, such
                // as a reset, counts as an end too.
                return sock.peek(buffer, 1, 0) == 0;
            } catch (const net::NetError &e) {
                return e.kind() != net::ErrorKind::Timeout;
            }
        },
        WAIT_MS);
}

net::Socket listening_socket()
{
    net::Socket server = net::Socket::tcp();
    // Port 0 lets the system pick a free port; callers learn it from `local_port()`.
    server.bind(0, true);
    server.listen(4);
    return server;
}

net::Socket accept_one(net::Socket &server)
{
    // A listening socket turns readable when a connection is pending, so the accept below has one
    // to take. If none comes in time the caller gets an invalid socket and must check `valid()`.
    if (!QTest::qWaitFor([&] { return net::wait_readable(server.handle(), 0); }, WAIT_MS))
        return net::Socket();
    net::Socket accepted = server.accept();
    accepted.set_timeout_ms(WAIT_MS);
    return accepted;
}

// A peer that follows only the basic protocol, to the letter: as the accepting side it waits
// for a first byte (its probe filter) and then sends its nickname at once, unless told to wait
// for ours first; as the connecting side it sends its nickname first. Its reader skips the
// header of a packet of a type it does not know, and counts one that announces a payload as
// a failure: it would have fallen out of step.
class BasicPeer {
public:
    // Connects to `port`, sending `prefix` before the nickname.
    BasicPeer(int port, const std::string &prefix)
    {
        // Connects on the caller's thread, before the reader exists, so `sock` is in place when
        // `read_loop` starts.
        sock = net::tcp_connect("127.0.0.1", port, WAIT_MS);
        // Sent in one piece and without waiting for anything, so the first byte the window sees is
        // the prefix's, or the nickname packet's when the prefix is empty.
        send_raw(sock, prefix + packet_bytes(DataPacketType::NICKNAME, NICKNAME));
        reader = std::thread([this] { read_loop(); });
    }
    // Listens; the connection is accepted on the peer's thread.
    BasicPeer(const std::string &prefix, bool waits_for_nickname)
        : server(listening_socket()), port(server.local_port())
    {
        // `prefix` is captured by value because the thread outlives the constructor's argument.
        // `port` is already set by then, so the test can connect as soon as the constructor
        // returns.
        reader = std::thread([this, prefix, waits_for_nickname] {
            // Leaving early, here or below, skips `read_loop`: `finished` stays false, so
            // `ended()` runs out its time, and `failure()` holds the reason.
            if (!wait_until_readable(server, WAIT_MS))
                return fail("nobody connected");
            net::Socket accepted = server.accept();
            char byte;
            // The probe filter: a first byte within 2 s, or the connection is dropped.
            try {
                // Peeking leaves the byte in the stream, where `read_loop` needs it as the start
                // of the first header.
                if (accepted.peek(&byte, 1, 2000) == 0)
                    return fail("the connection ended before its first byte");
            } catch (const net::NetError &) {
                return fail("no first byte within 2 s");
            }
            {
                const std::lock_guard<std::mutex> guard(lock);
                sock = std::move(accepted);
            }
            // When the peer is to wait, the prefix is only stored; `read_loop` sends it with the
            // nickname once the window's NICKNAME has arrived.
            if (!waits_for_nickname)
                send_raw(sock, prefix + packet_bytes(DataPacketType::NICKNAME, NICKNAME));
            else
                nickname_prefix = prefix;
            read_loop();
        });
    }
    // Windows does not promise that shutting a socket down wakes a call blocked on it in
    // another thread, so the peer's thread waits in short slices and looks at `stopping`.
    ~BasicPeer()
    {
        // Raised before the shutdowns, so that a wait they interrupt finds the flag set. `server`
        // is valid only in the listening role. The join must come before the members are
        // destroyed: the thread uses them, and destroying a joinable `std::thread` ends the
        // process.
        stopping = true;
        sock.shutdown_both();
        if (server.valid())
            server.shutdown_both();
        reader.join();
    }

    void send(DataPacketType type, std::string_view payload)
    {
        // Writes from the test's thread. The test calls it only after the window shows this peer's
        // nickname, so the reader's own nickname packet is out by then and the two cannot
        // interleave.
        send_raw(sock, packet_bytes(type, payload));
    }

    // `length` is what the header announced. In a recorded packet it equals the size of `payload`,
    // since a packet of unknown type is recorded only when it announces nothing.
    struct Packet {
        std::uint8_t type;
        std::uint32_t length;
        std::string payload;
    };
    std::vector<Packet> packets() const
    {
        // Returns a copy made under the lock, so callers can walk it while the reader thread goes
        // on appending.
        const std::lock_guard<std::mutex> guard(lock);
        return received;
    }
    std::vector<std::uint8_t> types() const
    {
        // Keeps the order of arrival, which the test compares with the expected opening.
        std::vector<std::uint8_t> out;
        for (const Packet &p : packets())
            out.push_back(p.type);
        return out;
    }
    bool received_text(DataPacketType type, const std::string &text) const
    {
        // Compares the whole payload, so a message that merely contains `text` does not count.
        for (const Packet &p : packets())
            if (p.type == static_cast<std::uint8_t>(type) && p.payload == text)
                return true;
        return false;
    }
    std::string failure() const
    {
        // Empty means that nothing went wrong so far; check it after the traffic of interest has
        // arrived.
        const std::lock_guard<std::mutex> guard(lock);
        return failed;
    }
    // Waits until the other side has ended the connection.
    bool ended() const
    {
        // The flag is set on the reader's thread, while this wait serves the window whose closing
        // brings the end about.
        return QTest::qWaitFor([this] { return finished.load(); }, WAIT_MS);
    }

    static constexpr const char *NICKNAME = "Plain";
    // Stays invalid, and `port` stays 0, when the peer is the connecting side. It is declared
    // before `port` because the listening constructor initialises `port` from it.
    net::Socket server;
    int port = 0;

private:
    void fail(const std::string &why)
    {
        // Keeps the first reason only, as later failures tend to follow from it.
        const std::lock_guard<std::mutex> guard(lock);
        if (failed.empty())
            failed = why;
    }
    // False when stopping, or when `timeout_ms` passed with nothing to read.
    bool wait_until_readable(const net::Socket &s, int timeout_ms)
    {
        // Time is counted in whole slices: 20000 ms is up to 400 waits of 50 ms, with `stopping`
        // looked at before each.
        for (int waited = 0; !stopping && waited < timeout_ms; waited += SLICE_MS)
            if (net::wait_readable(s.handle(), SLICE_MS))
                return true;
        return false;
    }
    // Throws at the end of the stream, and when stopping.
    std::string read_bytes(std::size_t n)
    {
        // Gathers exactly `n` bytes however the stream is cut: a 5-byte header may come as 2 bytes
        // and then 3. With `n` of 0 it returns an empty string without touching the socket, so an
        // empty payload never waits.
        std::string data(n, '\0');
        for (std::size_t got = 0; got < n;) {
            // Has no time limit of its own, since a quiet connection is not an error; only data,
            // the end of the stream or `stopping` gets past it.
            while (!stopping && !net::wait_readable(sock.handle(), SLICE_MS)) {
            }
            if (stopping)
                throw std::runtime_error("stopped");
            const std::size_t r = sock.recv_some(&data[got], n - got);
            // A read of zero bytes is the end of the stream. Anything gathered so far is dropped
            // with the exception, so a packet cut off midway is never recorded.
            if (r == 0)
                throw std::runtime_error("end of stream");
            got += r;
        }
        return data;
    }
    void read_loop()
    {
        // Ends in one of two ways: an exception from `read_bytes` or `send_raw`, which is the
        // normal end, or the early return for a payload this peer cannot place, which leaves
        // `finished` false.
        try {
            for (;;) {
                const std::string header_bytes = read_bytes(packet::HEADER_SIZE);
                const packet::Header header = packet::decode_header(header_bytes.data());
                Packet p{header.type, header.length, {}};
                // An unknown type with length 0 is used up once its header is read, so the stream
                // stays in step and the packet is recorded. With a payload, the next header would
                // be read from the payload's own bytes.
                if (packet::is_known_type(header.type)) {
                    p.payload = read_bytes(header.length);
                } else if (header.length > 0) {
                    fail("a packet of type " + std::to_string(header.type) + " with " +
                         std::to_string(header.length) + " payload bytes");
                    return;
                }
                {
                    const std::lock_guard<std::mutex> guard(lock);
                    received.push_back(p);
                }
                // Answers the first NICKNAME only: the reset below empties the optional, so a
                // later NICKNAME gets no second reply.
                if (header.type == static_cast<std::uint8_t>(DataPacketType::NICKNAME) &&
                    nickname_prefix) {
                    send_raw(sock,
                             *nickname_prefix + packet_bytes(DataPacketType::NICKNAME, NICKNAME));
                    nickname_prefix.reset();
                }
            }
        } catch (const std::exception &) {
            // The end of the connection.
        }
        // Set after the last packet has been recorded, so once `ended()` returns true the list
        // from `types()` is final and can be compared for equality.
        finished = true;
    }

    // Also bounds how long the destructor may wait for a thread that sits in a quiet wait.
    static constexpr int SLICE_MS = 50;
    // Written by the test's thread and read by the peer's, without the mutex.
    std::atomic<bool> stopping{false};
    net::Socket sock;
    // An optional rather than an empty string, because an empty prefix is a valid case that still
    // has to trigger the reply. After construction only the peer's thread touches it.
    std::optional<std::string> nickname_prefix;
    // Guards `received` and `failed`, which both threads use; mutable so that the const readers
    // can take it.
    mutable std::mutex lock;
    std::vector<Packet> received;
    std::string failed;
    std::atomic<bool> finished{false};
    std::thread reader;
};

bool connected_to(const Quillmoor &w, const QString &nickname)
{
    // The nickname arrives last in the opening, so a window with a socket but no nickname yet is
    // not counted as connected. A true result also means that `peer_connection` can be
    // dereferenced.
    return w.peer_socket() && w.peer_connection && w.chat_tab->peer_nickname() == nickname;
}

void start_connect(Quillmoor &w, int port)
{
    // Goes through the input fields, as a user would. It returns with the attempt still under way,
    // which is what lets a test on the same thread accept the connection and answer it.
    w.connection_panel->peer_ip_input()->setText(QStringLiteral("127.0.0.1"));
    w.connection_panel->peer_port_input()->setText(QString::number(port));
    w.connect_to_peer();
}

QString console_line_starting(const ConsoleCapture &console, const QString &start)
{
    // Gives the first match, or a null string when there is none, which callers test with
    // `isEmpty()`.
    for (const QString &line : console.lines())
        if (line.startsWith(start))
            return line;
    return QString();
}

// Builds what the far side sends in place of a good CAPABILITIES packet. The names match the
// `kind` column of `bad_capabilities_data`, and one that is not listed here falls through to
// sending nothing.
std::string capabilities_of_kind(const QString &kind)
{
    // The explicit length is needed because the literal starts with a NUL, at which a plain
    // conversion would stop. The 7 bytes are those named in the expected reason.
    if (kind == QLatin1String("malformed")) // an entry cut short
        return packet_bytes(DataPacketType::CAPABILITIES, std::string("\x00\x01\x01\x00\x05id", 7));
    if (kind == QLatin1String("version 0"))
        return packet_bytes(DataPacketType::CAPABILITIES, std::string("\x00\x00", 2));
    if (kind == QLatin1String("not CAPABILITIES"))
        return packet_bytes(DataPacketType::CHAT, "Mallory");
    // Only a header, announcing 5000 bytes against the limit of 4096. No payload follows, so the
    // window has to refuse on the header alone.
    if (kind == QLatin1String("too long"))
        return packet::encode_header(DataPacketType::CAPABILITIES, 5000);
    return std::string(); // none
}

} // namespace

// Qt Test runs each private slot as a test, feeds it the rows of the slot of the same name ending
// in `_data`, and calls `init` and `cleanup` around each row.
class TestHello : public QObject {
    Q_OBJECT
private:
    // Shared by the windows of all tests, and removed with its contents when the test object goes.
    QTemporaryDir downloads;

private slots:
    void init()
    {
        // Message boxes become no-ops, as a modal one would wait for a click that never comes. The
        // address lookup gets a fixed loopback answer, so the result does not depend on the
        // machine's network.
        ui_hooks::message_box = [](QWidget *, QMessageBox::Icon, const QString &, const QString &) {
        };
        discover_ips_hook = [] { return QStringList{QStringLiteral("127.0.0.1")}; };
    }
    void cleanup()
    {
        // Runs after a failed row too. A failing QVERIFY returns from the test at once, so
        // restoring things at the end of a test body would not be enough.
        ui_hooks::reset();
        // "Only connect to peers that encrypt" is a stored setting: the next test starts without.
        SettingsStore(ORG_NAME, APP_NAME).set_only_encrypted_peers(false);
        discover_ips_hook = nullptr;
        tunables::reset();
    }

    void classify_first_bytes_data()
    {
        // A header is one type byte and four length bytes, highest first. The sizes are given
        // explicitly because the literals contain NULs.
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("expected");
        const int hello_ = static_cast<int>(hello::FirstPacket::Hello);
        const int incomplete = static_cast<int>(hello::FirstPacket::Incomplete);
        const int other = static_cast<int>(hello::FirstPacket::Other);
        QTest::newRow("HELLO") << QByteArray("\x0a\0\0\0\0", 5) << hello_;
        // Bytes after a whole header belong to the next packet and must not change the verdict.
        QTest::newRow("HELLO and more") << QByteArray("\x0a\0\0\0\0\x0b", 6) << hello_;
        // One to four bytes that agree with a HELLO so far are undecided, which tells the caller
        // to wait for more.
        QTest::newRow("first byte only") << QByteArray("\x0a", 1) << incomplete;
        QTest::newRow("four bytes") << QByteArray("\x0a\0\0\0", 4) << incomplete;
        QTest::newRow("type 10 with a payload") << QByteArray("\x0a\0\0\0\x01", 5) << other;
        // The length here is 0x80000000, which would be negative as a signed 32-bit number; it
        // must still count as a payload.
        QTest::newRow("type 10 with a huge payload") << QByteArray("\x0a\x80\0\0\0", 5) << other;
        QTest::newRow("NICKNAME") << QByteArray("\x03\0\0\0\x02", 5) << other;
        // No bytes at all is Other, not Incomplete.
        QTest::newRow("nothing") << QByteArray() << other;
    }
    void classify_first_bytes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, expected);
        // Compared as int, the type of the `expected` column, so no enum type has to be registered
        // with Qt.
        QCOMPARE(static_cast<int>(hello::classify_first_bytes(
                     bytes.constData(), static_cast<std::size_t>(bytes.size()))),
                 expected);
    }

    // The installation's id is made once, kept as hex, and made anew only when what is stored
    // cannot be one.
    void instance_id_kept()
    {
        SettingsStore settings(ORG_NAME, APP_NAME);
        // An id is 16 bytes, stored as 32 hex digits. "xyz" fails on length as well as on its
        // characters; the run of 32 "g" has the right length and fails only because "g" is not a
        // hex digit.
        for (const QString &stored : {QStringLiteral("xyz"), QString(32, QLatin1Char('g'))}) {
            // Written through a separate QSettings object; objects for the same organisation and
            // application within one process see each other's changes at once.
            QSettings(ORG_NAME, APP_NAME).setValue(SettingsStore::INSTANCE_ID, stored);
            const QByteArray id = settings.instance_id();
            QCOMPARE(id.size(), 16);
            // The second call must give the same id, which shows that the replacement was stored
            // and not just returned.
            QCOMPARE(settings.instance_id(), id);
            QCOMPARE(QSettings(ORG_NAME, APP_NAME).value(SettingsStore::INSTANCE_ID).toString(),
                     QString::fromLatin1(id.toHex()));
        }
        // Upper-case digits are valid and must not lead to a new id. `toHex()` gives lower case,
        // hence the conversion before comparing.
        const QString upper = QStringLiteral("00112233445566778899AABBCCDDEEFF");
        QSettings(ORG_NAME, APP_NAME).setValue(SettingsStore::INSTANCE_ID, upper);
        QCOMPARE(settings.instance_id().toHex().toUpper(), upper.toLatin1());
    }

    // A peer that speaks only the basic protocol sees nothing new but one empty packet, in
    // either role, and the conversation goes on as always.
    void basic_peer_data()
    {
        QTest::addColumn<bool>("peer_connects");
        QTest::addColumn<QByteArray>("prefix");
        QTest::addColumn<bool>("waits_for_nickname");
        QTest::addColumn<bool>("only_encrypted");
        // Eight bytes: a 5-byte header announcing 3, then "xyz". With its payload it is not a
        // HELLO, so the window has to skip it whole to find the nickname behind it.
        const QByteArray odd("\x0a\x00\x00\x00\x03xyz", 8); // type 10 with a payload
        QTest::newRow("peer connects") << true << QByteArray() << false << false;
        QTest::newRow("peer connects, type 10 with a payload first")
            << true << odd << false << false;
        QTest::newRow("window connects, peer answers at once")
            << false << QByteArray() << false << false;
        QTest::newRow("window connects, peer waits for our nickname")
            << false << QByteArray() << true << false;
        QTest::newRow("window connects, type 10 with a payload first")
            << false << odd << false << false;
        // "Only connect to peers that encrypt": refused, and sent nothing more.
        QTest::newRow("peer connects, refused") << true << QByteArray() << false << true;
        QTest::newRow("window connects, refused") << false << QByteArray() << false << true;
        QTest::newRow("window connects, peer waits, refused")
            << false << QByteArray() << true << true;
    }
    void basic_peer()
    {
        QFETCH(bool, peer_connects);
        QFETCH(QByteArray, prefix);
        QFETCH(bool, waits_for_nickname);
        QFETCH(bool, only_encrypted);
        // Here each side waits for the other: the window for a HELLO, the peer for a nickname.
        // Only the window's time limit ends that, so it is cut to 300 ms; in the other rows a
        // nickname or a type 10 packet settles the matter sooner.
        if (waits_for_nickname)
            tunables::hello_wait_ms = 300;
        // Created before the window, so it also catches lines written while the connection opens.
        ConsoleCapture console;
        auto w = open_test_window(QStringLiteral("Quill"), downloads.path());
        // Must be set before either side connects, since the choice is applied during the opening.
        w->connection_panel->only_encrypted_box()->setChecked(only_encrypted);
        const std::string prefix_bytes = prefix.toStdString();
        // Declared after the window, so it is destroyed first: the peer's thread is joined while
        // the window still exists.
        std::unique_ptr<BasicPeer> peer;
        if (peer_connects) {
            peer = std::make_unique<BasicPeer>(static_cast<int>(w->server_port), prefix_bytes);
        } else {
            peer = std::make_unique<BasicPeer>(prefix_bytes, waits_for_nickname);
            start_connect(*w, peer->port);
        }
        if (only_encrypted) {
            const QString refused = QStringLiteral(
                "the peer does not support encryption, and only peers that encrypt are allowed");
            QTRY_VERIFY_WITH_TIMEOUT(w->chat_tab->chat_display()->toPlainText().contains(refused),
                                     WAIT_MS);
            QVERIFY(w->connection_panel->status_label()->text().startsWith(
                QStringLiteral("Status: Refused 127.0.0.1:")));
            QVERIFY(!w->peer_socket());
            // Waiting for the end first makes the list of received packets final, so the exact
            // comparison below cannot miss one that comes late.
            QVERIFY(peer->ended());
            // When the window connects it has sent its HELLO before it can know what the peer is,
            // so that one packet is expected. When the peer connects, nothing may be sent, not
            // even a nickname.
            std::vector<std::uint8_t> sent;
            if (!peer_connects)
                sent.push_back(static_cast<std::uint8_t>(DataPacketType::HELLO));
            QVERIFY(peer->types() == sent);
            QVERIFY2(peer->failure().empty(), peer->failure().c_str());
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(connected_to(*w, QString::fromLatin1(BasicPeer::NICKNAME)),
                                 WAIT_MS);
        // No capabilities and no extension in the transfer session: both have to agree that this
        // is a basic connection.
        QVERIFY(!w->peer_connection->peer_capabilities());
        QVERIFY(!w->transfer_session.extension());
        QVERIFY(console.contains(BASIC_LINE));
        const QString status = w->connection_panel->status_label()->text();
        // A connecting peer has a port picked by the system, so only the start of the text is
        // fixed; a listening peer's port is known and the whole text is compared.
        if (peer_connects)
            QVERIFY(status.startsWith(QStringLiteral("Status: Connected - peer 127.0.0.1:")));
        else
            QCOMPARE(status, QStringLiteral("Status: Connected to 127.0.0.1:%1").arg(peer->port));

        // Chat both ways: the two are in step.
        peer->send(DataPacketType::CHAT, "from the plain peer");
        QTRY_VERIFY_WITH_TIMEOUT(w->chat_tab->chat_display()->toPlainText().contains(
                                     QStringLiteral("from the plain peer")),
                                 WAIT_MS);
        w->chat_tab->chat_input()->setText(QStringLiteral("from quillmoor"));
        w->send_message();
        QTRY_VERIFY_WITH_TIMEOUT(peer->received_text(DataPacketType::CHAT, "from quillmoor"),
                                 WAIT_MS);
        // Checked after chat has passed both ways, so a stray payload anywhere before the message
        // would have shown up by now.
        QVERIFY2(peer->failure().empty(), peer->failure().c_str());

        // What the peer received: our nickname first, after one empty HELLO when we connected.
        const std::vector<std::uint8_t> types = peer->types();
        std::vector<std::uint8_t> opening{static_cast<std::uint8_t>(DataPacketType::NICKNAME)};
        if (!peer_connects)
            opening.insert(opening.begin(), static_cast<std::uint8_t>(DataPacketType::HELLO));
        // Compares only the start of the list, as the chat message follows it. The size check
        // comes first because `std::equal` reads as many elements as `opening` has.
        QVERIFY(types.size() >= opening.size());
        QVERIFY(std::equal(opening.begin(), opening.end(), types.begin()));
        // Beyond the opening, no packet of a type foreign to the basic protocol may turn up
        // anywhere in the conversation, except an empty HELLO.
        for (const BasicPeer::Packet &p : peer->packets())
            QVERIFY(packet::is_known_type(p.type) ||
                    (p.type == static_cast<std::uint8_t>(DataPacketType::HELLO) && p.length == 0));
    }

    // Two Quillmoor windows speak the extension, whichever connects.
    void two_windows_data()
    {
        QTest::addColumn<bool>("a_connects");
        QTest::newRow("a connects to b") << true;
        QTest::newRow("b connects to a") << false;
    }
    void two_windows()
    {
        QFETCH(bool, a_connects);
        ConsoleCapture console;
        auto a = open_test_window(QStringLiteral("Alice"), downloads.path());
        auto b = open_test_window(QStringLiteral("Bob"), downloads.path());
        QVERIFY(a_connects ? connect_windows(*a, *b) : connect_windows(*b, *a));
        // Read after connecting, when the id the windows announced is already stored, so this
        // returns that one.
        const QByteArray instance = SettingsStore(ORG_NAME, APP_NAME).instance_id();
        QCOMPARE(instance.size(), 16);
        for (Quillmoor *w : {a.get(), b.get()}) {
            const PeerCapabilities &caps = w->peer_connection->peer_capabilities();
            QVERIFY(caps);
            QCOMPARE(caps->version, extension::VERSION);
            QVERIFY(caps->has(extension::CAP_IDS) && caps->has(extension::CAP_CONFIRM) &&
                    caps->has(extension::CAP_RESUME) && caps->has(extension::CAP_TREE));
            // One settings store in this process: both windows are one installation.
            QCOMPARE(QByteArray::fromStdString(caps->instance), instance);
            QVERIFY(w->transfer_session.extension());
        }
        // Both windows write to the same captured console, so one line from each makes two.
        QCOMPARE(console.lines().filter(EXTENSION_LINE).size(), 2);
        // The status texts are those of any connection.
        Quillmoor &from = a_connects ? *a : *b;
        Quillmoor &to = a_connects ? *b : *a;
        QCOMPARE(from.connection_panel->status_label()->text(),
                 QStringLiteral("Status: Connected to 127.0.0.1:%1").arg(to.server_port));
        QVERIFY(to.connection_panel->status_label()->text().startsWith(
            QStringLiteral("Status: Connected - peer 127.0.0.1:")));
        // The stored id stays, as hex.
        QCOMPARE(SettingsStore(ORG_NAME, APP_NAME).instance_id(), instance);
        // Lowered before comparing, because the stored text may be in upper case, as
        // `instance_id_kept` leaves it.
        QCOMPARE(
            QSettings(ORG_NAME, APP_NAME).value(SettingsStore::INSTANCE_ID).toString().toLower(),
            QString::fromLatin1(instance.toHex()));

        // Bob sends in both rows, so the sender is the accepting side in one and the connecting
        // side in the other.
        b->chat_tab->chat_input()->setText(QStringLiteral("over the extension"));
        b->send_message();
        QTRY_VERIFY_WITH_TIMEOUT(a->chat_tab->chat_display()->toPlainText().contains(
                                     QStringLiteral("over the extension")),
                                 WAIT_MS);
    }

    // The connecting window stops waiting for the other's HELLO before it can come (as a busy
    // machine may make it wait past the limit) and goes on with the basic protocol; the
    // accepting window then meets its NICKNAME instead of CAPABILITIES and goes on too.
    void connecting_side_that_gave_up_waiting_is_served()
    {
        // With no time to wait, the connecting window goes basic at once, whatever the speed of
        // the machine.
        tunables::hello_wait_ms = 0;
        ConsoleCapture console;
        auto a = open_test_window(QStringLiteral("Alice"), downloads.path());
        auto b = open_test_window(QStringLiteral("Bob"), downloads.path());
        QVERIFY(connect_windows(*a, *b));
        QTRY_VERIFY_WITH_TIMEOUT(connected_to(*a, QStringLiteral("Bob")) &&
                                     connected_to(*b, QStringLiteral("Alice")),
                                 WAIT_MS);
        // Both ends must settle on the basic protocol; if only one did, they would disagree about
        // the packets that follow.
        for (Quillmoor *w : {a.get(), b.get()}) {
            QVERIFY(!w->peer_connection->peer_capabilities());
            QVERIFY(!w->transfer_session.extension());
        }
        // Failed handshakes start with this text, so its absence shows that the fall back is not
        // reported as an error.
        QVERIFY(!console.contains(QStringLiteral("Extension handshake with ")));
        // Both messages go out before either is awaited. Their arrival shows that packets left
        // over from the given-up handshake did not put either stream out of step.
        a->chat_tab->chat_input()->setText(QStringLiteral("from a"));
        a->send_message();
        b->chat_tab->chat_input()->setText(QStringLiteral("from b"));
        b->send_message();
        QTRY_VERIFY_WITH_TIMEOUT(
            b->chat_tab->chat_display()->toPlainText().contains(QStringLiteral("from a")) &&
                a->chat_tab->chat_display()->toPlainText().contains(QStringLiteral("from b")),
            WAIT_MS);
    }

    // A peer that says a higher version is spoken to in ours.
    void higher_version_speaks_ours()
    {
        ConsoleCapture console;
        auto w = open_test_window(QStringLiteral("Quill"), downloads.path());
        net::Socket peer = net::tcp_connect("127.0.0.1", w->server_port, WAIT_MS);
        send_raw(peer, packet_bytes(DataPacketType::HELLO));
        std::uint8_t type = 0;
        std::string payload;
        // The accepting window answers with HELLO and sends its CAPABILITIES straight after,
        // without waiting for the peer's; that is why both can be read before anything more is
        // sent.
        QVERIFY(read_packet(peer, type, payload));
        QCOMPARE(type, static_cast<std::uint8_t>(DataPacketType::HELLO));
        QVERIFY(payload.empty());
        QVERIFY(read_packet(peer, type, payload));
        QCOMPARE(type, static_cast<std::uint8_t>(DataPacketType::CAPABILITIES));
        const extension::Capabilities ours = extension::decode_capabilities(payload);
        QCOMPARE(ours.version, extension::VERSION);
        QCOMPARE(ours.instance.size(), extension::INSTANCE_BYTES);

        extension::Capabilities theirs;
        // The lower of the two versions is used: 7 against our 1 gives 1. The unknown token
        // "teleport" must not be refused, and appears in the console line below as it came.
        theirs.version = 7;
        theirs.tokens = {"ids", "teleport"};
        // Both packets go in one send, so the window has to take exactly the CAPABILITIES bytes
        // and leave the nickname for its normal reading.
        send_raw(peer, packet_bytes(DataPacketType::CAPABILITIES,
                                    extension::encode_capabilities(theirs)) +
                           packet_bytes(DataPacketType::NICKNAME, "Future"));
        QTRY_VERIFY_WITH_TIMEOUT(connected_to(*w, QStringLiteral("Future")), WAIT_MS);
        QCOMPARE(w->peer_connection->peer_capabilities()->version, extension::VERSION);
        QVERIFY(console.contains(
            QStringLiteral("Peer speaks the Quillmoor extension (version 1: ids, teleport)")));
        // After the exchange, our nickname.
        QVERIFY(read_packet(peer, type, payload));
        QCOMPARE(type, static_cast<std::uint8_t>(DataPacketType::NICKNAME));
        QCOMPARE(payload, std::string("Quill"));
    }

    // The probe filter waits for a HELLO's whole header when only its first byte is there; a
    // header still not whole when the filter's time is up passes as the basic protocol.
    void split_first_header_data()
    {
        QTest::addColumn<bool>("completed_in_time");
        QTest::newRow("HELLO in two pieces") << true;
        QTest::newRow("first byte only") << false;
    }
    void split_first_header()
    {
        // The filter's limit is lowered only in the row that has to run into it. The other row
        // keeps the default, so its pause cannot be mistaken for a time-out.
        QFETCH(bool, completed_in_time);
        if (!completed_in_time)
            tunables::probe_timeout_ms = 300;
        auto w = open_test_window(QStringLiteral("Quill"), downloads.path());
        net::Socket peer = net::tcp_connect("127.0.0.1", w->server_port, WAIT_MS);
        send_raw(peer, std::string("\x0a", 1));
        std::uint8_t type = 0;
        std::string payload;
        if (completed_in_time) {
            // Serves the event loop meanwhile, so the window can look at the lone byte before the
            // rest is there.
            QTest::qWait(100); // the two pieces arrive apart
            // Four zero length bytes complete the 0x0a sent before into an empty HELLO.
            send_raw(peer, std::string(4, '\0'));
            QVERIFY(read_packet(peer, type, payload));
            QCOMPARE(type, static_cast<std::uint8_t>(DataPacketType::HELLO));
            QVERIFY(read_packet(peer, type, payload));
            QCOMPARE(type, static_cast<std::uint8_t>(DataPacketType::CAPABILITIES));
            send_raw(peer, packet_bytes(DataPacketType::CAPABILITIES,
                                        extension::encode_capabilities(
                                            hello::own_capabilities(std::string(16, 'p')))));
        } else {
            // Nothing but our nickname comes, and the header is then completed as any packet.
            QVERIFY(read_packet(peer, type, payload));
            QCOMPARE(type, static_cast<std::uint8_t>(DataPacketType::NICKNAME));
            // The same four bytes, now too late: the window has already chosen the basic protocol
            // and must pass over the empty type 10 packet to reach the nickname below.
            send_raw(peer, std::string(4, '\0'));
        }
        send_raw(peer, packet_bytes(DataPacketType::NICKNAME, "Split"));
        QTRY_VERIFY_WITH_TIMEOUT(connected_to(*w, QStringLiteral("Split")), WAIT_MS);
        // The outcome follows from timing alone: the same five bytes lead to the extension in one
        // row and to the basic protocol in the other.
        QCOMPARE(w->peer_connection->peer_capabilities().has_value(), completed_in_time);
    }

    // After both HELLOs the peer's CAPABILITIES must come, whole and valid: else the
    // connection is closed with a console line, in either role.
    void bad_capabilities_data()
    {
        QTest::addColumn<bool>("window_connects");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        // The second text is a fragment to be found in the console line. Five kinds in two roles
        // make ten rows.
        const QList<QPair<QString, QString>> kinds{
            {QStringLiteral("malformed"), QStringLiteral("CAPABILITIES payload of 7 bytes")},
            {QStringLiteral("version 0"), QStringLiteral("version 0")},
            {QStringLiteral("not CAPABILITIES"),
             QStringLiteral("expected CAPABILITIES, got a packet of type 1")},
            {QStringLiteral("too long"), QStringLiteral("over the limit of 4096")},
            {QStringLiteral("none"), QStringLiteral("no CAPABILITIES in time")},
        };
        for (const bool window_connects : {true, false})
            for (const auto &k : kinds)
                QTest::addRow("%s, %s", window_connects ? "window connects" : "peer connects",
                              qPrintable(k.first))
                    << window_connects << k.first << k.second;
    }
    void bad_capabilities()
    {
        QFETCH(bool, window_connects);
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        // Only the missing CAPABILITIES waits for its time-out; a slow test must not turn the
        // other cases into that one.
        if (kind == QLatin1String("none"))
            tunables::capabilities_wait_ms = 500;
        ConsoleCapture console;
        auto w = open_test_window(QStringLiteral("Quill"), downloads.path());
        // Declared outside the branch, so the listening socket stays open until the test ends and
        // its port can still be read in the checks.
        net::Socket server;
        net::Socket peer;
        std::uint8_t type = 0;
        std::string payload;
        // The connecting side speaks first, so the order of the HELLOs differs by role. Both
        // branches end at the same point: HELLOs exchanged, the window's CAPABILITIES next to be
        // read.
        if (window_connects) {
            server = listening_socket();
            start_connect(*w, server.local_port());
            peer = accept_one(server);
            QVERIFY(peer.valid());
            QVERIFY(read_packet(peer, type, payload));
            QCOMPARE(type, static_cast<std::uint8_t>(DataPacketType::HELLO));
            send_raw(peer, packet_bytes(DataPacketType::HELLO));
        } else {
            peer = net::tcp_connect("127.0.0.1", w->server_port, WAIT_MS);
            send_raw(peer, packet_bytes(DataPacketType::HELLO));
            QVERIFY(read_packet(peer, type, payload));
            QCOMPARE(type, static_cast<std::uint8_t>(DataPacketType::HELLO));
        }
        QVERIFY(read_packet(peer, type, payload));
        QCOMPARE(type, static_cast<std::uint8_t>(DataPacketType::CAPABILITIES));
        // For "none" this is an empty send, and the window is left to run into its time limit.
        send_raw(peer, capabilities_of_kind(kind));

        const QString start = QStringLiteral("Extension handshake with ");
        // The console line is the first sign that the window has refused; the checks after it rely
        // on that having happened.
        QTRY_VERIFY_WITH_TIMEOUT(!console_line_starting(console, start).isEmpty(), WAIT_MS);
        const QString line = console_line_starting(console, start);
        QVERIFY2(line.contains(reason), qPrintable(line));
        QVERIFY2(line.endsWith(QStringLiteral(" — closing the connection")), qPrintable(line));
        QVERIFY(sees_end(peer));
        QVERIFY(!w->peer_socket());
        // The refusal has to come before setup, so the line that reports a finished one must not
        // be there.
        QVERIFY(!console.contains(QStringLiteral("Connection setup complete")));
        if (window_connects) {
            QVERIFY(line.startsWith(
                start + QStringLiteral("127.0.0.1:%1 failed: ").arg(server.local_port())));
            // Polled, unlike the other role's text below, as the failed attempt may reach the
            // panel after the console line is written.
            QTRY_VERIFY_WITH_TIMEOUT(w->connection_panel->status_label()->text().startsWith(
                                         QStringLiteral("Status: Connection failed: ")),
                                     WAIT_MS);
            QVERIFY(w->connection_panel->status_label()->text().contains(reason));
            // During an attempt this button reads "Cancel"; its usual text shows that the panel is
            // ready for another try.
            QCOMPARE(w->connection_panel->connect_button()->text(),
                     QStringLiteral("Connect to Peer"));
        } else {
            // Said in the status line too, as no other connection is current.
            QCOMPARE(w->connection_panel->status_label()->text(),
                     QStringLiteral("Status: ") + line);
        }
        QVERIFY(w->connection_panel->connect_button()->isEnabled());
        QVERIFY(!w->connection_panel->disconnect_button()->isEnabled());
    }

    // An exchange under way is given up by the user (Cancel, Disconnect) or by the window's
    // close: its connection is closed, and nothing is set up.
    void abandoned_data()
    {
        QTest::addColumn<bool>("window_connects");
        QTest::addColumn<QString>("by");
        QTest::newRow("window connects, Cancel") << true << "cancel";
        QTest::newRow("window connects, close") << true << "close";
        QTest::newRow("peer connects, Disconnect") << false << "disconnect";
        QTest::newRow("peer connects, close") << false << "close";
        QTest::newRow("peer connects, a newer connection") << false << "newer";
    }
    void abandoned()
    {
        QFETCH(bool, window_connects);
        QFETCH(QString, by);
        // Only the user, or the window, ends the exchange here.
        tunables::capabilities_wait_ms = 600000;
        ConsoleCapture console;
        auto w = open_test_window(QStringLiteral("Quill"), downloads.path());
        std::unique_ptr<Quillmoor> other;
        if (by != QLatin1String("close")) {
            // Disconnect needs a connection; a newer one comes from another window.
            other = open_test_window(QStringLiteral("Other"), downloads.path());
            // Only the Disconnect row needs a finished connection in place beforehand; for "newer"
            // the second window stays unconnected until the exchange is under way.
            if (by == QLatin1String("disconnect"))
                QVERIFY(connect_windows(*other, *w));
        }
        net::Socket server;
        net::Socket peer;
        std::uint8_t type = 0;
        std::string payload;
        if (window_connects) {
            server = listening_socket();
            start_connect(*w, server.local_port());
            peer = accept_one(server);
            QVERIFY(peer.valid());
            QVERIFY(read_packet(peer, type, payload));
            send_raw(peer, packet_bytes(DataPacketType::HELLO));
        } else {
            peer = net::tcp_connect("127.0.0.1", w->server_port, WAIT_MS);
            send_raw(peer, packet_bytes(DataPacketType::HELLO));
            QVERIFY(read_packet(peer, type, payload));
        }
        // Our CAPABILITIES came; theirs never will.
        QVERIFY(read_packet(peer, type, payload));
        QCOMPARE(type, static_cast<std::uint8_t>(DataPacketType::CAPABILITIES));

        if (by == QLatin1String("cancel")) {
            // The connector counts as busy through the handshake, not only until the socket is
            // connected, so Cancel still applies at this point.
            QVERIFY(w->connector.busy());
            QCOMPARE(w->connection_panel->connect_button()->text(), QStringLiteral("Cancel"));
            w->connection_panel->connect_button()->click();
            // Compared without polling: the click itself must cancel the attempt, put up the text
            // and free the connector.
            QCOMPARE(w->connection_panel->status_label()->text(),
                     QStringLiteral("Status: Connection attempt to 127.0.0.1:%1 cancelled")
                         .arg(server.local_port()));
            QVERIFY(!w->connector.busy());
        } else if (by == QLatin1String("disconnect")) {
            // The window has two connections now, the finished one with the other window and the
            // half-open one with `peer`. The check after the branches looks at the second, so
            // Disconnect has to end both.
            w->connection_panel->disconnect_button()->click();
            QVERIFY(w->connection_panel->status_label()->text().startsWith(
                QStringLiteral("Status: Disconnected - server still listening on port ")));
        } else if (by == QLatin1String("newer")) {
            // The newer connection goes through its whole opening while `peer` is still stuck in
            // its own, so a pending exchange must not hold up another.
            QVERIFY(connect_windows(*other, *w));
        } else {
            w->close();
        }
        // The common result of all five rows: the half-open connection is closed from the window's
        // side, since the test never closes `peer` itself.
        QVERIFY(sees_end(peer));
        if (by == QLatin1String("newer")) {
            // The newer connection must be the one in use, with its own capabilities, untouched by
            // the closing of the older.
            QCOMPARE(w->chat_tab->peer_nickname(), QStringLiteral("Other"));
            QVERIFY(w->peer_connection->peer_capabilities());
        } else {
            QVERIFY(!w->peer_socket());
        }
        // Nothing was said about a failure: the user (or the window) gave it up.
        QVERIFY(
            console_line_starting(console, QStringLiteral("Extension handshake with ")).isEmpty());
    }
};

// The class with Q_OBJECT is defined in a .cpp, so the generated moc code is included below it,
// where the class is already known.
QUILLMOOR_TEST_MAIN(TestHello)
#include "test_hello.moc"
