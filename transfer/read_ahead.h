#pragma once

// A large file's chunks, read on a thread of their own ahead of the send worker into a small
// ring of buffers, so that on an encrypted connection reading the disk overlaps encrypting and
// sending the chunks before instead of adding to them: the worker's own path is then the
// encryption and the send.
//
// Who waits for whom: the worker waits in next() only for this thread's read of the next chunk,
// which waits for the disk alone. This thread waits only for a buffer that the worker gives
// back (release), once the chunk in it has been sent and hashed. It holds its lock only to
// take a buffer or to hand one over, never while reading, and touches neither the socket, the
// window nor the peer. So the worker's waits here end with the disk, whatever the network,
// the window or the peer's threads do: no wait cycle, also not through the peer.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <QString>

class QFile;

class ReadAhead {
public:
    // Buffers in the ring: the chunks the worker holds (sent, maybe not yet hashed), and the
    // rest read ahead.
    static constexpr std::size_t DEPTH = 8;

    // Reads `total` bytes of `file` from its position, at most `chunk_size` at a time. The
    // file is this object's until it is destroyed: nobody else may use it meanwhile.
    ReadAhead(QFile &file, std::int64_t total, std::size_t chunk_size);
    // Stops after the read under way.
    ~ReadAhead();
    ReadAhead(const ReadAhead &) = delete;
    ReadAhead &operator=(const ReadAhead &) = delete;

    struct Chunk {
        const char *data = nullptr;
        // The bytes read (above 0); 0: the file ended before `total` bytes; below 0: the read
        // failed, as `error` says. Nothing follows a chunk that is not above 0.
        std::int64_t size = 0;
        QString error;
    };
    // The next chunk in the file's order, waiting for its read. Its buffer stays unchanged
    // until release() gives it back.
    Chunk next();
    // Gives back the oldest buffer that next() has handed out and that is not back yet.
    void release();

private:
    void run();

    QFile &file;
    std::int64_t left; // this thread's only
    const std::size_t chunk_size;
    std::vector<std::vector<char>> buffers;
    std::vector<Chunk> chunks; // what was read into each buffer

    std::mutex lock;
    std::condition_variable changed;
    std::uint64_t read = 0;     // chunks read, in buffers[n % DEPTH]
    std::uint64_t taken = 0;    // chunks handed out by next()
    std::uint64_t released = 0; // buffers given back
    bool ended = false;         // the last chunk has been read (or could not be)
    bool stopping = false;
    std::thread thread;
};
