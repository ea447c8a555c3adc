#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>

#include "net/chunk_route.h"
#include "net/direct_socket.h"
#include "net/write_backlog.h"
#include "transfer/file_writer.h"
#include "transfer/resume_records.h"

// The one file being received from the peer. A FILE_START opens it, FILE_CHUNKs are appended,
// FILE_END or FILE_CANCEL close it; a newer FILE_START takes the slot over. Each step returns
// what the window has to show, so that the slot itself needs no window.
//
// The file is written by the slot's FileWriter thread: chunks are queued to it in the order
// in which they arrived, and a file ends as received only once the writer has closed it
// (written()). A write that fails comes back the same way (write_failed()). The peer's
// cancel closes the file after what arrived before it. A file that ends any other way (this
// side's cancel, a newer FILE_START, the end of the connection, shutdown) has its queued
// chunks dropped at once, so that they hold up neither memory nor the packet listener; what
// was written stays on disk.
//
// While a file is open here, the connection's listener hands its chunks to the writer itself
// (set_chunk_route): write() then sees only those that came before the route could take them,
// and the bytes routed count as received.
//
// It also keeps the in-flight mark: the connection on which the peer's last acknowledged
// file has not yet been closed by its FILE_END or FILE_CANCEL, also after this side dropped
// that file. FILE_CANCEL names no direction; the mark tells the end of a dropped file from a
// receiver's cancel of our own send.
// A received file that may go on from a part kept earlier (resume), and the record it is kept
// under while it comes in.
struct ResumeFrom {
    QString part;             // the part to reopen in the folder; empty: a new one
    std::uint64_t offset = 0; // the bytes it holds
    std::shared_ptr<ResumeRecords> records;
    std::optional<ResumeKey> key;
    // The folder's path below the download folder ("photos/2024/"), for the record: a file
    // of a received tree keeps its part in the tree's folder.
    QString part_prefix = QString();
    std::uint32_t tree = 0; // the peer's tree of the file, for the record
};

class ReceiveSlot {
public:
    // A file that ends without its FILE_END or FILE_CANCEL (a newer FILE_START, the end of the
    // connection): its row says so, and how much of it arrived. The part stays on disk.
    struct Interrupted {
        int transfer_id = -1;
        std::uint64_t bytes_received = 0; // kept in the file
        std::uint64_t size = 0;           // as announced
    };
    struct Begin {
        bool opened = false;
        QString error; // why the file could not be created
        QString path;  // where it was created (its name may differ from the announced one)
        std::optional<Interrupted> interrupted; // the file that was still being received
        std::uint64_t offset = 0;               // resumed: the bytes the part already holds
    };
    struct Write {
        enum Kind { Ignored, Written } kind = Ignored; // Written: queued to the writer
        int transfer_id = -1;
    };
    struct End {
        // Finishing: the writer closes the file and then reports it (written()).
        // Differs: a confirmed file whose copy is not the sender's (its part is removed).
        enum Kind { Ignored, Finishing, Received, Failed, Differs } kind = Ignored;
        int transfer_id = -1;
        QString name; // as announced (after the reduction)
        QString error;
        // A file from a peer that confirms its files: the sender's id for it, the digest of
        // what was written (when it was closed whole) and where it now is.
        std::optional<std::uint32_t> peer_id;
        std::optional<extension::Digest> digest;
        QString path;
    };
    struct PeerCancel {
        // FileCancelled: the file being received was cancelled by its sender.
        // DroppedFileEnded: the closing packet of a file this side had dropped.
        // ForOurSend: neither, so the peer as receiver stops the file we are sending.
        enum Kind { FileCancelled, DroppedFileEnded, ForOurSend } kind = ForOurSend;
        std::optional<int> transfer_id;
    };

    // Starts the writer thread.
    explicit ReceiveSlot(std::int64_t backlog_limit = WriteBacklog::DEFAULT_LIMIT);
    ~ReceiveSlot();
    ReceiveSlot(const ReceiveSlot &) = delete;
    ReceiveSlot &operator=(const ReceiveSlot &) = delete;

    // A new file `name` (the announced name's final component) of `size` bytes, created in
    // `folder` under a safe, free name. Whatever was received before ends as it is (its queued
    // chunks dropped): chunks from now on belong to the new file, whether or not it could be
    // created.
    // With `peer_id` (a peer that confirms its files) the file is created as "{name}.part",
    // hashed as it is written, and named `name` only once its digest matches (end(digest)).
    // With `resume`, a part held from earlier is reopened at its offset (a new part when that
    // fails); Begin::offset says where the file goes on.
    Begin begin(int transfer_id, const QString &name, std::uint64_t size, const QString &folder,
                std::optional<std::uint32_t> peer_id = std::nullopt,
                const ResumeFrom &resume = ResumeFrom());
    // XFILE_PREFIX for the file being received: the writer compares it with the part's.
    bool prefix(std::uint32_t peer_id, const extension::Digest &digest);
    // The peer's FILE_ACK for this file left on `connection`.
    void mark_in_flight(const DirectSocketPtr &connection);

