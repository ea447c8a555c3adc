#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QThread>

#include "net/chunk_route.h"
#include "net/direct_socket.h"
#include "net/extension_metatypes.h"
#include "net/write_backlog.h"

// The only reader of a connection: one queued signal per packet, and connection_lost when the
// reading ends by a failure.
//
// Packets that have been read but not yet handled by the GUI thread are bounded by a byte
// budget: each costs its payload (a text packet: its layout, see text_cost) plus a little for
// the queued signal itself, and the reader waits when the budget is spent, so that a slow disk
// (or a flood of packets) slows the peer down through TCP instead of filling memory. Every
// handler gives its packet's cost back, through a Handled guard, however it handles the
// packet. The reader can wait only for the window's handlers, and the window never waits for
// the network (DirectSocket::post_data), so no chain of waits leads back to this reader.
//
// A file's chunks are also held back by the write backlog (set_write_backlog): while the
// chunks handed to the file writer are at its limit, the reader reads no further chunk
// payload. The writer waits only for the disk, never for this reader or the window (see
// transfer/file_writer.h), so that wait ends when the disk has taken the bytes or the window
// has dropped them.
//
// While the window has a file open for the chunks that follow, they go to its writer through
// the chunk route instead (net/chunk_route.h), each once the window has handled the packets
// before it (a wait for the window's handlers, like the budget's), with a file_progress
// signal at most ten times a second; they are held back by the write backlog, not by the
// budget. On a connection in the clear the reader then writes the chunk itself
// (FileWriter::write_here), waiting for the disk and for chunks the writer's thread still has
// to write, never for the window or the network; an encrypted connection's chunks are queued
// to the writer's thread, so that decrypting one and writing the one before go side by side.
class SocketListener : public QThread {
    Q_OBJECT
public:
    // Eight chunks. The GUI thread handles everything queued in one go before its timers and
    // repaints get a turn, so the budget also bounds how long the window can go unserved
    // while a file comes in; the socket's own buffers keep the stream going meanwhile.
    static constexpr std::int64_t DEFAULT_CHUNK_BUDGET = 2ll << 20;
    // What a queued signal costs beside its payload.
    static constexpr std::int64_t SIGNAL_COST = 128;
    // A chat message or nickname becomes a line that the window lays out, which costs its
    // thread far more than the bytes: a line of 32,767 characters takes tens of milliseconds
    // or more, a short one a fraction of a millisecond. Text packets are charged what their
    // layout weighs, so that what one pass of the window's event loop can find queued (the
    // budget) is at most one line of the longest kind the window shows, or a few hundred
    // short ones, and the window gets to repaint and answer input between them.
    static constexpr std::int64_t TEXT_LINE_COST = 8 << 10;
    static constexpr std::int64_t TEXT_BYTE_COST = 64;
    // Beyond this the window shows no more of a line (it cuts at 32,767 characters).
    static constexpr std::int64_t TEXT_SHOWN_BYTES = 32768;
    // The charge for a CHAT or NICKNAME payload of this many bytes.
    static constexpr std::int64_t text_cost(std::int64_t payload_bytes)
    {
        return TEXT_LINE_COST +
               TEXT_BYTE_COST *
                   (payload_bytes < TEXT_SHOWN_BYTES ? payload_bytes : TEXT_SHOWN_BYTES);
    }

    // A FILE_START costs the window a row, a file created and answered, and console and chat
    // lines: a flood of announcements is taken a few dozen at a time, not thousands.
    static constexpr std::int64_t FILE_START_COST = 64 << 10;
    static constexpr std::int64_t file_start_cost(std::int64_t name_bytes)
    {
        return FILE_START_COST + text_cost(name_bytes);
    }

    // Gives back the cost of the packet whose signal is being handled, when the signal came
    // from a listener.
    class Handled {
    public:
        explicit Handled(QObject *sender) : listener(qobject_cast<SocketListener *>(sender)) {}
        ~Handled()
        {
            if (listener)
                listener->release_packet();
        }
        Handled(const Handled &) = delete;
        Handled &operator=(const Handled &) = delete;

