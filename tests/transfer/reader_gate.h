#pragma once

#include <condition_variable>
#include <mutex>

// Holds a PacketReader's thread back once closed, so that a sender stays inside its stream
// (the socket's buffers fill) until the test releases it.
class ReaderGate {
public:
    void close()
    {
        std::lock_guard<std::mutex> guard(mutex);
        open = false;
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            open = true;
        }
        cv.notify_all();
    }
    // Called by the reader for each packet.
    void pass()
    {
        std::unique_lock<std::mutex> guard(mutex);
        cv.wait(guard, [this] { return open; });
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    bool open = true;
};
