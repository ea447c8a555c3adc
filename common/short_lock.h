#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

// A mutex for sections of a few microseconds that two busy threads both take thousands of
// times a second, such as one TLS record each. A thread that finds it held spins for a while
// first, since the holder is about to let go, and only then sleeps: with a plain mutex each
// such meeting costs a sleep and a wake-up, which take longer than the section itself and
// hold both threads back. It spins at most SPIN_NS, yielding its core meanwhile, so that a
// holder that has been descheduled gets it back.
// Meets BasicLockable (std::lock_guard, std::unique_lock). Not recursive.
class ShortLock {
public:
    static constexpr long SPIN_NS = 100000;

    ShortLock() = default;
    ShortLock(const ShortLock &) = delete;
    ShortLock &operator=(const ShortLock &) = delete;

    void lock()
    {
        if (held.exchange(true, std::memory_order_acquire))
            lock_contended();
    }
    void unlock();

private:
    void lock_contended();

    std::atomic<bool> held{false};
    // Threads asleep in lock_contended(), on `wake` under `sleep_lock`.
    std::atomic<int> sleepers{0};
    std::mutex sleep_lock;
    std::condition_variable wake;
};
