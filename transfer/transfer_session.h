#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>

#include "net/direct_socket.h"
#include "transfer/receive_slot.h"
#include "transfer/send_registry.h"

class FileTransferManager;
class QThread;

// The transfer decisions of one side: what the peer's file packets do to the receive slot
// and to our send workers, what this side answers on the wire (FILE_ACK, the receiver's
// FILE_CANCEL), the user's Cancel, and the ends of a connection. Each call returns what
// happened, for the window to show; nothing here touches a widget. GUI thread only.
class TransferSession {
public:
    struct Start {
        int transfer_id = -1;
        QString name; // the announced name's final component, as shown
        bool ok = false;
        QString error; // not ok: why no FILE_ACK went out
        // The file that was still being received and is ended by this one.
        std::optional<ReceiveSlot::Interrupted> interrupted;
    };
    struct Chunk {
        // Failed: the write failed; the file has ended and the sender has been told.
        enum Kind { Ignored, Written, Failed } kind = Ignored;
        int transfer_id = -1;
        std::uint64_t bytes_received = 0;
        std::uint64_t announced_size = 0;
        QString error;
    };
    struct End {
        enum Kind { Ignored, Received, Failed } kind = Ignored;
        int transfer_id = -1;
        QString name; // as announced
        QString error;
    };
    struct PeerCancel {
        // FileCancelled: the file being received was cancelled by its sender.
        // DroppedFileEnded: the closing packet of a file this side had dropped.
        // SendCancelled: the peer, as receiver, stopped the file we are streaming.
        // Ignored: none of these (no send of ours had its acknowledgement).
        enum Kind { FileCancelled, DroppedFileEnded, SendCancelled, Ignored } kind = Ignored;
        std::optional<int> transfer_id; // FileCancelled
    };
    struct Cancel {
        bool send_cancelled = false;  // a send worker of that id was told to stop
        bool receive_dropped = false; // the file being received was dropped
        bool too_late = false;        // the send had already committed to its FILE_END
    };

    TransferSession() = default;
    TransferSession(const TransferSession &) = delete;
    TransferSession &operator=(const TransferSession &) = delete;

    // The current connection's socket, set at its setup; teardown() clears it.
    void set_socket(DirectSocketPtr sock);
    const DirectSocketPtr &socket() const { return sock; }

    // Transfer ids are shared by sends and receives and never reused.
    int take_transfer_id() { return next_id++; }
    int next_transfer_id() const { return next_id; }

    // FILE_START: takes an id, opens the file in `folder` and, once it exists, answers
    // FILE_ACK and marks the file in flight.
    Start file_start(const QString &filename, std::uint64_t filesize, const QString &folder);
    Chunk file_chunk(const QByteArray &data);
    End file_end();
    PeerCancel file_cancel();
    // FILE_ACK: for the newest send still waiting for one.
    void file_ack();

    // A send worker of ours, started for transfer_id.
    void add_send(int transfer_id, FileTransferManager *worker);
    // The ended send of transfer_id taken out (waiting up to wait_ms for its thread); null
    // when it is not registered.
    FileTransferManager *take_send(int transfer_id, int wait_ms);
    bool any_send_registered() const { return !sends.idle(); }

    // The user's Cancel on the row of transfer_id.
    Cancel cancel(int transfer_id);
    // Tells the peer to stop the file that this side has dropped, unless a send of ours is
    // announced: the peer would take the cancel for the end of our file.
    void send_receiver_cancel();

    // The connection ends: every send is cancelled (waiting up to wait_ms for each), the
    // slot goes idle, the socket is let go of. Returns the workers for the owner to release.
    std::vector<QThread *> teardown(int wait_ms);
    // Shutdown: every send is woken and stopped (waiting up to wait_ms for each), the file
    // being received is closed. Returns the workers for the owner to release.
    std::vector<QThread *> stop(int wait_ms);

    ReceiveSlot &receive_slot() { return slot; }
    const ReceiveSlot &receive_slot() const { return slot; }
    SendRegistry &send_registry() { return sends; }
    const SendRegistry &send_registry() const { return sends; }

private:
    ReceiveSlot slot;
    SendRegistry sends;
    DirectSocketPtr sock;
    int next_id = 0;
};
