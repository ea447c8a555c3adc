#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QThread>

#include "net/direct_socket.h"

// The only reader of a connection: one queued signal per packet, and connection_lost when the
// reading ends by a failure.
//
// File chunks that have been read but not yet handled by the GUI thread are bounded by a byte
// budget: the reader waits when it is spent, so that a slow disk slows the sender down through
// TCP instead of filling memory. The receiving side gives the bytes back with release_chunk().
class SocketListener : public QThread {
    Q_OBJECT
public:
    // Eight chunks. The GUI thread handles everything queued in one go before its timers and
    // repaints get a turn, so the budget also bounds how long the window can go unserved
    // while a file comes in; the socket's own buffers keep the stream going meanwhile.
    static constexpr std::int64_t DEFAULT_CHUNK_BUDGET = 2ll << 20;

    explicit SocketListener(DirectSocketPtr sock, QObject *parent = nullptr);
    ~SocketListener() override;

    // Sets running to false and opens the budget so that a waiting reader is not held back.
    void stop();
    // Gives back the budget of a handled chunk. Called on the GUI thread.
    void release_chunk(std::int64_t bytes);
    // Tests shrink the budget before start().
    void set_chunk_budget(std::int64_t bytes);

    DirectSocketPtr sock;
    std::atomic<bool> running{true};

signals:
    void new_message(const QByteArray &data);
    void peer_nickname_received(const QByteArray &data);
    void file_start_received(const QString &filename, quint64 filesize);
    void file_chunk_received(const QByteArray &data);
    void file_end_received();
    void file_cancel_received();
    void file_ack_received();
    void connection_lost(const QString &reason);

protected:
    void run() override;

private:
    void acquire_budget(std::int64_t bytes);
    // A chunk's payload, read into a buffer of this reader's that every earlier holder has let
    // go of, when there is one: a file streams through a few warm buffers instead of a fresh
    // allocation (page faults, and memory handed back to the system) per chunk.
    QByteArray read_chunk(std::uint32_t length);

    // Used by the reading thread only; each entry is shared with the signals' copies until
    // the handlers drop them.
    std::vector<QByteArray> chunk_buffers;

    std::mutex budget_mutex;
    std::condition_variable budget_cv;
    std::int64_t budget_limit = DEFAULT_CHUNK_BUDGET;
    std::int64_t budget_in_flight = 0;
    bool budget_open = false;
};
