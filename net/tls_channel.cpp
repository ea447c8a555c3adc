#include "net/tls_channel.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace net {

namespace {

// The most plaintext one TLS record carries.
constexpr std::size_t RECORD_BYTES = 16384;

// AES and carry-less multiplication in the processor: what makes AES-GCM fast.
bool has_aes_instructions()
{
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#else
    return true; // elsewhere (64-bit ARM) AES instructions are the rule
#endif
}

std::string openssl_error_text()
{
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty())
            text += "; ";
        text += buffer;
    }
    return text;
}

[[noreturn]] void fail(const std::string &what)
{
    const std::string detail = openssl_error_text();
    throw TlsError(detail.empty() ? what : what + ": " + detail);
}

// Identities are self-signed and pinned by their digest once the handshake is done, so no
// authority's word counts here. Neither does the validity period: an expired (or not yet
// valid) certificate is accepted, since its digest names the identity whatever its dates say,
// the key proved itself in the handshake, and a wrong clock on one of two desktops must not
// part them. What is refused is anything but one well-formed self-signed certificate: a
// chain, extensions that do not parse, or a signature that its own key did not make.
int check_self_signed(int, X509_STORE_CTX *store)
{
    X509 *cert = X509_STORE_CTX_get_current_cert(store);
    STACK_OF(X509) *sent = X509_STORE_CTX_get0_untrusted(store);
    if (!cert || (sent && sk_X509_num(sent) != 1))
        return 0;
    if (X509_get_extension_flags(cert) & EXFLAG_INVALID)
        return 0;
    EVP_PKEY *key = X509_get0_pubkey(cert);
    return key && X509_verify(cert, key) == 1 ? 1 : 0;
}

// Counts the handshake messages that arrive after the handshake (KeyUpdate, tickets, ...).
void message_seen(int write_p, int, int content_type, const void *, size_t, SSL *, void *arg)
{
    // OpenSSL is back "in a handshake" while it handles such a message: the channel's own
    // mark of a finished handshake tells them apart.
    auto *count = static_cast<TlsChannel::PostHandshakeCount *>(arg);
    if (write_p || content_type != SSL3_RT_HANDSHAKE || !count->handshake_done)
        return;
    const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count();
    if (count->messages == 0 ||
        now_ms - count->window_start_ms > TlsChannel::POST_HANDSHAKE_WINDOW_MS) {
        count->window_start_ms = now_ms;
        count->messages = 0;
    }
    ++count->messages;
}

// The channel's BIO: reads take ciphertext from the channel's input buffer, writes append
// records to its output buffer. A memory BIO would cost two more copies of every byte (into
// the BIO, and out of it again) and a clearing of its buffer as it grows.
int channel_bio_write(BIO *bio, const char *data, size_t size, size_t *written)
{
    auto *buffers = static_cast<TlsChannel::Buffers *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (size > 0)
        std::memcpy(buffers->pending.tail(size), data, size);
    buffers->pending.commit(size);
    *written = size;
    return 1;
}

int channel_bio_read(BIO *bio, char *out, size_t size, size_t *read)
{
    auto *buffers = static_cast<TlsChannel::Buffers *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const std::size_t left = buffers->input.size() - buffers->taken;
    if (left == 0) {
        // "Wait for more", not the end of the stream: the stream's end is the reader's to see.
        BIO_set_retry_read(bio);
        *read = 0;
        return 0;
    }
    const std::size_t n = std::min(left, size);
    std::memcpy(out, buffers->input.data() + buffers->taken, n);
    buffers->taken += n;
    *read = n;
    return 1;
}

long channel_bio_ctrl(BIO *bio, int command, long, void *)
{
    auto *buffers = static_cast<TlsChannel::Buffers *>(BIO_get_data(bio));
    switch (command) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_PENDING:
        return static_cast<long>(buffers->input.size() - buffers->taken);
    case BIO_CTRL_WPENDING:
        return static_cast<long>(buffers->pending.size());
    default:
        return 0;
    }
}

