/*
 * Tests encrypted connections over loopback with real windows, a relay that records the bytes
 * between two of them, and a scripted peer that speaks the packet protocol and TLS on a raw
 * socket. The windows handle their events on the test's own thread, so the test waits through
 * qWaitFor or the QTRY macros, which keep the event loop running; a plain blocking wait would stop
 * the windows from answering. The scripted peer first exchanges HELLO and CAPABILITIES in the
 * clear and then hands its socket to ScriptedTls. Hooks, tunables and the stored setting are
 * shared by the whole process, so cleanup puts them back after each test.
 */
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QtTest>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "app/app_constants.h"
#include "common/settings_store.h"
#include "common/tunables.h"
#include "connection/device_identity.h"
#include "connection/hello.h"
#include "connection/peer_connection.h"
#include "connection/peer_trust.h"
#include "net/extension_packet.h"
#include "net/packet.h"
#include "net/socket_layer.h"
#include "net_test_util.h"
#include "support/test_env.h"
#include "support/test_windows.h"
#include "transfer_fixture.h"
#include "ui/ui_hooks.h"

// Encryption between two Quillmoor peers, with real loopback sockets: two windows, the
// setting that refuses peers that do not encrypt, a capture of what crosses the wire, and a
// scripted peer that breaks the TLS handshake or the records after it.

namespace {

// Upper limit of a wait in milliseconds. A wait ends as soon as its condition holds, so the full
// 20 seconds are spent only when something fails.
constexpr int WAIT_MS = 20000;

std::string packet_bytes(DataPacketType type, std::string_view payload = {})
{
    return packet::encode_packet(type, payload);
}

void send_raw(net::Socket &sock, const std::string &bytes)
{
    sock.send_all(bytes.data(), bytes.size());
}

// The same for a scripted peer whose connection the window may already have closed.
void send_if_open(net::Socket &sock, const std::string &bytes)
{
    try {
        send_raw(sock, bytes);
    } catch (const net::NetError &) {
        // Seen by the test through the end of the stream.
    }
}

// One whole packet in the clear, once it has arrived (the windows served meanwhile).
bool read_packet(net::Socket &sock, std::uint8_t &type, std::string &payload)
{
    // The header is read once all of its bytes are waiting. Reading earlier could block this
    // thread, and the window that is to send the rest with it.
    if (!QTest::qWaitFor([&] { return bytes_waiting(sock) >= packet::HEADER_SIZE; }, WAIT_MS))
        return false;
    const packet::Header header =
        packet::decode_header(read_exact(sock, packet::HEADER_SIZE).data());
    type = header.type;
    // The payload may arrive later than its header, so it gets a wait of its own. A packet without
    // payload has length 0 and passes at once.
    if (!QTest::qWaitFor([&] { return bytes_waiting(sock) >= header.length; }, WAIT_MS))
        return false;
    payload = read_exact(sock, header.length);
    return true;
}

// True once the other side has ended the connection.
bool sees_end(net::Socket &sock)
{
    return QTest::qWaitFor(
        [&] {
            char buffer[4096];
            try {
                // Bytes still waiting are read and dropped first, because the end of the stream
                // shows only behind the last of them.
                while (bytes_waiting(sock) > 0)
                    sock.recv_some(buffer, sizeof buffer);
                return sock.peek(buffer, 1, 0) == 0;
            } catch (const net::NetError &e) {
                // A timeout means that the connection is open but silent, so the wait goes on.
                // Other errors, such as a reset, count as an end just like an orderly close.
                return e.kind() != net::ErrorKind::Timeout;
            }
        },
        WAIT_MS);
}

QString chat_of(const Quillmoor &w)
{
    return w.chat_tab->chat_display()->toPlainText();
}

QString status_of(const Quillmoor &w)
{
    return w.connection_panel->status_label()->text();
}

bool console_has(const ConsoleCapture &console, const QString &part)
{
    for (const QString &line : console.lines())
        if (line.contains(part))
            return true;
    return false;
}

// Certificates a Quillmoor peer would never present.
enum class CertKind { None, Good, Expired, SignedByAnother };

// A certificate and its private key as PEM text. The key belongs to the certificate for
// SignedByAnother too; there just the signature comes from a different key.
struct Identity {
    std::string cert_pem;
    std::string key_pem;
};

std::string pem_of(X509 *cert)
{
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char *data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text has to be copied out before
    // BIO_free.
    const long size = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return out;
}

std::string pem_of(EVP_PKEY *key)
{
    BIO *bio = BIO_new(BIO_s_mem());
    // No cipher and no passphrase are given, so the key is written as plain PEM and ScriptedTls
    // can read it back without a passphrase.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return out;
}

// Good comes from the program's own generator. The other kinds are assembled by hand, so that one
// property can be wrong while the rest of the certificate stays well formed.
Identity make_identity(CertKind kind)
{
    if (kind == CertKind::Good) {
        const net::TlsIdentity made = net::make_self_signed_identity("scripted");
        return {made.certificate_pem, made.private_key_pem};
    }
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    // This second key does nothing but sign, and its public half appears nowhere. With
    // SignedByAnother the signature therefore cannot be verified with the key that the certificate
    // carries.
    EVP_PKEY *other = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    X509 *cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_set_version(cert, X509_VERSION_3);
    // Times are in seconds from now, 86400 to a day. The certificate starts three days ago, so the
    // expired one was valid for two days and its dates are in the right order.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3 * 86400);
    // Expired yesterday, or valid for a day.
    X509_gmtime_adj(X509_getm_notAfter(cert), kind == CertKind::Expired ? -86400 : 86400);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>("scripted"), -1, -1, 0);
    // Issuer and subject are the same name, so the certificate presents itself as self-signed and
    // its signature is checked against its own key.
    X509_set_issuer_name(cert, name);
    // Signing comes last because the signature covers all the fields set above. Ed25519 takes no
    // separate digest, hence the null; naming one would make the call fail.
    X509_sign(cert, kind == CertKind::SignedByAnother ? other : key, nullptr);
    Identity identity{pem_of(cert), pem_of(key)};
    X509_free(cert);
    EVP_PKEY_free(key);
    EVP_PKEY_free(other);
    return identity;
}

