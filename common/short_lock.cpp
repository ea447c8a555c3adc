#include "common/short_lock.h"

#include <chrono>
#include <thread>

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#include <immintrin.h>
#define SHORT_LOCK_PAUSE() _mm_pause()
#else
#define SHORT_LOCK_PAUSE() ((void)0)
#endif

void ShortLock::lock_contended()
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(SPIN_NS);
    for (int round = 0;; ++round) {
        // Looks before it tries, so that spinning does not keep taking the line from the
        // holder.
        if (!held.load(std::memory_order_relaxed) &&
            !held.exchange(true, std::memory_order_acquire))
            return;
        if (round < 64) {
            SHORT_LOCK_PAUSE();
            continue;
        }
        if (std::chrono::steady_clock::now() >= until)
            break;
        std::this_thread::yield();
    }
    // The count goes up before the last try, and unlock() frees the flag before it reads the
    // count (both sequentially consistent). So either that try succeeds, or the unlocking
    // thread sees a sleeper and wakes it under sleep_lock, which this thread holds until it is
    // waiting: no wake-up is lost.
    std::unique_lock<std::mutex> guard(sleep_lock);
    sleepers.fetch_add(1);
    while (held.exchange(true))
        wake.wait(guard);
    sleepers.fetch_sub(1);
}

void ShortLock::unlock()
{
    held.store(false);
    if (sleepers.load() > 0) {
        std::lock_guard<std::mutex> guard(sleep_lock);
        wake.notify_one();
    }
}