int channel_bio_create(BIO *bio)
{
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD *channel_bio_method()
{
    // Made once and kept for the program's life (a function-local static is made once even
    // when two threads ask at the same time).
    static BIO_METHOD *const method = [] {
        BIO_METHOD *m =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quillmoor channel");
        if (m) {
            BIO_meth_set_write_ex(m, channel_bio_write);
            BIO_meth_set_read_ex(m, channel_bio_read);
            BIO_meth_set_ctrl(m, channel_bio_ctrl);
            BIO_meth_set_create(m, channel_bio_create);
        }
        return m;
    }();
    return method;
}

struct BioFree {
    void operator()(BIO *bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::string bio_text(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

} // namespace

TlsChannel::TlsChannel(Role r, const TlsIdentity &identity) : role(r)
{
    ERR_clear_error();
    ctx = SSL_CTX_new(TLS_method());
    if (!ctx)
        fail("TLS is not available");
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    // AES-128-GCM first where the processor has AES instructions: the fastest of TLS 1.3's
    // suites there, and as strong as a connection between two desktops needs. Without them
    // ChaCha20-Poly1305 is the faster. The accepting side's order decides, except that a
    // client that puts ChaCha20 first (one without AES instructions) gets it.
    SSL_CTX_set_ciphersuites(ctx, has_aes_instructions()
                                      ? "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:"
                                        "TLS_AES_256_GCM_SHA384"
                                      : "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:"
                                        "TLS_AES_256_GCM_SHA384");
    // No session tickets: nothing is resumed, and no ticket follows the handshake.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                 SSL_OP_PRIORITIZE_CHACHA);
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, check_self_signed);

    BioPtr cert_bio(BIO_new_mem_buf(identity.certificate_pem.data(),
                                    static_cast<int>(identity.certificate_pem.size())));
    X509 *cert = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr);
    BioPtr key_bio(BIO_new_mem_buf(identity.private_key_pem.data(),
                                   static_cast<int>(identity.private_key_pem.size())));
    EVP_PKEY *key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
    const bool usable = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                        SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
                        SSL_CTX_check_private_key(ctx) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!usable) {
        SSL_CTX_free(ctx);
        fail("this computer's identity cannot be used");
    }

    ssl = SSL_new(ctx);
    const BIO_METHOD *method = channel_bio_method();
    BIO *bio = method ? BIO_new(method) : nullptr;
    if (!ssl || !bio) {
        BIO_free(bio);
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        fail("TLS is not available");
    }
    BIO_set_data(bio, &buffers);
    // One BIO both ways: the SSL object takes its one reference.
    SSL_set_bio(ssl, bio, bio);
    SSL_set_msg_callback(ssl, message_seen);
    SSL_set_msg_callback_arg(ssl, &post_handshake);
    if (role == Role::Client)
        SSL_set_connect_state(ssl);
    else
        SSL_set_accept_state(ssl);
}

TlsChannel::~TlsChannel()
{
    SSL_free(ssl);
    SSL_CTX_free(ctx);
}

void TlsChannel::start()
{
    std::lock_guard<ShortLock> guard(lock);
    ERR_clear_error();
    advance_handshake_locked();
}

void TlsChannel::advance_handshake_locked()
{
    const int ret = SSL_do_handshake(ssl);
    if (ret == 1) {
        done = true;
        post_handshake.handshake_done = true;
        if (!SSL_get0_peer_certificate(ssl))
            throw TlsError("the peer presented no certificate");
    } else {
        const int error = SSL_get_error(ssl, ret);
        // The alert that tells the peer why is in the output already.
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
            fail_locked("TLS handshake failed", ret);
    }
}

std::string TlsChannel::feed(const char *data, std::size_t size)
{
    put_input(data, size);
    std::string plain;
    for (;;) {
        const std::size_t at = plain.size();
        plain.resize(at + RECORD_BYTES);
        const std::size_t got = read(plain.data() + at, RECORD_BYTES);
        plain.resize(at + got);
        if (got == 0)
            return plain;
    }
}

void TlsChannel::put_input(const char *data, std::size_t size)
{
    std::lock_guard<ShortLock> guard(lock);
    ERR_clear_error();
    if (size > 0) {
        std::memcpy(input_space_locked(size), data, size);
        buffers.input.commit(size);
    }
    if (!done)
        advance_handshake_locked();
}

