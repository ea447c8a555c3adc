#pragma once

#include <vector>

#include <QPointer>
#include <QThread>

// Worker threads that their owner has let go of. Each is deleted through the event loop once
// it has ended, so that notifications it queued before it ended still find their sender
// alive; whatever is still running when the keeper goes is waited for then.
class RetiredThreads {
public:
    RetiredThreads() = default;
    RetiredThreads(const RetiredThreads &) = delete;
    RetiredThreads &operator=(const RetiredThreads &) = delete;
    ~RetiredThreads();

    // Deleted now if it has ended, else when it ends; null is ignored.
    void release(QThread *thread);

private:
    std::vector<QPointer<QThread>> threads;
};
