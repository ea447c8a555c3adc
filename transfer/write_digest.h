#pragma once

// The SHA-256 of a received file's bytes as the file writer writes them. The first few MiB are
// hashed on the writer's own thread (a small file is not worth a thread); beyond them the
// chunks are hashed on a thread of their own while the writer writes them, so that a large
// file costs the writer its writes and not its writes plus its digest: the digest alone is
// about as fast as the network on a fast link.
//
// Who waits for whom: the writer waits here only for the hashing of chunks it has handed over
// itself, and after each write only while more than LAG_CHUNKS of them are still to be hashed
// (ChunkHasher's own argument: the hasher waits only for work from the writer). The hasher
// never touches the disk, the network, the window or the peer, so the writer's wait ends
// after a few chunks' hashing whatever they do, and no wait cycle passes through it (see
// transfer/file_writer.h).

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include <QByteArray>

#include "net/extension_packet.h"
#include "transfer/sha256.h"

class ChunkHasher;

class WriteDigest {
public:
    // Hashed inline up to here; the rest beside the writes.
    static constexpr std::uint64_t INLINE_BYTES = 8 << 20;
    // Chunks the hasher may be behind the writes: a little slack, so that the writer does not
    // stop each time one chunk hashes more slowly than it was written.
    static constexpr std::size_t LAG_CHUNKS = 4;

    // Goes on from `start`: a resumed part's kept bytes, or nothing yet.
    explicit WriteDigest(Sha256 start = Sha256());
    // Stops after the chunk under way.
    ~WriteDigest();
    WriteDigest(const WriteDigest &) = delete;
    WriteDigest &operator=(const WriteDigest &) = delete;

    // A chunk about to be written, after those added before. Its bytes are kept (shared) until
    // hashed.
    void add(const QByteArray &chunk);
    // The chunk added last has been written: waits until at most LAG_CHUNKS are still to be
    // hashed, and lets the hashed ones go.
    void written();
    // The digest of every chunk added so far, while the file goes on.
    extension::Digest so_far();
    // The digest of every chunk added; the object starts again afterwards.
    extension::Digest finish();

private:
    void wait_all();

    std::optional<Sha256> inline_hash; // until the hasher takes over
    std::uint64_t inline_bytes = 0;
    std::deque<QByteArray> held;         // handed to the hasher, maybe not yet hashed
    std::unique_ptr<ChunkHasher> hasher; // declared after `held`: it stops before they go
};