// A TLS 1.3 client of our own making on a raw socket, with whatever certificate (or none) a
// test wants it to present, and the records it writes in its hands.
class ScriptedTls {
public:
    // Sets up a client whose TLS bytes pass through two memory buffers and not the socket itself.
    // That leaves flush, pull and send_packet to decide when bytes move and how many of them.
    ScriptedTls(net::Socket &sock, CertKind kind) : sock(sock)
    {
        ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
        // The client takes whatever certificate the window presents; what is tested is how the
        // window judges the client's.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        // With None the context has no certificate, and a TLS 1.3 client then answers a
        // certificate request with an empty list.
        if (kind != CertKind::None) {
            const Identity identity = make_identity(kind);
            BIO *cert_bio = BIO_new_mem_buf(identity.cert_pem.data(),
                                            static_cast<int>(identity.cert_pem.size()));
            X509 *cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
            BIO *key_bio =
                BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size()));
            EVP_PKEY *key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
            // The context takes its own references to the certificate and the key, so the local
            // ones can be freed below. The two match for all kinds, so OpenSSL accepts the pair
            // even when the signature is foreign.
            SSL_CTX_use_certificate(ctx, cert);
            SSL_CTX_use_PrivateKey(ctx, key);
            X509_free(cert);
            EVP_PKEY_free(key);
            BIO_free(cert_bio);
            BIO_free(key_bio);
        }
        ssl = SSL_new(ctx);
        in = BIO_new(BIO_s_mem());
        out = BIO_new(BIO_s_mem());
        // With -1 an empty input buffer means "try again later". An end of file here would make
        // the handshake fail while the window's answer is still on its way.
        BIO_set_mem_eof_return(in, -1);
        // This hands both BIOs to ssl, and SSL_free releases them with it. The members in and out
        // are then plain pointers, not to be freed separately.
        SSL_set_bio(ssl, in, out);
        SSL_set_connect_state(ssl);
    }
    ~ScriptedTls()
    {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }

    // Runs the handshake (the window served meanwhile); false when it did not finish.
    bool handshake()
    {
        return QTest::qWaitFor(
            [&] {
                const int ret = SSL_do_handshake(ssl);
                // Flushed even when the handshake has just finished: the client's last messages,
                // its certificate among them, are still in the out buffer then. Returning first
                // would leave the window waiting for them.
                flush();
                if (ret == 1)
                    return true;
                pull();
                return false;
            },
            WAIT_MS);
    }
    // Encrypts a packet of ours into records, and sends them (all, or their first `keep`
    // bytes).
    void send_packet(DataPacketType type, std::string_view payload,
                     std::size_t keep = std::string::npos)
    {
        const std::string plain = packet_bytes(type, payload);
        SSL_write(ssl, plain.data(), static_cast<int>(plain.size()));
        // The out buffer is emptied completely even when just a part is sent, so the cut-off rest
        // cannot slip out with a later packet.
        std::string records = take();
        send_if_open(sock, records.substr(0, keep));
    }
    // New keys, unasked for by the peer; sent at once.
    void key_update()
    {
        // This call merely schedules the update; SSL_do_handshake below writes the message into
        // the out buffer. As no update is requested in return, the messages can be sent one after
        // another without reading anything in between.
        SSL_key_update(ssl, SSL_KEY_UPDATE_NOT_REQUESTED);
        SSL_do_handshake(ssl);
        flush();
    }

