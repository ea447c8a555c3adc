/*
 * Holds the registered send workers by transfer id, in the order they were added, and steers the
 * receiver's acknowledgements and cancels to the right one. Messages that carry an id go through
 * running(); those without one are matched by whether a worker runs and has its acknowledgement.
 * Taking a worker out passes it to the caller, but a QPointer to it is kept so that abort_all
 * still reaches it.
 */
#include "transfer/send_registry.h"

#include <algorithm>

#include "transfer/file_transfer_manager.h"

void SendRegistry::add(int transfer_id, FileTransferManager *worker)
{
    entries.push_back({transfer_id, worker});
    // Not reset when the worker is taken out, so route_ack can still fall back on it.
    last_started = worker;
}

FileTransferManager *SendRegistry::find(int transfer_id) const
{
    for (const Entry &entry : entries) {
        if (entry.transfer_id == transfer_id)
            return entry.worker;
    }
    return nullptr;
}

FileTransferManager *SendRegistry::latest() const
{
    return last_started.data();
}

bool SendRegistry::any_running() const
{
    return std::any_of(entries.begin(), entries.end(),
                       [](const Entry &entry) { return entry.worker->isRunning(); });
}

void SendRegistry::route_ack()
{
    FileTransferManager *waiting = nullptr;
    // No early exit, so the newest waiting send wins: with 1 acknowledged and 2 and 3 waiting, 3
    // gets it.
    for (const Entry &entry : entries) {
        if (entry.worker->isRunning() && !entry.worker->is_ack_received())
            waiting = entry.worker;
    }
    if (waiting)
        waiting->acknowledge_received();
    else if (last_started)
        last_started->acknowledge_received();
}

bool SendRegistry::cancel_by_receiver()
{
    // Newest first. An acknowledged running send is one the receiver has accepted, so a cancel
    // without an id is taken to mean that one before any still on offer.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it->worker->isRunning() && it->worker->is_ack_received()) {
            it->worker->cancel_by_receiver();
            return true;
        }
    }
    // No file of ours is streaming: the receiver refuses the one it was just offered.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it->worker->isRunning()) {
            it->worker->cancel_by_receiver();
            return true;
        }
    }
    return false;
}

FileTransferManager *SendRegistry::running(std::uint32_t id) const
{
    // The sign is tested before the cast, as -1 would otherwise match id 4294967295. A worker that
    // has finished but is still registered is passed over.
    for (const Entry &entry : entries) {
        if (entry.transfer_id >= 0 && static_cast<std::uint32_t>(entry.transfer_id) == id &&
            entry.worker->isRunning())
            return entry.worker;
    }
    return nullptr;
}

bool SendRegistry::acknowledge(std::uint32_t id, std::uint64_t offset)
{
    FileTransferManager *worker = running(id);
    // A repeated acknowledgement is turned down here, so a later offset does not reach a send that
    // already has one.
    if (!worker || worker->is_ack_received())
        return false;
    worker->acknowledge_received(offset);
    return true;
}

bool SendRegistry::keep_waiting(std::uint32_t id)
{
    FileTransferManager *worker = running(id);
    if (!worker || worker->is_ack_received())
        return false;
    worker->keep_waiting();
    return true;
}

bool SendRegistry::cancel_by_receiver(std::uint32_t id, extension::CancelReason reason)
{
    // Unlike acknowledge and keep_waiting, this applies both before and after the acknowledgement.
    FileTransferManager *worker = running(id);
    if (!worker)
        return false;
    worker->cancel_by_receiver(reason);
    return true;
}

FileTransferManager *SendRegistry::take(int transfer_id, int wait_ms)
{
    const auto found = std::find_if(entries.begin(), entries.end(), [transfer_id](const Entry &e) {
        return e.transfer_id == transfer_id;
    });
    if (found == entries.end())
        return nullptr;
    FileTransferManager *worker = found->worker;
    // Blocks the calling thread for at most wait_ms. The result is not checked, so the worker
    // handed back may still be running and the caller must not delete it outright.
    worker->wait(static_cast<unsigned long>(wait_ms));
    entries.erase(found);
    remember_taken(worker);
    return worker;
}

std::vector<QThread *> SendRegistry::cancel_and_take_all(int wait_ms)
{
    for (const Entry &entry : entries) {
        // Cancelled and waited for one by one, so the waits add up: three stuck workers at 2000 ms
        // take 6 seconds.
        entry.worker->cancel_with_connection();
        entry.worker->wait(static_cast<unsigned long>(wait_ms));
    }
    return take_all();
}

void SendRegistry::abort_all()
{
    for (const Entry &entry : entries) {
        // The abort comes first: a worker woken by the cancel alone would close its
        // unacknowledged file on the wire, and shutdown sends nothing more for it.
        if (!entry.worker->is_ack_received())
            entry.worker->abort();
        entry.worker->cancel_with_connection();
    }
    // Workers taken out earlier may have outlived their wait; those deleted since then read as
    // null.
    for (const QPointer<FileTransferManager> &worker : taken) {
        if (worker)
            worker->abort();
    }
}

void SendRegistry::wait_all(int wait_ms) const
{
    for (const Entry &entry : entries)
        entry.worker->wait(static_cast<unsigned long>(wait_ms));
}

std::vector<QThread *> SendRegistry::take_all()
{
    std::vector<QThread *> workers;
    for (const Entry &entry : entries) {
        workers.push_back(entry.worker);
        // Must come before the clear, which drops the registry's other record of these workers.
        remember_taken(entry.worker);
    }
    entries.clear();
    return workers;
}

void SendRegistry::remember_taken(FileTransferManager *worker)
{
    // Entries of workers already deleted are dropped, so that the list does not grow with
    // every send of a long-running program.
    taken.erase(std::remove_if(taken.begin(), taken.end(),
                               [](const QPointer<FileTransferManager> &w) { return w.isNull(); }),
                taken.end());
    taken.emplace_back(worker);
}