char *TlsChannel::input_space(std::size_t n)
{
    std::lock_guard<ShortLock> guard(lock);
    return input_space_locked(n);
}

char *TlsChannel::input_space_locked(std::size_t n)
{
    // OpenSSL asks for more only once it has taken all there was, so the buffer is usually
    // empty here and starts over at its front; otherwise what is left moves there.
    if (buffers.taken > 0) {
        buffers.input.consume(buffers.taken);
        buffers.taken = 0;
    }
    return buffers.input.tail(n);
}

void TlsChannel::commit_input(std::size_t n)
{
    std::lock_guard<ShortLock> guard(lock);
    ERR_clear_error();
    buffers.input.commit(n);
    if (!done)
        advance_handshake_locked();
}

std::size_t TlsChannel::read(char *out, std::size_t size)
{
    // The mutex is taken for one record at a time, so that a writer waits for one record's
    // decryption at most, not for a whole chunk's. The thread's error queue is cleared once:
    // it only gains entries on a failure, which ends the call.
    ERR_clear_error();
    std::size_t total = 0;
    while (total < size) {
        std::lock_guard<ShortLock> guard(lock);
        if (!done || peer_closed)
            break;
        std::size_t got = 0;
        const std::size_t output_before = buffers.pending.size();
        const int ret = SSL_read_ex(ssl, out + total, size - total, &got);
        if (buffers.pending.size() != output_before)
            read_made_output = true;
        if (post_handshake.messages > MAX_POST_HANDSHAKE_MESSAGES)
            throw TlsError("the peer sent more than " +
                           std::to_string(MAX_POST_HANDSHAKE_MESSAGES) +
                           " post-handshake messages within a minute");
        if (ret == 1) {
            total += got;
            continue;
        }
        const int error = SSL_get_error(ssl, ret);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
            break;
        if (error == SSL_ERROR_ZERO_RETURN) {
            peer_closed = true;
            break;
        }
        fail_locked("TLS error", ret);
    }
    return total;
}

void TlsChannel::write(std::string_view plain)
{
    ERR_clear_error(); // once, as in read()
    {
        std::lock_guard<ShortLock> guard(lock);
        if (!done)
            throw TlsError("TLS write before the handshake");
        // AES-GCM keys are good for far fewer records than a terabyte needs: new keys every
        // KEY_UPDATE_BYTES (the peer's answer is not asked for).
        written_since_update += plain.size();
        if (written_since_update >= KEY_UPDATE_BYTES) {
            written_since_update = 0;
            SSL_key_update(ssl, SSL_KEY_UPDATE_NOT_REQUESTED);
        }
    }
    // One record per turn of the mutex, so that the reader waits for one record's encryption
    // at most. What the reader's side produces meanwhile (a KeyUpdate answer) lands between
    // our records in the output, in the order OpenSSL made it, which is all the peer needs.
    std::size_t offset = 0;
    while (offset < plain.size()) {
        const std::size_t piece = std::min(plain.size() - offset, RECORD_BYTES);
        std::lock_guard<ShortLock> guard(lock);
        std::size_t written = 0;
        const int ret = SSL_write_ex(ssl, plain.data() + offset, piece, &written);
        if (ret != 1)
            fail_locked("TLS write failed", ret);
        offset += written;
    }
}

std::string TlsChannel::take_output()
{
    ByteBuffer out;
    take_output(out);
    return std::string(out.data() ? out.data() : "", out.size());
}

void TlsChannel::take_output(ByteBuffer &out)
{
    out.clear();
    std::lock_guard<ShortLock> guard(lock);
    out.swap(buffers.pending);
    read_made_output = false;
}

char *ByteBuffer::tail(std::size_t n)
{
    if (length + n > capacity) {
        const std::size_t grown = std::max(length + n, 2 * capacity);
        std::unique_ptr<char[]> bigger(new char[grown]);
        if (length > 0)
            std::memcpy(bigger.get(), bytes.get(), length);
        bytes = std::move(bigger);
        capacity = grown;
    }
    return bytes.get() + length;
}

void ByteBuffer::consume(std::size_t n)
{
    n = std::min(n, length);
    if (n < length)
        std::memmove(bytes.get(), bytes.get() + n, length - n);
    length -= n;
}