private:
    std::string take()
    {
        std::string bytes;
        char buffer[16384];
        int got = 0;
        // An empty buffer gives zero or less, which ends the loop. Output larger than 16384 bytes
        // takes several rounds.
        while ((got = BIO_read(out, buffer, sizeof buffer)) > 0)
            bytes.append(buffer, static_cast<std::size_t>(got));
        return bytes;
    }
    void flush()
    {
        const std::string bytes = take();
        if (!bytes.empty())
            send_if_open(sock, bytes);
    }
    // Moves what the window has sent so far into the in buffer and returns without waiting for
    // more. Partial records are fine: OpenSSL keeps them and asks again on the next round of
    // handshake.
    void pull()
    {
        char buffer[16384];
        try {
            while (bytes_waiting(sock) > 0) {
                const std::size_t got = sock.recv_some(buffer, sizeof buffer);
                if (got == 0)
                    return;
                BIO_write(in, buffer, static_cast<int>(got));
            }
        } catch (const net::NetError &) {
            // The window closed the connection.
        }
    }

    // Borrowed from the test, which goes on using the socket after this client is gone.
    net::Socket &sock;
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    BIO *in = nullptr;
    BIO *out = nullptr;
};

// A TCP relay between a window that connects and the window it is meant for, recording every
// byte that crosses it: what someone on the network would see.
class RecordingRelay {
public:
    // Listens on a free port chosen by the system and relays one connection on a thread of its
    // own, so bytes keep moving while the test's thread runs the windows. The port is set before
    // the thread starts and can be read as soon as the constructor returns.
    explicit RecordingRelay(int target_port)
    {
        server = net::Socket::tcp();
        server.bind(0, true);
        server.listen(1);
        port = server.local_port();
        accepter = std::thread([this, target_port] {
            // When nobody connects in time the thread simply ends, and the destructor can still
            // join it.
            if (!net::wait_readable(server.handle(), WAIT_MS))
                return;
            net::Socket from = server.accept();
            net::Socket to = net::tcp_connect("127.0.0.1", target_port, WAIT_MS);
            {
                // Both sockets are stored under one lock, so the destructor finds either both of
                // them or neither.
                const std::lock_guard<std::mutex> guard(lock);
                ends[0] = std::move(from);
                ends[1] = std::move(to);
            }
            // Each direction needs its own thread because recv blocks: this one carries the
            // answers, while the accepting thread pumps the other way. It is joined below, since
            // destroying a thread that is still joinable would terminate the program.
            std::thread back([this] { pump(ends[1], ends[0]); });
            pump(ends[0], ends[1]);
            back.join();
        });
    }
    ~RecordingRelay()
    {
        {
            // Shutting down both ends wakes the pumps from their reads, so that the join below can
            // return. The lock has to be released before that join, because a pump takes it to
            // record its last bytes.
            const std::lock_guard<std::mutex> guard(lock);
            for (net::Socket &end : ends)
                if (end.valid())
                    end.shutdown_both();
        }
        server.shutdown_both();
        accepter.join();
    }
    // Returns a copy made under the lock, as the pumps may still be appending.
    std::string recording() const
    {
        const std::lock_guard<std::mutex> guard(lock);
        return recorded;
    }
    int port = 0;

private:
    void pump(net::Socket &from, net::Socket &to)
    {
        char buffer[65536];
        try {
            for (;;) {
                const std::size_t got = from.recv_some(buffer, sizeof buffer);
                if (got == 0)
                    break;
                {
                    const std::lock_guard<std::mutex> guard(lock);
                    // Bytes are recorded before they are passed on, so whatever a window shows as
                    // received is already in the recording. The lock is released before sending,
                    // so a slow receiver in one direction does not hold up the other.
                    recorded.append(buffer, got);
                }
                to.send_all(buffer, got);
            }
        } catch (const net::NetError &) {
            // One end went: so does the relay.
        }
        // Ending both sockets also ends the other pump's read. That way the close of one window
        // reaches the other, and both threads finish.
        to.shutdown_both();
        from.shutdown_both();
    }

