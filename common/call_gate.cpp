/*
 * Counts the calls inside under one mutex, so that closing either comes before an entry, which
 * then fails, or finds it counted.
 */
#include "common/call_gate.h"

bool CallGate::enter()
{
    std::lock_guard<std::mutex> guard(lock);
    if (closed)
        return false;
    ++calls;
    return true;
}

void CallGate::leave()
{
    bool last = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        last = --calls == 0 && closed;
    }
    if (last)
        calls_done.notify_all();
}

void CallGate::close()
{
    std::lock_guard<std::mutex> guard(lock);
    closed = true;
}

void CallGate::close_and_wait()
{
    std::unique_lock<std::mutex> guard(lock);
    closed = true;
    // With no call inside this returns at once; the predicate also absorbs spurious wake-ups.
    calls_done.wait(guard, [this] { return calls == 0; });
}
