#include "net/write_backlog.h"

void WriteBacklog::add(std::int64_t bytes)
{
    std::lock_guard<std::mutex> guard(lock);
    queued += bytes;
}

void WriteBacklog::remove(std::int64_t bytes)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        queued -= bytes;
    }
    room.notify_all();
}

void WriteBacklog::wait_for_room(const std::atomic<bool> &running)
{
    std::unique_lock<std::mutex> guard(lock);
    room.wait(guard, [&] { return queued < cap || !running; });
}

void WriteBacklog::wake()
{
    {
        // Taken so that a waiter between its test of `running` and its sleep cannot miss it.
        std::lock_guard<std::mutex> guard(lock);
    }
    room.notify_all();
}

std::int64_t WriteBacklog::bytes() const
{
    std::lock_guard<std::mutex> guard(lock);
    return queued;
}
