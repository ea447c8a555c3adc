/*
 * Decides and counts under one mutex, while the sink itself runs unlocked through a shared pointer
 * that open() sets and close() drops.
 */
#include "net/chunk_route.h"

#include <utility>

ChunkRoute::Taken ChunkRoute::take(const QByteArray &chunk, bool idle)
{
    std::shared_ptr<const Sink> to;
    Taken taken = Taken::Yes;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!idle || !opened)
            return Taken::No;
        // This copy keeps the sink alive through the call below, even if close() or open() drops
        // the member meanwhile.
        to = sink;
        routed += static_cast<std::uint64_t>(chunk.size());
        const auto now = std::chrono::steady_clock::now();
        if (now - shown >= std::chrono::milliseconds(PROGRESS_INTERVAL_MS)) {
            shown = now;
            taken = Taken::ShowProgress;
        }
    }
    (*to)(chunk, write_here);
    return taken;
}

void ChunkRoute::open(Sink to)
{
    std::lock_guard<std::mutex> guard(lock);
    // An empty function leaves the route closed, so take() never calls one.
    opened = static_cast<bool>(to);
    sink = opened ? std::make_shared<const Sink>(std::move(to)) : nullptr;
    routed = 0;
    // The first routed chunk shows at once.
    shown = {};
}

std::uint64_t ChunkRoute::close()
{
    // Declared outside the locked block: if this is the last reference, the sink is destroyed only
    // after the lock is released.
    std::shared_ptr<const Sink> dropped;
    std::uint64_t bytes_routed = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        dropped.swap(sink);
        bytes_routed = opened ? routed : 0;
        opened = false;
        routed = 0;
    }
    return bytes_routed;
}

std::uint64_t ChunkRoute::bytes() const
{
    std::lock_guard<std::mutex> guard(lock);
    return opened ? routed : 0;
}

bool ChunkRoute::is_open() const
{
    std::lock_guard<std::mutex> guard(lock);
    return opened;
}
