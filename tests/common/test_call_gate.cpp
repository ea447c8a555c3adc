#include <atomic>
#include <thread>

#include <QtTest>

#include "common/call_gate.h"

// The gate that lets a packet listener's thread call into the file writer: the owner's close
// waits for the call inside, and no call gets in after it.
class TestCallGate : public QObject {
    Q_OBJECT
private slots:
    void close_waits_for_the_call_inside_and_keeps_later_ones_out()
    {
        CallGate gate;
        std::atomic<bool> entered{false};
        std::atomic<bool> release{false};
        std::atomic<bool> left{false};
        std::atomic<bool> closed_after_leaving{false};
        std::thread caller([&] {
            const CallGate::Pass pass(gate);
            entered = static_cast<bool>(pass);
            while (!release)
                std::this_thread::yield();
            left = true;
        });
        std::thread closer;
        const auto join = qScopeGuard([&] {
            release = true;
            caller.join();
            if (closer.joinable())
                closer.join();
        });
        QTRY_VERIFY_WITH_TIMEOUT(entered, 30000);
        closer = std::thread([&] {
            gate.close_and_wait();
            closed_after_leaving = left.load();
        });
        // A call that comes while the owner waits does not get in.
        QTRY_VERIFY_WITH_TIMEOUT(!gate.enter() || (gate.leave(), false), 30000);
        release = true;
        closer.join();
        QVERIFY(closed_after_leaving);
        QVERIFY(!CallGate::Pass(gate));
    }
};

QTEST_GUILESS_MAIN(TestCallGate)
#include "test_call_gate.moc"
