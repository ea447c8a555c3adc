#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// The bytes of received file chunks that wait to be written to disk, shared by the packet
// listener (which stops reading chunks while the backlog is at its limit) and the file
// writer's owners (who add a chunk when it is queued to the writer and take it off when it
// has been written or dropped). So a disk slower than the network slows the peer down
// through TCP instead of filling memory.
class WriteBacklog {
public:
    // 8 chunks of 256 KiB. Each chunk in the backlog keeps one of the reader's buffers
    // (socket_listener.cpp), and the reader has as many buffers as the budget and this limit
    // let be in flight: memory touched for the first time costs a page fault per 4 KiB, about
    // 10 to 35 us each on a virtual machine, which made up much of what receiving cost with
    // 64 chunks here. The disk's writeback pauses are ridden out by the sockets' own buffers
    // meanwhile (the sender then waits for TCP); neither window waits for the disk.
    static constexpr std::int64_t DEFAULT_LIMIT = 2ll << 20;

    explicit WriteBacklog(std::int64_t limit = DEFAULT_LIMIT) : cap(limit) {}
    WriteBacklog(const WriteBacklog &) = delete;
    WriteBacklog &operator=(const WriteBacklog &) = delete;

    void add(std::int64_t bytes);
    void remove(std::int64_t bytes);
    // Waits while the backlog is at its limit, until `running` is false. Whoever clears
    // `running` calls wake() afterwards.
    void wait_for_room(const std::atomic<bool> &running);
    void wake();

    std::int64_t bytes() const;
    std::int64_t limit() const { return cap; }

private:
    const std::int64_t cap;
    mutable std::mutex lock;
    std::condition_variable room;
    std::int64_t queued = 0;
};
