#include "common/retired_threads.h"

#include <algorithm>

RetiredThreads::~RetiredThreads()
{
    // No thread object may outlive its keeper while its thread still runs.
    for (const QPointer<QThread> &thread : threads) {
        if (thread) {
            thread->wait();
            delete thread.data();
        }
    }
}

void RetiredThreads::release(QThread *thread)
{
    if (!thread)
        return;
    thread->setParent(nullptr);
    if (thread->isRunning())
        QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    else
        thread->deleteLater();
    // Entries of threads already deleted are dropped, so that the list does not grow with
    // every connection of a long-running program.
    threads.erase(std::remove_if(threads.begin(), threads.end(),
                                 [](const QPointer<QThread> &t) { return t.isNull(); }),
                  threads.end());
    threads.emplace_back(thread);
}
