/*
 * Runs TLS channels entirely in memory: ciphertext leaves one side through take_output() and
 * enters the other through feed(), which returns the plaintext it could decrypt. pump() carries
 * bytes between two channels until both are quiet, while RawClient plays a peer built on bare
 * OpenSSL. No socket or event loop takes part, so a test decides exactly which bytes arrive and
 * when, down to half a record.
 */
#include <memory>
#include <string>

#include <QTest>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "net/tls_channel.h"

using net::TlsChannel;
using net::TlsError;

namespace {

// Moves what each side has for the other until neither has anything; returns the plaintext
// that each side received.
struct Pumped {
    std::string at_client;
    std::string at_server;
};
Pumped pump(TlsChannel &client, TlsChannel &server)
{
    Pumped got;
    // The cap ends the exchange even if two sides keep answering each other. Both outputs are
    // taken before either is fed, so a reply travels in the following round.
    for (int round = 0; round < 100; ++round) {
        const std::string to_server = client.take_output();
        const std::string to_client = server.take_output();
        if (to_server.empty() && to_client.empty())
            break;
        got.at_server += server.feed(to_server.data(), to_server.size());
        got.at_client += client.feed(to_client.data(), to_client.size());
    }
    return got;
}

// Made at the first call and then shared by the tests, so the key is generated once and
// comparisons always see the same certificate.
const net::TlsIdentity &identity_a()
{
    static const net::TlsIdentity id = net::make_self_signed_identity("a");
    return id;
}
const net::TlsIdentity &identity_b()
{
    static const net::TlsIdentity id = net::make_self_signed_identity("b");
    return id;
}

// A client made directly with OpenSSL, for what our own channel never does: presenting no
// certificate, or flooding the server with KeyUpdates.
class RawClient {
public:
    explicit RawClient(const net::TlsIdentity *identity)
    {
        ctx = SSL_CTX_new(TLS_method());
        // KeyUpdate messages exist only from TLS 1.3 on.
        SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
        // The server's certificate is self-signed, and this client accepts it unchecked; the tests
        // are about what the server refuses.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        if (identity) {
            // With -1 the BIO reads up to the terminating zero, and it does not copy: the
            // identity's text has to stay in place until it has been parsed.
            BIO *c = BIO_new_mem_buf(identity->certificate_pem.data(), -1);
            BIO *k = BIO_new_mem_buf(identity->private_key_pem.data(), -1);
            X509 *cert = PEM_read_bio_X509(c, nullptr, nullptr, nullptr);
            EVP_PKEY *key = PEM_read_bio_PrivateKey(k, nullptr, nullptr, nullptr);
            SSL_CTX_use_certificate(ctx, cert);
            SSL_CTX_use_PrivateKey(ctx, key);
            // The context holds its own references to certificate and key, so the local ones are
            // given up here.
            X509_free(cert);
            EVP_PKEY_free(key);
            BIO_free(c);
            BIO_free(k);
        }
        ssl = SSL_new(ctx);
        in = BIO_new(BIO_s_mem());
        out = BIO_new(BIO_s_mem());
        // An empty input must mean "nothing yet" and not the end of the stream, or the handshake
        // would fail while it waits for the server's answer.
        BIO_set_mem_eof_return(in, -1);
        // Passes ownership of both BIOs to `ssl`, which is why the destructor does not free them.
        SSL_set_bio(ssl, in, out);
        SSL_set_connect_state(ssl);
    }
    ~RawClient()
    {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    std::string output()
    {
        std::string bytes;
        char buffer[4096];
        int got;
        while ((got = BIO_read(out, buffer, sizeof buffer)) > 0)
            bytes.append(buffer, static_cast<std::size_t>(got));
        return bytes;
    }
    // The read after the handshake step makes OpenSSL process what the server sends afterwards,
    // such as session tickets. Decrypted data is dropped.
    void input(const std::string &bytes)
    {
        BIO_write(in, bytes.data(), static_cast<int>(bytes.size()));
        SSL_do_handshake(ssl);
        char buffer[256];
        std::size_t got = 0;
        SSL_read_ex(ssl, buffer, sizeof buffer, &got);
    }
    // Runs the handshake against `server`; true when the server did not refuse it.
    bool handshake(TlsChannel &server)
    {
        // A TLS 1.3 client is finished before the server has judged its certificate, so the
        // outcome is taken from the server: a TlsError from feed() is the refusal. True says no
        // more than that none was thrown.
        try {
            for (int round = 0; round < 20; ++round) {
                SSL_do_handshake(ssl);
                const std::string to_server = output();
                if (to_server.empty() && !server.has_output())
                    return true;
                server.feed(to_server.data(), to_server.size());
                input(server.take_output());
            }
        } catch (const TlsError &) {
            return false;
        }
        return true;
    }
    SSL_CTX *ctx;
    SSL *ssl;
    BIO *in;
    BIO *out;
};

} // namespace

