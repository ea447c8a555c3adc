#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include <QString>
#include <QThread>

#include "net/direct_socket.h"
#include "net/extension_packet.h"

// The send worker: streams one local file to the peer on its own thread.
// FILE_START, wait for FILE_ACK, FILE_CHUNKs of 256 KiB, then FILE_END or FILE_CANCEL.
// Between two Quillmoor peers (use_extension): XFILE_START naming the file by its transfer id,
// wait for its XFILE_ACK, the same chunks, then at once XFILE_END with the SHA-256 of what was
// read, or XFILE_CANCEL with the side and a reason.
class FileTransferManager : public QThread {
    Q_OBJECT
public:
    FileTransferManager(DirectSocketPtr sock, const QString &filepath, QObject *parent = nullptr);
    ~FileTransferManager() override;

    // The peer speaks the extension: the file is named `id` on the wire. Set before start().
    void use_extension(std::uint32_t id);
    bool extension() const { return extension_id.has_value(); }
    // XFILE_WAITING: the receiver's user has not answered yet, so the acknowledgement wait
    // starts again.
    void keep_waiting();

    // Sets is_cancelled; takes effect before the next chunk and at the ending, and wakes the
    // acknowledgement wait and the pause before FILE_END. False when it came too late:
    // FILE_END is already on its way and the send ends complete.
    bool cancel();
    // The connection ends (teardown, shutdown): a cancel, after which a peer that speaks the
    // extension is told nothing. Its XFILE_CANCEL would read as the user's, and make the
    // receiver throw away the part that a resume goes on from; the loss tells it enough.
    bool cancel_with_connection();
    // Sets ack_received and wakes the acknowledgement wait. `offset`: the bytes the receiver
    // holds already (XFILE_ACK); the send goes on from there.
    void acknowledge_received(std::uint64_t offset = 0);
    // Announced with the no-resume flag: the receiver starts a new part (its last one was not
    // this file's beginning). Set before start().
    void set_no_resume() { no_resume = true; }
    // The receiver found its part not to be this file's beginning.
    bool prefix_mismatch() const
    {
        return receiver_reason == static_cast<int>(extension::CancelReason::PrefixMismatch);
    }
    bool is_ack_received() const;
    // A file of a chosen folder, to a peer that rebuilds the folder: announced by its path in
    // it (beginning with the folder's name) and the folder's tree id; `folder` when it is an
    // empty folder, announced with no bytes. Set before start().
    void set_tree(const QString &relative_path, std::uint32_t tree, bool folder);
    // Program shutdown: also ends the acknowledgement wait at once; nothing more is sent.
    void abort();
    // The receiver has dropped this file: stop before the next chunk and end with
    // "Cancelled by receiver". One FILE_CANCEL still closes the file's stream, so that the
    // receiver knows that no more of this file is on its way. Before the acknowledgement it is
    // a refusal: the wait ends at once and nothing more is sent. In the extension the reason
    // is the receiver's, and no closing packet follows (the receiver knows the file by its id).
    void cancel_by_receiver(std::optional<extension::CancelReason> reason = std::nullopt);
    // FILE_END is on its way: a cancel can no longer be honoured.
    bool is_ending() const;
    // The send failed because the connection did (a packet could not be written), not
    // because of the file or a cancel. Set before transfer_error is emitted.
    bool lost_connection() const { return connection_failed; }
    // The SHA-256 of what was sent, once XFILE_END has gone out.
    std::optional<extension::Digest> sent_digest() const;

    DirectSocketPtr sock;
    const QString filepath;
    std::atomic<bool> is_cancelled{false};
    const std::int64_t chunk_size = 262144;

signals:
    void progress_update(qint64 bytes_sent, qint64 total);
    // The receiver holds the first `offset` bytes, checked by their digest: only the rest is
    // sent.
    void resumed(qint64 offset);
    void transfer_complete();
    void transfer_error(const QString &message);

protected:
    void run() override;

private:
    // FILE_CANCEL, or in the extension XFILE_CANCEL from the sender's side with `reason`.
    void
    send_cancel_ignoring_errors(extension::CancelReason reason = extension::CancelReason::User);
    void announce(const QString &filename, std::int64_t filesize);
    // The text of a refusal that came before the acknowledgement.
    QString refusal_text() const;
    // true when the acknowledgement came, false after the time-out or an abort.
    bool wait_for_ack();
    // Sleeps `ms` unless a cancel or an abort comes first.
    void pause(int ms);
    // After the pause: true when no cancel came, and from now on none is taken.
    bool commit_ending();
    // Streams the chunks; returns the bytes sent. Throws on read errors and lost connection.
    std::int64_t stream(std::int64_t filesize);
    void finish(std::int64_t bytes_sent);
    bool stopping() const;

    int last_progress_percent = -1;
    mutable std::mutex ack_mutex;
    std::condition_variable ack_cv;
    bool ack_received = false;
    bool ending = false;     // under ack_mutex
    bool wait_again = false; // under ack_mutex: XFILE_WAITING came
    std::optional<std::uint32_t> extension_id;
    std::optional<extension::Digest> digest_sent; // under ack_mutex
    extension::Digest read_digest{};              // the worker's thread only
    // The receiver's reason, a CancelReason's code; -1 when it named none.
    std::atomic<int> receiver_reason{-1};
    std::atomic<bool> aborted{false};
    std::atomic<std::uint64_t> ack_offset{0};
    std::atomic<bool> connection_ending{false};
    bool no_resume = false;
    QString tree_path; // set_tree(); empty: the file's name alone
    std::uint32_t tree_id = 0;
    bool folder_entry = false;
    std::atomic<bool> receiver_cancelled{false};
    std::atomic<bool> connection_failed{false};
};

// The whole-number percentage of a transfer: done / total * 100 in double precision,
// truncated toward zero (0 when total is 0). A count far beyond the total (a peer that sends
// more than it announced) gives at most INT_MAX.
int transfer_percent(std::uint64_t done, std::uint64_t total);

// The throttling rule of the progress signal: emit when percent >= last + 2.
inline bool progress_due(int percent, int last_percent)
{
    return percent >= last_percent + 2;
}
