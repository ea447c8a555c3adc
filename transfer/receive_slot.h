#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QFile>
#include <QString>

#include "net/direct_socket.h"

// The one file being received from the peer. A FILE_START opens it, FILE_CHUNKs are appended,
// FILE_END or FILE_CANCEL close it; a newer FILE_START takes the slot over. Each step returns
// what the window has to show, so that the slot itself needs no window.
//
// It also keeps the in-flight mark: the connection on which the peer's last acknowledged
// file has not yet been closed by its FILE_END or FILE_CANCEL, also after this side dropped
// that file. FILE_CANCEL names no direction; the mark tells the end of a dropped file from a
// receiver's cancel of our own send.
class ReceiveSlot {
public:
    // A file that ends without its FILE_END or FILE_CANCEL (a newer FILE_START, the end of the
    // connection): its row says so, and how much of it arrived. The part stays on disk.
    struct Interrupted {
        int transfer_id = -1;
        std::uint64_t bytes_received = 0;
        std::uint64_t size = 0; // as announced
    };
    struct Begin {
        bool opened = false;
        QString error; // why the file could not be created
        QString path;  // where it was created (its name may differ from the announced one)
        std::optional<Interrupted> interrupted; // the file that was still being received
    };
    struct Write {
        enum Kind { Ignored, Written, Failed } kind = Ignored;
        int transfer_id = -1;
        QString error; // Failed: the file has been closed and dropped
    };
    struct End {
        enum Kind { Ignored, Received, Failed } kind = Ignored;
        int transfer_id = -1;
        QString error;
    };
    struct PeerCancel {
        // FileCancelled: the file being received was cancelled by its sender.
        // DroppedFileEnded: the closing packet of a file this side had dropped.
        // ForOurSend: neither, so the peer as receiver stops the file we are sending.
        enum Kind { FileCancelled, DroppedFileEnded, ForOurSend } kind = ForOurSend;
        std::optional<int> transfer_id;
    };

    ReceiveSlot() = default;
    ReceiveSlot(const ReceiveSlot &) = delete;
    ReceiveSlot &operator=(const ReceiveSlot &) = delete;

    // A new file `name` (the announced name's final component) of `size` bytes, created in
    // `folder` under a safe, free name. Whatever was received before is closed as it is:
    // chunks from now on belong to the new file, whether or not it could be created.
    Begin begin(int transfer_id, const QString &name, std::uint64_t size, const QString &folder);
    // The peer's FILE_ACK for this file left on `connection`.
    void mark_in_flight(const DirectSocketPtr &connection);

    // Appends a chunk. A write that fails leaves a file with a hole: it ends the file.
    Write write(const QByteArray &data);
    // FILE_END: also ends the in-flight mark.
    End end();
    // FILE_CANCEL arriving on `connection`.
    PeerCancel peer_cancel(const DirectSocketPtr &connection);
    // This side drops the file of `transfer_id`; false when it is not the one being received.
    // The in-flight mark stays until the peer closes the file.
    bool drop(int transfer_id);

    // Back to idle at a teardown, or when the peer moved on (the bytes counted so far stay
    // readable).
    void reset();
    // At shutdown: the file is closed, nothing else changes.
    void close_file();

    bool receiving() const { return file != nullptr; }
    // The file being received, as it stands; nothing when the slot is idle.
    std::optional<Interrupted> in_progress() const;
    std::optional<int> transfer_id() const { return id; }
    const QString &name() const { return file_name; }
    std::uint64_t size() const { return file_size; }
    std::uint64_t bytes_received() const { return received; }

private:
    std::unique_ptr<QFile> file; // set while a file is being received
    std::optional<int> id;
    QString file_name;
    std::uint64_t file_size = 0;
    std::uint64_t received = 0;
    std::weak_ptr<DirectSocket> in_flight;
};

// The reason in the row of an interrupted file: "Connection lost (1.50 MB of 4.00 GB
// received)".
QString interrupted_reason(const QString &reason, const ReceiveSlot::Interrupted &file);