class TestTlsChannel : public QObject {
    Q_OBJECT
private slots:
    void handshake_and_data_both_ways();
    void garbage_is_refused();
    void client_without_certificate_is_refused();
    void key_update_flood_is_refused();
    void close_and_truncation();
};

void TestTlsChannel::handshake_and_data_both_ways()
{
    TlsChannel client(TlsChannel::Role::Client, identity_a());
    TlsChannel server(TlsChannel::Role::Server, identity_b());
    // Only the client is started, as it speaks first; the server answers what it is fed.
    client.start();
    pump(client, server);
    QVERIFY(client.handshake_done());
    QVERIFY(server.handshake_done());
    // Each side sees the other's certificate, as it was made.
    QCOMPARE(server.peer_certificate_der(), net::certificate_der(identity_a().certificate_pem));
    QCOMPARE(client.peer_certificate_der(), net::certificate_der(identity_b().certificate_pem));
    QVERIFY(QByteArray::fromStdString(client.description()).startsWith("TLSv1.3 "));

    // More than one record each way, interleaved: the ciphertext holds no plaintext.
    const std::string big(1 << 20, 'q');
    client.write(big);
    server.write("hello from the server");
    // Taken by hand so that the ciphertext can be searched. What the server decrypts from it is
    // joined with whatever the pump still delivers.
    const std::string wire = client.take_output();
    QVERIFY(wire.find("qqqqqqqq") == std::string::npos);
    std::string at_server = server.feed(wire.data(), wire.size());
    const Pumped rest = pump(client, server);
    at_server += rest.at_server;
    QCOMPARE(at_server.size(), big.size());
    QVERIFY(at_server == big);
    QCOMPARE(rest.at_client, std::string("hello from the server"));
}

void TestTlsChannel::garbage_is_refused()
{
    TlsChannel server(TlsChannel::Role::Server, identity_b());
    const std::string garbage = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    QVERIFY_THROWS_EXCEPTION(TlsError, server.feed(garbage.data(), garbage.size()));
    QVERIFY(!server.handshake_done());
}

void TestTlsChannel::client_without_certificate_is_refused()
{
    TlsChannel server(TlsChannel::Role::Server, identity_b());
    RawClient anonymous(nullptr);
    QVERIFY(!anonymous.handshake(server));
    QVERIFY(server.peer_certificate_der().empty());

    // The counterpart: the same kind of client with a certificate gets through, so the refusal
    // above is due to the missing one. It needs a new server, since the first has already failed.
    TlsChannel server2(TlsChannel::Role::Server, identity_b());
    RawClient known(&identity_a());
    QVERIFY(known.handshake(server2));
    QVERIFY(server2.handshake_done());
}

void TestTlsChannel::key_update_flood_is_refused()
{
    TlsChannel server(TlsChannel::Role::Server, identity_b());
    RawClient client(&identity_a());
    QVERIFY(client.handshake(server));
    bool refused = false;
    for (int i = 0; i < 2 * TlsChannel::MAX_POST_HANDSHAKE_MESSAGES && !refused; ++i) {
        // This call only schedules the KeyUpdate; the write after it sends the message together
        // with a data record. NOT_REQUESTED asks the server for no update in return.
        SSL_key_update(client.ssl, SSL_KEY_UPDATE_NOT_REQUESTED);
        SSL_write(client.ssl, "x", 1);
        const std::string bytes = client.output();
        try {
            server.feed(bytes.data(), bytes.size());
        } catch (const TlsError &) {
            refused = true;
        }
    }
    QVERIFY(refused);
}

void TestTlsChannel::close_and_truncation()
{
    TlsChannel client(TlsChannel::Role::Client, identity_a());
    TlsChannel server(TlsChannel::Role::Server, identity_b());
    client.start();
    pump(client, server);

    // Half a record: nothing comes out yet, and the stream is not closed (a reader that now
    // meets the end of the stream knows that the last record was cut short).
    client.write("cut short");
    const std::string record = client.take_output();
    QVERIFY(server.feed(record.data(), record.size() / 2).empty());
    QVERIFY(!server.closed());
    // Subtracting the first half also covers an odd size: 31 bytes are fed as 15 and then 16.
    QCOMPARE(server.feed(record.data() + record.size() / 2, record.size() - record.size() / 2),
             std::string("cut short"));

    // The closing notice carries no plaintext; it is what lets the server tell an orderly end from
    // a stream that was cut off.
    client.close();
    const std::string notify = client.take_output();
    QVERIFY(server.feed(notify.data(), notify.size()).empty());
    QVERIFY(server.closed());
}

QTEST_APPLESS_MAIN(TestTlsChannel)
#include "test_tls_channel.moc"
