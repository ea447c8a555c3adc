#include "transfer/chunk_hasher.h"

#include <utility>

ChunkHasher::ChunkHasher(Sha256 start) : hash(std::move(start)), thread([this] { run(); }) {}

ChunkHasher::~ChunkHasher()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    changed.notify_all();
    thread.join();
}

void ChunkHasher::add(const char *data, std::size_t size)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        chunks.push_back({data, size});
    }
    changed.notify_all();
}

void ChunkHasher::wait_until_pending(std::size_t pending)
{
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [this, pending] { return chunks.size() <= pending; });
}

extension::Digest ChunkHasher::finish()
{
    wait_until_pending(0);
    // Nothing is queued, so this thread does not touch the hash until the next add().
    return hash.finish();
}

extension::Digest ChunkHasher::so_far()
{
    wait_until_pending(0);
    return hash.so_far();
}

void ChunkHasher::run()
{
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        changed.wait(guard, [this] { return stopping || !chunks.empty(); });
        if (stopping)
            return;
        const Chunk chunk = chunks.front();
        guard.unlock();
        hash.update(chunk.data, chunk.size);
        guard.lock();
        // Taken off only once hashed: the worker's buffer stays in use until then.
        chunks.pop_front();
        changed.notify_all();
    }
}
