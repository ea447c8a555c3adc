/*
 * Computes SHA-256 through OpenSSL's EVP interface, for a stream fed in pieces and for the start
 * of a file on disk. The object owns one digest context, initialised by the constructor and again
 * by each finish(), so one object can serve stream after stream. sha256_of_file() feeds such an
 * object block by block and sets ok only after the last byte asked for.
 */
#include "transfer/sha256.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include <QFile>

#include <openssl/evp.h>

void Sha256::Free::operator()(evp_md_ctx_st *c) const
{
    EVP_MD_CTX_free(c);
}

Sha256::Sha256() : ctx(EVP_MD_CTX_new())
{
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
}

Sha256::~Sha256() = default;
// A moved-from object has no context left: it may only be assigned to or destroyed.
Sha256::Sha256(Sha256 &&) noexcept = default;
Sha256 &Sha256::operator=(Sha256 &&) noexcept = default;

void Sha256::update(const void *data, std::size_t size)
{
    if (size > 0)
        EVP_DigestUpdate(ctx.get(), data, size);
}

extension::Digest Sha256::finish()
{
    extension::Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    return digest;
}

extension::Digest Sha256::so_far() const
{
    // Finishing ends a context, so it is done on a copy and this stream can take further updates.
    Sha256 copy;
    EVP_MD_CTX_copy_ex(copy.ctx.get(), ctx.get());
    return copy.finish();
}

FilePrefixDigest sha256_of_file(const QString &path, qint64 bytes, const std::atomic<bool> *stop)
{
    FilePrefixDigest result;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        result.error = file.errorString();
        return result;
    }
    Sha256 hash;
    std::vector<char> buffer(1 << 20);
    qint64 left = bytes < 0 ? file.size() : bytes;
    while (left > 0) {
        // Stopped: ok stays false and error stays empty, which tells this from a failed read.
        if (stop && *stop)
            return result;
        const qint64 got =
            file.read(buffer.data(), std::min<qint64>(left, static_cast<qint64>(buffer.size())));
        if (got < 0) {
            result.error = file.errorString();
            return result;
        }
        if (got == 0) {
            result.error = QStringLiteral("the file is shorter than %1 bytes").arg(bytes);
            return result;
        }
        hash.update(buffer.data(), static_cast<std::size_t>(got));
        left -= got;
    }
    result.digest = hash.finish();
    result.ok = true;
    return result;
}

QString digest_text(const extension::Digest &digest, bool full)
{
    return QString::fromStdString(extension::digest_hex(digest, full ? 0 : 16));
}