    private:
        SocketListener *listener;
    };

    // The connection_lost text for a read that failed with `kind`. A read that timed out (the
    // socket's own time-out, or the system giving up on a peer that no longer answers: a dead
    // keep-alive or unacknowledged data, ETIMEDOUT / WSAETIMEDOUT) is not a close: nothing came
    // back, so "Peer stopped responding". Otherwise "Connection lost: " and the kind's name.
    static QString loss_reason(net::ErrorKind kind);

    explicit SocketListener(DirectSocketPtr sock, QObject *parent = nullptr);
    ~SocketListener() override;

    // Sets running to false and opens the budget so that a waiting reader is not held back.
    void stop();
    // Gives back the cost of the oldest packet not yet handled. Called on the GUI thread, once
    // per signal, in the order of the signals.
    void release_packet();
    // Tests shrink the budget before start().
    void set_chunk_budget(std::int64_t bytes);
    // The backlog of the writer that the chunks go to; set before start().
    void set_write_backlog(std::shared_ptr<WriteBacklog> backlog);
    // The connection speaks the extension (both HELLOs seen): its packets are read and
    // reported instead of skipped. Set before start().
    void set_extension(bool on) { extension_on = on; }
    // Where the window opens a file's chunks to its writer; shared with the receive slot.
    const std::shared_ptr<ChunkRoute> &chunk_route() const { return route; }

    DirectSocketPtr sock;
    std::atomic<bool> running{true};

signals:
    void new_message(const QByteArray &data);
    void peer_nickname_received(const QByteArray &data);
    void file_start_received(const QString &filename, quint64 filesize);
    void file_chunk_received(const QByteArray &data);
    // Chunks went to the writer through the chunk route: their file's progress may be shown.
    void file_progress();
    void file_end_received();
    void file_cancel_received();
    void file_ack_received();
    // The extension's file packets (only on a connection that speaks it).
    void xfile_start_received(const extension::FileStart &start);
    void xfile_ack_received(const extension::FileAck &ack);
    void xfile_prefix_received(const extension::FileDigest &prefix);
    void xfile_cancel_received(const extension::FileCancel &cancel);
    void xfile_end_received(const extension::FileDigest &end);
    void xfile_confirm_received(const extension::FileConfirm &confirm);
    void xfile_waiting_received(quint32 id);
    void xqueue_received(const extension::QueueState &queue);
    void connection_lost(const QString &reason);

protected:
    void run() override;

private:
    // Waits until a packet with this payload may be handed to the window, and charges it.
    void acquire_budget(std::int64_t payload_bytes);
    // Waits until everything handed to the window so far has been handled, as the budget
    // does, and says whether it has (false: stopped).
    bool wait_for_handlers();
    // A chunk's payload, read into a buffer of this reader's that every earlier holder has let
    // go of, when there is one: a file streams through a few warm buffers instead of a fresh
    // allocation (page faults, and memory handed back to the system) per chunk.
    QByteArray read_chunk(std::uint32_t length);
    // Reads, decodes and reports one of the extension's packets; false for a code that is
    // not one of its file packets (the caller skips it).
    bool read_extension_packet(const packet::Header &header);

    // Used by the reading thread only; each entry is shared with the signals' copies until
    // the handlers drop them.
    std::vector<QByteArray> chunk_buffers;
    std::shared_ptr<WriteBacklog> write_backlog;
    bool extension_on = false;
    const std::shared_ptr<ChunkRoute> route = std::make_shared<ChunkRoute>();

    std::mutex budget_mutex;
    std::condition_variable budget_cv;
    std::int64_t budget_limit = DEFAULT_CHUNK_BUDGET;
    std::int64_t budget_in_flight = 0;
    std::deque<std::int64_t> held_costs; // of the packets handed over, oldest first
    bool budget_open = false;
};
