/*
 * Hashes chunks inline until one would pass INLINE_BYTES, then moves the running state into a
 * ChunkHasher that takes the later ones. The hasher gets bare pointers, so held keeps the bytes
 * alive until a wait has covered them. Calling written() after each add() keeps held short.
 */
#include "transfer/write_digest.h"

#include <utility>

#include "transfer/chunk_hasher.h"

WriteDigest::WriteDigest(Sha256 start) : inline_hash(std::move(start)) {}

WriteDigest::~WriteDigest() = default;

void WriteDigest::add(const QByteArray &chunk)
{
    const auto size = static_cast<std::size_t>(chunk.size());
    // With 1 MiB chunks, eight stay inline and the ninth starts the hasher.
    if (!hasher && inline_bytes + size > INLINE_BYTES) {
        hasher = std::make_unique<ChunkHasher>(std::move(*inline_hash));
        inline_hash.reset();
    }
    if (!hasher) {
        inline_hash->update(chunk.constData(), size);
        inline_bytes += size;
        return;
    }
    held.push_back(chunk);
    hasher->add(held.back().constData(), size);
}

void WriteDigest::written()
{
    if (!hasher || held.size() <= LAG_CHUNKS)
        return;
    // Must precede the pops, which may free bytes still being hashed.
    hasher->wait_until_pending(LAG_CHUNKS);
    while (held.size() > LAG_CHUNKS)
        held.pop_front();
}

void WriteDigest::wait_all()
{
    if (!hasher)
        return;
    hasher->wait_until_pending(0);
    held.clear();
}

extension::Digest WriteDigest::so_far()
{
    if (!hasher)
        return inline_hash->so_far();
    wait_all();
    return hasher->so_far();
}

extension::Digest WriteDigest::finish()
{
    if (!hasher) {
        inline_bytes = 0;
        return inline_hash->finish();
    }
    wait_all();
    const extension::Digest digest = hasher->finish();
    hasher.reset();
    // add() emptied this optional, and the next inline update dereferences it.
    inline_hash.emplace();
    inline_bytes = 0;
    return digest;
}