    net::Socket server;
    net::Socket ends[2];
    // Guards the recorded bytes and the filling of ends. It is mutable so that recording can stay
    // const.
    mutable std::mutex lock;
    std::string recorded;
    std::thread accepter;
};

} // namespace

class TestEncryption : public QObject {
    Q_OBJECT
private:
    // The first two are the folders handed to the first and the second window of a test, src holds
    // the files to send. init replaces them before each data row.
    std::unique_ptr<QTemporaryDir> down_a, down_b, src;

private slots:
    void init()
    {
        // The empty hook stands in for message boxes, which would otherwise wait for a click that
        // no test gives.
        ui_hooks::message_box = [](QWidget *, QMessageBox::Icon, const QString &, const QString &) {
        };
        down_a = std::make_unique<QTemporaryDir>();
        down_b = std::make_unique<QTemporaryDir>();
        src = std::make_unique<QTemporaryDir>();
    }
    void cleanup()
    {
        // The restoring is done here and not at the end of the tests, because a failed QVERIFY
        // returns from its test early while cleanup still runs.
        ui_hooks::reset();
        // "Only connect to peers that encrypt" is a stored setting: the next test starts without.
        SettingsStore(ORG_NAME, APP_NAME).set_only_encrypted_peers(false);
        // The tests change offer_tls or tls_handshake_ms for the whole process; without the reset
        // a row would pass its value on to the next.
        tunables::reset();
    }

