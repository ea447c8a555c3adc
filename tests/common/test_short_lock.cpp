#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <QtTest>

#include "common/short_lock.h"

// The lock the TLS engine's reader and writer take in turns: one holder at a time, and a
// thread that has gone to sleep behind a long holder is woken when it lets go.
class TestShortLock : public QObject {
    Q_OBJECT
private slots:
    void one_holder_at_a_time()
    {
        ShortLock lock;
        std::atomic<int> inside{0};
        std::atomic<bool> overlapped{false};
        long counter = 0; // guarded by the lock alone
        constexpr int THREADS = 4;
        constexpr int ROUNDS = 20000;
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < ROUNDS; ++i) {
                    std::lock_guard<ShortLock> guard(lock);
                    if (inside.fetch_add(1) != 0)
                        overlapped = true;
                    ++counter;
                    inside.fetch_sub(1);
                }
            });
        for (std::thread &thread : threads)
            thread.join();
        QVERIFY(!overlapped);
        QCOMPARE(counter, static_cast<long>(THREADS) * ROUNDS);
    }

    // Waiters behind a holder that keeps the lock far longer than they spin go to sleep;
    // each one still gets the lock once it is free, in any order.
    void sleepers_behind_a_long_holder_are_woken()
    {
        ShortLock lock;
        std::atomic<int> asking{0};
        std::atomic<int> got{0};
        lock.lock();
        std::vector<std::thread> waiters;
        for (int t = 0; t < 3; ++t)
            waiters.emplace_back([&] {
                asking.fetch_add(1);
                std::lock_guard<ShortLock> guard(lock);
                got.fetch_add(1);
            });
        QTRY_COMPARE_WITH_TIMEOUT(asking.load(), 3, 30000);
        // Held well past the waiters' spin, so that they are asleep when it is let go.
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::nanoseconds(20 * ShortLock::SPIN_NS);
        while (std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        QCOMPARE(got.load(), 0);
        lock.unlock();
        for (std::thread &waiter : waiters)
            waiter.join();
        QCOMPARE(got.load(), 3);
    }
};

QTEST_APPLESS_MAIN(TestShortLock)
#include "test_short_lock.moc"
