#pragma once

#include <condition_variable>
#include <mutex>

// Calls into an object from threads that may outlive it: each call passes the gate (enter,
// then leave), and the object's owner closes it before the object goes, waiting for the calls
// already inside. Calls that come later find it closed and do nothing.
class CallGate {
public:
    CallGate() = default;
    CallGate(const CallGate &) = delete;
    CallGate &operator=(const CallGate &) = delete;

    // A call may go on (and must leave); false once the gate is closed.
    bool enter();
    void leave();
    // No call gets in from here on.
    void close();
    // The same, and returns once no call is inside.
    void close_and_wait();

    // enter() and leave() around one scope.
    class Pass {
    public:
        explicit Pass(CallGate &gate) : gate(gate), inside(gate.enter()) {}
        ~Pass()
        {
            if (inside)
                gate.leave();
        }
        Pass(const Pass &) = delete;
        Pass &operator=(const Pass &) = delete;
        explicit operator bool() const { return inside; }

    private:
        CallGate &gate;
        const bool inside;
    };

private:
    std::mutex lock;
    std::condition_variable calls_done;
    bool closed = false;
    int calls = 0;
};
