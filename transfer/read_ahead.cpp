/*
 * Reads a file on its own thread into a ring of buffers that the consumer takes with next() and
 * gives back with release(). The counters read, taken and released only grow, and a count modulo
 * DEPTH names its slot. All three change under the lock, and changed wakes whichever side waits.
 */
#include "transfer/read_ahead.h"

#include <algorithm>

#include <QFile>

ReadAhead::ReadAhead(QFile &f, std::int64_t total, std::size_t size)
    : file(f), left(total), chunk_size(size), buffers(DEPTH), chunks(DEPTH)
{
    for (std::vector<char> &buffer : buffers)
        buffer.resize(chunk_size);
    // Set before the thread starts, so with nothing to read next() returns an empty chunk instead
    // of waiting.
    ended = left <= 0;
    thread = std::thread([this] { run(); });
}

ReadAhead::~ReadAhead()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    changed.notify_all();
    thread.join();
}

ReadAhead::Chunk ReadAhead::next()
{
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [this] { return taken < read || ended; });
    if (taken == read) // asked past the last chunk
        return Chunk();
    return chunks[taken++ % DEPTH];
}

void ReadAhead::release()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        // A release without a chunk handed out does nothing.
        if (released < taken)
            ++released;
    }
    changed.notify_all();
}

void ReadAhead::run()
{
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        // With 8 chunks read and none released the ring is full; one release lets chunk 8 go into
        // slot 0.
        changed.wait(guard, [this] { return stopping || (!ended && read - released < DEPTH); });
        if (stopping)
            return;
        const std::size_t slot = read % DEPTH;
        // The slot is not yet counted in read, so next() cannot hand it out while it is filled
        // without the lock.
        guard.unlock();
        Chunk chunk;
        chunk.data = buffers[slot].data();
        // A file that has grown since it was announced is cut at the announced size.
        chunk.size = file.read(buffers[slot].data(),
                               std::min<std::int64_t>(static_cast<std::int64_t>(chunk_size), left));
        if (chunk.size < 0)
            chunk.error = file.errorString();
        else
            left -= chunk.size;
        guard.lock();
        chunks[slot] = chunk;
        // Failed and empty reads count too, so next() delivers the error.
        ++read;
        ended = chunk.size <= 0 || left == 0;
        changed.notify_all();
    }
}