bool TlsChannel::has_output() const
{
    std::lock_guard<ShortLock> guard(lock);
    return !buffers.pending.empty();
}

bool TlsChannel::read_has_output() const
{
    std::lock_guard<ShortLock> guard(lock);
    return read_made_output;
}

void TlsChannel::close()
{
    std::lock_guard<ShortLock> guard(lock);
    ERR_clear_error();
    if (done)
        SSL_shutdown(ssl);
}

bool TlsChannel::handshake_done() const
{
    std::lock_guard<ShortLock> guard(lock);
    return done;
}

bool TlsChannel::closed() const
{
    std::lock_guard<ShortLock> guard(lock);
    return peer_closed;
}

bool TlsChannel::holds_partial_record() const
{
    std::lock_guard<ShortLock> guard(lock);
    return SSL_has_pending(ssl) == 1 || buffers.input.size() > buffers.taken;
}

std::string TlsChannel::peer_certificate_der() const
{
    std::lock_guard<ShortLock> guard(lock);
    X509 *cert = SSL_get0_peer_certificate(ssl);
    if (!done || !cert)
        return {};
    unsigned char *der = nullptr;
    const int size = i2d_X509(cert, &der);
    if (size <= 0)
        return {};
    std::string out(reinterpret_cast<const char *>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    return out;
}

std::string TlsChannel::description() const
{
    std::lock_guard<ShortLock> guard(lock);
    const char *cipher = SSL_get_cipher_name(ssl);
    return std::string(SSL_get_version(ssl)) + " " + (cipher ? cipher : "");
}

void TlsChannel::fail_locked(const char *what, int ret)
{
    const int error = SSL_get_error(ssl, ret);
    if (error == SSL_ERROR_SSL || error == SSL_ERROR_SYSCALL)
        fail(what);
    throw TlsError(std::string(what) + " (" + std::to_string(error) + ")");
}

TlsIdentity make_self_signed_identity(const std::string &common_name)
{
    ERR_clear_error();
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    X509 *cert = X509_new();
    BIGNUM *serial = BN_new();
    unsigned char serial_bytes[16];
    bool ok = key && cert && serial && RAND_bytes(serial_bytes, sizeof serial_bytes) == 1;
    if (ok) {
        serial_bytes[0] &= 0x7F; // a positive serial number
        ok = BN_bin2bn(serial_bytes, sizeof serial_bytes, serial) &&
             BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert)) &&
             X509_set_version(cert, X509_VERSION_3) == 1 &&
             // A day back, for a peer whose clock is behind; the end is "no end" (RFC 5280).
             X509_gmtime_adj(X509_getm_notBefore(cert), -86400) &&
             ASN1_TIME_set_string(X509_getm_notAfter(cert), "99991231235959Z") == 1 &&
             X509_set_pubkey(cert, key) == 1;
    }
    if (ok) {
        X509_NAME *name = X509_get_subject_name(cert);
        ok = X509_NAME_add_entry_by_txt(
                 name, "CN", MBSTRING_UTF8,
                 reinterpret_cast<const unsigned char *>(common_name.c_str()), -1, -1, 0) == 1 &&
             X509_set_issuer_name(cert, name) == 1 && X509_sign(cert, key, nullptr) > 0;
    }
    TlsIdentity identity;
    if (ok) {
        BioPtr cert_out(BIO_new(BIO_s_mem()));
        BioPtr key_out(BIO_new(BIO_s_mem()));
        ok = cert_out && key_out && PEM_write_bio_X509(cert_out.get(), cert) == 1 &&
             PEM_write_bio_PrivateKey(key_out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) ==
                 1;
        if (ok) {
            identity.certificate_pem = bio_text(cert_out.get());
            identity.private_key_pem = bio_text(key_out.get());
        }
    }
    BN_free(serial);
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok)
        fail("could not create this computer's identity");
    return identity;
}

std::string certificate_der(const std::string &certificate_pem)
{
    BioPtr bio(BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size())));
    X509 *cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!cert)
        return {};
    unsigned char *der = nullptr;
    const int size = i2d_X509(cert, &der);
    X509_free(cert);
    if (size <= 0)
        return {};
    std::string out(reinterpret_cast<const char *>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    return out;
}

} // namespace net
