#pragma once

// The SHA-256 of a file being sent, computed on a thread of its own beside the send worker, so
// that hashing a chunk overlaps writing it to the socket instead of adding to it: for a large
// file the worker's own path is read and send alone.
//
// Who waits for whom: the worker waits here (wait_until_pending, finish) only for this
// thread's hashing of chunks it has already handed over, a few at most. This thread waits only
// for work from the worker; it holds its lock only to take a chunk or to say one is done, never
// while hashing, and it touches neither the socket, the window nor the peer. So every wait of
// the worker ends after those few chunks' hashing, whatever the network, the window or the
// peer's threads do: no wait cycle, also not through the peer.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

#include "net/extension_packet.h"
#include "transfer/sha256.h"

class ChunkHasher {
public:
    // Goes on from `start` (a resumed file's prefix, or nothing yet).
    explicit ChunkHasher(Sha256 start = Sha256());
    // Stops after the chunk under way; what was not hashed is dropped.
    ~ChunkHasher();
    ChunkHasher(const ChunkHasher &) = delete;
    ChunkHasher &operator=(const ChunkHasher &) = delete;

    // Hashes `size` bytes at `data` after what was handed over before. They must stay
    // unchanged until ready_for_reuse() says so for a later chunk, or finish() has returned.
    void add(const char *data, std::size_t size);
    // Waits until at most `pending` handed-over chunks are still to be hashed: with
    // pending == 1, every chunk but the last is done and its buffer may be written again.
    void wait_until_pending(std::size_t pending);
    // Waits for every chunk, and returns the digest of all of them.
    extension::Digest finish();
    // Waits for every chunk, and returns the digest of all of them so far; hashing goes on.
    extension::Digest so_far();

private:
    struct Chunk {
        const char *data;
        std::size_t size;
    };
    void run();

    Sha256 hash; // this object's thread only, until finish() has waited for it
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Chunk> chunks; // handed over, not yet hashed (the first may be under way)
    bool stopping = false;
    std::thread thread;
};
