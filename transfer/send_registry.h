#pragma once

#include <cstdint>
#include <vector>

#include <QPointer>

#include "net/extension_packet.h"

class FileTransferManager;
class QThread;

// The send workers of the current connection, in the order in which they started, and the
// routing of what the peer says about them. Workers taken out (ended, or left behind by a
// teardown) are handed to the owner, which deletes each once its thread has ended; they
// are still reached by the abort at shutdown.
class SendRegistry {
public:
    struct Entry {
        int transfer_id;
        FileTransferManager *worker;
    };

    void add(int transfer_id, FileTransferManager *worker);
    // No send is registered.
    bool idle() const { return entries.empty(); }
    const std::vector<Entry> &workers() const { return entries; }
    FileTransferManager *find(int transfer_id) const;
    // The worker started last, also after it has been taken out (null once deleted).
    FileTransferManager *latest() const;

    // A send of ours is announced: its FILE_START is on the wire and its end is not.
    bool any_running() const;
    // FILE_ACK: for the last worker still waiting for one, else for the one started last.
    void route_ack();
    // The peer, as receiver, dropped the file that this side is streaming: the last worker
    // that has its acknowledgement stops; without one, the last worker still waiting for its
    // acknowledgement is refused. False when no worker runs.
    bool cancel_by_receiver();

    // The extension names the send by its transfer id, so nothing meant for one file reaches
    // another. Each is false, and changes nothing, when no running send has that id (a late
    // packet for a send that has ended, or an id we never used).
    // XFILE_ACK: the send of `id` while it waits for its acknowledgement.
    bool acknowledge(std::uint32_t id, std::uint64_t offset = 0);
    // XFILE_WAITING: its acknowledgement wait starts again.
    bool keep_waiting(std::uint32_t id);
    // XFILE_CANCEL from the receiver's side: the send of `id` stops, or is refused.
    bool cancel_by_receiver(std::uint32_t id, extension::CancelReason reason);

    // Takes the worker of transfer_id out, after waiting up to wait_ms for its end signal to
    // have been its last act; null when it is not registered.
    FileTransferManager *take(int transfer_id, int wait_ms);
    // Teardown: cancels every worker, waits up to wait_ms for each, and takes all out (as
    // the threads that the owner lets go of).
    std::vector<QThread *> cancel_and_take_all(int wait_ms);
    // Shutdown: a streaming worker still closes its file with FILE_CANCEL; one waiting for
    // its acknowledgement, and every worker taken out earlier (no socket is left to write
    // to), is woken and sends nothing more.
    void abort_all();
    void wait_all(int wait_ms) const;
    // Takes every worker out as it is.
    std::vector<QThread *> take_all();

private:
    FileTransferManager *running(std::uint32_t id) const;
    void remember_taken(FileTransferManager *worker);

    std::vector<Entry> entries;
    QPointer<FileTransferManager> last_started;
    std::vector<QPointer<FileTransferManager>> taken;
};
