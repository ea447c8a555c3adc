#pragma once

// SHA-256 of a stream of bytes, computed by OpenSSL's libcrypto (which uses the processor's
// SHA instructions where it has them). One object per stream; not shared between threads.

#include <atomic>
#include <cstddef>
#include <memory>

#include <QString>

#include "net/extension_packet.h"

struct evp_md_ctx_st;

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256 &&) noexcept;
    Sha256 &operator=(Sha256 &&) noexcept;
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void update(const void *data, std::size_t size);
    // The digest of everything so far; the object starts again afterwards.
    extension::Digest finish();
    // The digest of everything so far, while the stream goes on (a resumed file's prefix).
    extension::Digest so_far() const;

private:
    struct Free {
        void operator()(evp_md_ctx_st *ctx) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> ctx;
};

// The digest of a whole file's first `bytes` bytes (all of it when bytes is negative), read
// at disk speed; nothing when it cannot be read that far. `stop`, when set, ends the reading
// early (nothing is returned then).
struct FilePrefixDigest {
    bool ok = false;
    extension::Digest digest{};
    QString error;
};
FilePrefixDigest sha256_of_file(const QString &path, qint64 bytes,
                                const std::atomic<bool> *stop = nullptr);

// "3f2a…" as shown to people: the first 16 hex digits, or all 64.
QString digest_text(const extension::Digest &digest, bool full = false);
