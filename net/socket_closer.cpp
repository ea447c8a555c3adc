#include "net/socket_closer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/tunables.h"

namespace net {

namespace {

using steady = std::chrono::steady_clock;

// Only a bound on the work: the peer may stream at full speed until it has read our end.
std::size_t drain_bytes()
{
    return static_cast<std::size_t>(std::max(tunables::close_drain_mib.load(), 0)) << 20;
}

// How often the connections being closed are looked at.
constexpr auto ROUND = std::chrono::milliseconds(10);
// Read per connection and round, so that one fast peer does not hold the others up.
constexpr std::size_t ROUND_BYTES = std::size_t(4) << 20;

struct Closing {
    Socket sock;
    steady::time_point deadline;
    std::size_t dropped = 0;
};

// One thread for every connection being closed. Never destroyed: a program that ends
// without waiting must not pull it away from under its thread.
class Closer {
public:
    void add(Socket sock)
    {
        std::lock_guard<std::mutex> guard(lock);
        incoming.push_back({std::move(sock), steady::now() + std::chrono::milliseconds(
                                                                 tunables::close_drain_ms.load())});
        ++pending;
        if (!started) {
            try {
                std::thread([this] { run(); }).detach();
                started = true;
            } catch (...) {
                // Closed here, as it is.
                incoming.pop_back();
                --pending;
                return;
            }
        }
        wake.notify_all();
    }

    bool wait_idle(int timeout_ms)
    {
        std::unique_lock<std::mutex> guard(lock);
        return idle.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                             [this] { return pending == 0; });
    }

private:
    void run()
    {
        std::vector<Closing> active;
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            if (active.empty())
                wake.wait(guard, [this] { return !incoming.empty(); });
            for (Closing &item : incoming) {
                // Nobody else uses the socket now: it is read without waiting.
                try {
                    set_blocking(item.sock.handle(), false);
                } catch (const NetError &) {
                    item.deadline = steady::now(); // closed below as it is
                }
                active.push_back(std::move(item));
            }
            incoming.clear();
            guard.unlock();

            std::size_t finished = 0;
            for (auto it = active.begin(); it != active.end();) {
                if (drained(*it)) {
                    it = active.erase(it); // closes the descriptor
                    ++finished;
                } else {
                    ++it;
                }
            }

            guard.lock();
            pending -= finished;
            if (pending == 0)
                idle.notify_all();
            if (!active.empty())
                wake.wait_for(guard, ROUND, [this] { return !incoming.empty(); });
        }
    }

    // Reads what has arrived; true once the connection may be closed.
    static bool drained(Closing &item)
    {
        char scratch[65536];
        std::size_t this_round = 0;
        while (this_round < ROUND_BYTES) {
            std::size_t got = 0;
            try {
                got = item.sock.recv_some(scratch, sizeof scratch);
            } catch (const NetError &e) {
                // Nothing more for now (a non-blocking read that would wait), or the
                // connection is gone (then nothing is left to spare it).
                if (e.kind() != ErrorKind::Timeout)
                    return true;
                break;
            }
            if (got == 0)
                return true; // the peer has ended its side as well
            this_round += got;
            item.dropped += got;
            if (item.dropped >= drain_bytes())
                return true;
        }
        return steady::now() >= item.deadline;
    }

    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable idle;
    std::vector<Closing> incoming;
    std::size_t pending = 0;
    bool started = false;
};

Closer &closer()
{
    static Closer *const instance = new Closer;
    return *instance;
}

} // namespace

void close_gracefully(Socket sock) noexcept
{
    if (!sock.valid())
        return;
    try {
        closer().add(std::move(sock));
    } catch (...) {
        // Out of memory: the socket is closed where it is.
    }
}

bool wait_closed(int timeout_ms)
{
    return closer().wait_idle(timeout_ms);
}

} // namespace net
