/*
 * Passes chunks on outside the mutex and counts the calls under way, so that wait_for_writes can
 * block until none remain.
 */
#include "transfer/routed_writer.h"

#include "transfer/file_writer.h"

void RoutedWriter::write(int transfer_id, const QByteArray &data, bool here)
{
    FileWriter *to = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!writer)
            return;
        to = writer;
        // Raised under the lock that checked the pointer, so wait_for_writes cannot miss this
        // call.
        ++writing;
    }
    if (here)
        to->write_here(transfer_id, data);
    else
        to->write(transfer_id, data);
    bool last = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Two calls under way after close: 2, 1, 0, and only the second notifies.
        last = --writing == 0 && !writer;
    }
    if (last)
        writes_done.notify_all();
}

void RoutedWriter::close()
{
    std::lock_guard<std::mutex> guard(lock);
    writer = nullptr;
}

void RoutedWriter::wait_for_writes()
{
    std::unique_lock<std::mutex> guard(lock);
    writer = nullptr;
    writes_done.wait(guard, [this] { return writing == 0; });
}