    // Queues a chunk for the writer.
    Write write(const QByteArray &data);
    // FILE_END: also ends the in-flight mark. The file's end is reported by written().
    End end();
    // XFILE_END of a partial file, with the sender's digest. Reported by part_written().
    End end(const extension::Digest &expected);
    // The writer's report on a partial file that end(digest) handed over: Received (renamed),
    // Differs (removed), or Failed with the writer's error (the part stays).
    End part_written(int transfer_id, const QString &error, const QByteArray &digest, bool same,
                     const QString &path);
    // The sender's id of the file being received or finishing as transfer_id, if it has one.
    std::optional<std::uint32_t> peer_id_of(int transfer_id) const;
    // The transfer id of the file being received or finishing under the sender's `peer_id`.
    std::optional<int> transfer_of_peer(std::uint32_t peer_id) const;
    // The writer's report on a file that end() handed over: Received, or Failed with the
    // writer's error, or with "only X of Y arrived" when fewer bytes came than announced.
    // Ignored when the file is no longer awaited (cancelled meanwhile).
    End written(int transfer_id, const QString &error);
    // The writer's report of a failed write: Failed when it is the file being received, which
    // has then ended. A file already handed over by end() fails through written() instead.
    End write_failed(int transfer_id, const QString &error);
    // FILE_CANCEL arriving on `connection`.
    // With `remove_part`, the file is dropped and its part removed (a user's cancel) instead of
    // being closed after what arrived.
    PeerCancel peer_cancel(const DirectSocketPtr &connection, bool remove_part = false);
    // This side drops the file of `transfer_id`; false when it is not the one being received.
    // The in-flight mark stays until the peer closes the file. A file whose FILE_END has come
    // and that is still being written is dropped as well (false: the peer has moved on).
    bool drop(int transfer_id, bool remove_part = false);
    // The file being received ends here (the connection's end, a newer file): its queued
    // chunks are dropped. Returns it, with the bytes its file keeps; nothing when idle.
    // `replaced`: a newer announcement takes its place; if none of its bytes had arrived, its
    // empty file is removed, so that a flood of announcements leaves no names behind.
    // `remove_part`: a user cancelled it; the part and its resume record go.
    std::optional<Interrupted> interrupt(bool replaced = false, bool remove_part = false);

    // Back to idle at a teardown, or when the peer moved on (the bytes counted so far stay
    // readable).
    void reset();
    // At shutdown: the writer drops everything and ends; the caller waits for it and lets it
    // go. From here on nothing is written.
    FileWriter *take_writer();

    // The writer, for its signals; null after take_writer().
    FileWriter *writer() const { return file_writer; }
    // The bytes queued to the writer, shared with the packet listener.
    std::shared_ptr<WriteBacklog> write_backlog() const { return backlog; }
    // The current connection's chunk route (its listener's); null between connections. The
    // route of the connection before is closed.
    void set_chunk_route(std::shared_ptr<ChunkRoute> chunk_route);

    bool receiving() const { return open; }
    // Nothing is being received, and the writer has closed every file that ended.
    bool settled() const { return !open && finishing.empty(); }
    // The file being received, as it stands; nothing when the slot is idle.
    std::optional<Interrupted> in_progress() const;
    std::optional<int> transfer_id() const { return id; }
    const QString &name() const { return file_name; }
    std::uint64_t size() const { return file_size; }
    std::uint64_t bytes_received() const { return received + (route ? route->bytes() : 0); }

private:
    struct Finishing {
        QString name;
        std::uint64_t size = 0;
        std::uint64_t received = 0;
        std::optional<std::uint32_t> peer_id;
    };

    // The file being received takes its chunks from the route from here on.
    void open_route();
    // Its routed bytes join `received`; the listener routes no more of them.
    void close_route();

    FileWriter *file_writer;
    std::shared_ptr<WriteBacklog> backlog;
    std::shared_ptr<ChunkRoute> route;
    bool open = false; // a file is being received
    std::optional<int> id;
    QString file_name;
    std::uint64_t file_size = 0;
    std::uint64_t received = 0;
    std::optional<std::uint32_t> peer;  // the sender's id of the file being received
    std::map<int, Finishing> finishing; // handed to the writer by end(), not yet reported
    std::weak_ptr<DirectSocket> in_flight;
};

// The reason in the row of an interrupted file: "Connection lost (1.50 MB of 4.00 GB
// received)".
QString interrupted_reason(const QString &reason, const ReceiveSlot::Interrupted &file);

// The failure of a file whose FILE_END came before all its bytes: "only 1.50 MB of 4.00 GB
// arrived".
QString short_file_reason(std::uint64_t received, std::uint64_t size);