    // Two windows encrypt, whichever connects; the peer's device ID is that of the
    // certificate it presented (one installation in this process: our own).
    void two_windows_data()
    {
        QTest::addColumn<bool>("a_connects");
        QTest::addColumn<bool>("offer_tls");
        QTest::newRow("a connects") << true << true;
        QTest::newRow("b connects") << false << true;
        QTest::newRow("encryption not offered") << true << false;
    }
    void two_windows()
    {
        QFETCH(bool, a_connects);
        QFETCH(bool, offer_tls);
        // Set before the windows open and valid for both of them, so in the last row neither side
        // offers encryption.
        tunables::offer_tls = offer_tls;
        ConsoleCapture console;
        auto a = open_test_window(QStringLiteral("Alice"), down_a->path());
        auto b = open_test_window(QStringLiteral("Bob"), down_b->path());
        QVERIFY(a->connection_panel->peer_trust() && a->connection_panel->peer_trust()->identity());
        QVERIFY(a_connects ? connect_windows(*a, *b) : connect_windows(*b, *a));
        const QString own_id = a->connection_panel->peer_trust()->identity()->device_id();
        for (Quillmoor *w : {a.get(), b.get()}) {
            QCOMPARE(w->peer_connection->peer_device_id(), offer_tls ? own_id : QString());
            QCOMPARE(w->peer_socket()->tls_channel() != nullptr, offer_tls);
            // Capabilities are exchanged without TLS as well, so a peer that does not encrypt can
            // still be told from one that sent none.
            QVERIFY(w->peer_connection->peer_capabilities());
        }
        const int encrypted_lines =
            static_cast<int>(console.lines().filter(QStringLiteral("Encrypted (TLSv1.3 ")).size());
        // Both windows write to the one captured console, so an encrypted connection leaves two
        // such lines, one from each side.
        QCOMPARE(encrypted_lines, offer_tls ? 2 : 0);
        b->chat_tab->chat_input()->setText(QStringLiteral("through the tunnel"));
        b->send_message();
        QTRY_VERIFY_WITH_TIMEOUT(chat_of(*a).contains(QStringLiteral("through the tunnel")),
                                 WAIT_MS);
    }

    // "Only connect to peers that encrypt" refuses a Quillmoor peer that does not offer
    // encryption, on the side where it is on, in either role; the chat, the status line and
    // the console say why.
    void only_encrypted_data()
    {
        QTest::addColumn<bool>("refusing_side_connects");
        QTest::addColumn<bool>("offer_tls");
        QTest::newRow("refuses an accepted peer") << false << false;
        QTest::newRow("refuses the peer it connects to") << true << false;
        QTest::newRow("both encrypt") << true << true;
    }
    void only_encrypted()
    {
        QFETCH(bool, refusing_side_connects);
        QFETCH(bool, offer_tls);
        tunables::offer_tls = offer_tls;
        ConsoleCapture console;
        auto strict = open_test_window(QStringLiteral("Strict"), down_a->path());
        auto other = open_test_window(QStringLiteral("Other"), down_b->path());
        QVERIFY(!strict->connection_panel->only_encrypted_box()->isChecked());
        // A click takes the same way as the user's, so the next check can expect the setting to be
        // stored and not just the box to be ticked.
        strict->connection_panel->only_encrypted_box()->click();
        QVERIFY(strict->settings->only_encrypted_peers());
        // The control row: when both sides encrypt, the strict window has to connect as usual.
        if (offer_tls) {
            QVERIFY(connect_windows(*strict, *other));
            QVERIFY(!strict->peer_connection->peer_device_id().isEmpty());
            return;
        }
        // One window connects and the other listens. The refusal is expected from the strict one
        // in either role, so the checks below name strict and other, not from and to.
        Quillmoor &from = refusing_side_connects ? *strict : *other;
        Quillmoor &to = refusing_side_connects ? *other : *strict;
        from.connection_panel->peer_ip_input()->setText(QStringLiteral("127.0.0.1"));
        from.connection_panel->peer_port_input()->setText(QString::number(to.server_port));
        from.connect_to_peer();
        const QString reason =
            QStringLiteral("the peer does not offer encryption, and only peers that encrypt "
                           "are allowed");
        QTRY_VERIFY_WITH_TIMEOUT(chat_of(*strict).contains(reason), WAIT_MS);
        // Start and end of the status are checked separately, because the port after the address
        // is not fixed when the other window connects.
        QVERIFY2(status_of(*strict).startsWith(QStringLiteral("Status: Refused 127.0.0.1:")),
                 qPrintable(status_of(*strict)));
        QVERIFY(status_of(*strict).endsWith(reason));
        QVERIFY(console_has(console, reason));
        QVERIFY(!strict->peer_socket());
        QVERIFY(!console.contains(QStringLiteral("Encrypted (TLSv1.3")));
        // The other side sees no connection that stays.
        QTRY_VERIFY_WITH_TIMEOUT(!other->peer_socket() && !other->connector.busy(), WAIT_MS);
        QVERIFY(strict->connection_panel->connect_button()->isEnabled());
        // The setting is kept for the next start.
        QVERIFY(open_test_window(QStringLiteral("Again"), down_a->path())
                    ->connection_panel->only_encrypted_box()
                    ->isChecked());
    }

    // What crosses the network between two Quillmoor peers holds neither the chat nor the
    // file's bytes, in either direction; in the clear (the control) it holds both.
    void capture_data()
    {
        QTest::addColumn<bool>("encrypted");
        QTest::newRow("encrypted") << true;
        QTest::newRow("in the clear") << false;
    }
    void capture()
    {
        QFETCH(bool, encrypted);
        tunables::offer_tls = encrypted;
        auto a = open_test_window(QStringLiteral("Alice"), down_a->path());
        auto b = open_test_window(QStringLiteral("Bob"), down_b->path());
        // The relay needs the port of the second window, so it is made after both. Declared last,
        // it is also destroyed first and closes the connection while the windows still exist.
        RecordingRelay relay(static_cast<int>(b->server_port));
        a->connection_panel->peer_ip_input()->setText(QStringLiteral("127.0.0.1"));
        a->connection_panel->peer_port_input()->setText(QString::number(relay.port));
        a->connect_to_peer();
        // Waiting for both nicknames shows that packets have passed through the relay in both
        // directions, and that the name searched for later has been sent.
        QTRY_VERIFY_WITH_TIMEOUT(a->peer_socket() && b->peer_socket() &&
                                     a->chat_tab->peer_nickname() == QStringLiteral("Bob") &&
                                     b->chat_tab->peer_nickname() == QStringLiteral("Alice"),
                                 WAIT_MS);
        QCOMPARE(!a->peer_connection->peer_device_id().isEmpty(), encrypted);

        const QString from_a = QStringLiteral("the password is swordfish-4711");
        const QString from_b = QStringLiteral("and mine is marlin-0815");
        a->chat_tab->chat_input()->setText(from_a);
        a->send_message();
        b->chat_tab->chat_input()->setText(from_b);
        b->send_message();
        // A file whose every 64 bytes name it, one each way.
        QByteArray marker = QByteArrayLiteral("FILE-BYTES-1f6c-in-the-clear-would-show-up-here.");
        // The text has 48 characters and is filled up with 16 '#' to 64. Repeated 5000 times, that
        // makes a file of 320000 bytes.
        marker.append(QByteArray(64 - marker.size(), '#'));
        const QString a_file = QDir(src->path()).filePath(QStringLiteral("a.bin"));
        const QString b_file = QDir(src->path()).filePath(QStringLiteral("b.bin"));
        for (const QString &path : {a_file, b_file}) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(marker.repeated(5000));
        }
        const int a_id = send_path(*a, a_file);
        const int b_id = send_path(*b, b_file);
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*a, a_id), QStringLiteral("Delivered"), WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*b, b_id), QStringLiteral("Delivered"), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(chat_of(*b).contains(from_a) && chat_of(*a).contains(from_b),
                                 WAIT_MS);
        // The received files must equal the sent ones. Otherwise a broken transfer could pass for
        // an encrypted one, since its bytes would be absent from the recording too.
        QCOMPARE(file_bytes(QDir(down_b->path()).filePath(QStringLiteral("a.bin"))),
                 file_bytes(a_file));
        QCOMPARE(file_bytes(QDir(down_a->path()).filePath(QStringLiteral("b.bin"))),
                 file_bytes(b_file));

        const std::string seen = relay.recording();
        // Two files of 5000 times 64 bytes have crossed, so more than 640000 bytes must be there.
        // An empty recording would satisfy the encrypted row without proving anything.
        QVERIFY(seen.size() > 2 * 5000 * 64);
        for (const QString &text :
             {from_a, from_b, QStringLiteral("a.bin"), QStringLiteral("Alice")}) {
            const bool found = seen.find(text.toStdString()) != std::string::npos;
            // In the encrypted row none of the texts may be found, in the clear row all of them
            // must be; the second shows that the search itself works.
            QVERIFY2(found != encrypted, qPrintable(text));
        }
        // The first 24 characters of the marker are enough. They recur every 64 bytes, so a packet
        // border that cuts one copy cannot hide them all.
        QCOMPARE(seen.find(marker.left(24).toStdString()) != std::string::npos, !encrypted);
    }

    // A peer that breaks the TLS handshake, or the records after it: a clear console line
    // and status, the connection closed, and the listen server goes on serving a real peer,
    // also one that connects while the bad one is under way.
    void bad_peer_data()
    {
        // The column connects says whether the window takes the scripted peer as its current
        // connection, which decides the status line to expect. Rows with an empty reason end early
        // in bad_peer, before the reason is looked for.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("connects");
        QTest::newRow("garbage after the hello") << "garbage"
                                                 << "failed: TLS handshake failed: " << false;
        QTest::newRow("stalled handshake") << "stall"
                                           << "TLS handshake timed out" << false;
        // A newer connection ends the exchanges of older ones.
        QTest::newRow("stalled handshake, a real peer meanwhile")
            << "stall meanwhile" << QString() << false;
        QTest::newRow("no certificate") << "no certificate"
                                        << "peer did not return a certificate" << false;
        QTest::newRow("certificate signed by another key") << "foreign signature"
                                                           << "certificate verify failed" << false;
        // An identity is its certificate's digest: its dates say nothing about it.
        QTest::newRow("expired certificate") << "expired" << QString() << true;
        QTest::newRow("flood of KeyUpdates") << "flood"
                                             << "post-handshake messages within a minute" << true;
        QTest::newRow("record cut at the close") << "truncated"
                                                 << "the connection ended inside a record" << true;
    }
    void bad_peer()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        QFETCH(bool, connects);
        // Shortened for the plain stall alone. In "stall meanwhile" the close should come from the
        // newer connection and not from the time limit.
        if (kind == QLatin1String("stall"))
            tunables::tls_handshake_ms = 1500;
        ConsoleCapture console;
        auto w = open_test_window(QStringLiteral("Quill"), down_a->path());
        auto real = open_test_window(QStringLiteral("Real"), down_b->path());

        net::Socket peer = net::tcp_connect("127.0.0.1", w->server_port, WAIT_MS);
        send_raw(peer, packet_bytes(DataPacketType::HELLO));
        std::uint8_t type = 0;
        std::string payload;
        QVERIFY(read_packet(peer, type, payload));
        QCOMPARE(type, static_cast<std::uint8_t>(DataPacketType::HELLO));
        QVERIFY(read_packet(peer, type, payload));
        QCOMPARE(type, static_cast<std::uint8_t>(DataPacketType::CAPABILITIES));
        QVERIFY(extension::decode_capabilities(payload).has(extension::CAP_TLS));
        // This ends the part in the clear: both sides have now offered TLS, so the window takes
        // the next bytes from this socket as a TLS handshake.
        send_raw(peer, packet_bytes(DataPacketType::CAPABILITIES,
                                    extension::encode_capabilities(
                                        hello::own_capabilities(std::string(16, 's'), true))));

        if (kind == QLatin1String("garbage")) {
            // These bytes are no ClientHello, so the window's handshake fails on them.
            send_raw(peer, std::string(300, '\x17'));
        } else if (kind == QLatin1String("stall")) {
            // Says nothing.
        } else if (kind == QLatin1String("stall meanwhile")) {
            // A real peer is served while this one says nothing, and this one is closed.
            QVERIFY(connect_windows(*real, *w));
            QVERIFY(sees_end(peer));
            QVERIFY(!w->peer_connection->peer_device_id().isEmpty());
            QCOMPARE(w->chat_tab->peer_nickname(), QStringLiteral("Real"));
            return;
        } else {
            // The flood and the cut record get a good certificate, because their fault comes after
            // the handshake.
            const CertKind cert = kind == QLatin1String("no certificate") ? CertKind::None
                                  : kind == QLatin1String("foreign signature")
                                      ? CertKind::SignedByAnother
                                  : kind == QLatin1String("expired") ? CertKind::Expired
                                                                     : CertKind::Good;
            ScriptedTls tls(peer, cert);
            // This succeeds even for the certificates that the window refuses: a TLS 1.3 client is
            // done once it has sent its own last messages, before the server has judged them. The
            // refusal shows later, as the end of the connection.
            QVERIFY(tls.handshake());
            // After a refused certificate the connection may already be closed, which send_if_open
            // puts up with. In the other rows the nickname shows that the encrypted records are
            // being read.
            tls.send_packet(DataPacketType::NICKNAME, "Scripted");
            if (connects)
                QTRY_VERIFY_WITH_TIMEOUT(w->chat_tab->peer_nickname() == QStringLiteral("Scripted"),
                                         WAIT_MS);
            // The expired certificate is accepted and yields a device ID. The connection stays up,
            // so the checks below, which expect it to end, do not apply.
            if (kind == QLatin1String("expired")) {
                QVERIFY(!w->peer_connection->peer_device_id().isEmpty());
                return;
            }
            if (kind == QLatin1String("flood")) {
                // Twice the limit, sent without a pause, so the limit is passed well within the
                // minute. Later updates may meet a closed connection, which is no error here.
                for (int i = 0; i < 2 * net::TlsChannel::MAX_POST_HANDSHAKE_MESSAGES; ++i)
                    tls.key_update();
            } else if (kind == QLatin1String("truncated")) {
                // A chat text of 1000 bytes encrypts to more than 1000 bytes of records, and the
                // first 100 are sent. The shutdown then leaves the window with a record whose rest
                // never comes.
                tls.send_packet(DataPacketType::CHAT, std::string(1000, 'x'), 100);
                peer.shutdown_both();
            }
            QVERIFY(sees_end(peer));
        }
        // The garbage and stall rows check the end here for the first time. For the TLS rows it is
        // a repeat, and a stream that has ended still reads as ended.
        QVERIFY(sees_end(peer));
        QTRY_VERIFY2_WITH_TIMEOUT(console_has(console, reason),
                                  qPrintable(console.lines().join(QLatin1Char('\n'))), WAIT_MS);
        if (connects) {
            // It was the current connection: lost, in the status line.
            QTRY_VERIFY_WITH_TIMEOUT(status_of(*w).contains(reason), WAIT_MS);
            QVERIFY(status_of(*w).endsWith(
                QStringLiteral(" - server still listening on port %1").arg(w->server_port)));
            QVERIFY(!w->peer_socket());
        } else {
            // The scripted peer never became the current connection, so the status speaks of a
            // failed handshake and not of a lost connection. The port after the address is the
            // peer's own and varies, hence the separate check of the reason.
            QVERIFY2(status_of(*w).startsWith(QStringLiteral("Status: Extension handshake with "
                                                             "127.0.0.1:")),
                     qPrintable(status_of(*w)));
            QVERIFY(status_of(*w).contains(reason));
            QVERIFY(!w->peer_socket());
        }
        // The listen server goes on: a real peer is served.
        QVERIFY(connect_windows(*real, *w));
        QVERIFY(!w->peer_connection->peer_device_id().isEmpty());
        real->chat_tab->chat_input()->setText(QStringLiteral("still here"));
        real->send_message();
        QTRY_VERIFY_WITH_TIMEOUT(chat_of(*w).contains(QStringLiteral("still here")), WAIT_MS);
    }
};

QUILLMOOR_TEST_MAIN(TestEncryption)
#include "test_encryption.moc"
