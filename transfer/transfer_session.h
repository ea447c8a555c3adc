#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <QTimer>

#include "net/direct_socket.h"
#include "net/extension_packet.h"
#include "transfer/receive_slot.h"
#include "transfer/resume_records.h"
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
        QString name; // the announced name's final component made safe: the name stored and shown
        bool ok = false;
        QString error; // not ok: why no FILE_ACK went out
        // The download folder is missing (or not a folder); `error` names it.
        bool folder_problem = false;
        QString saved_path; // the file created for it, also when no FILE_ACK could go out
        // Held for the user's answer: nothing created, no FILE_ACK yet.
        bool asked = false;
        // A file still waiting for the user's answer, whose sender has moved on.
        std::optional<int> withdrawn_offer;
        // The file that was still being received and is ended by this one.
        std::optional<ReceiveSlot::Interrupted> interrupted;
        // The sender's id of the file, from a peer that speaks the extension.
        std::optional<std::uint32_t> peer_id;
        // Resumed: the bytes the part kept from earlier already holds.
        std::uint64_t resumed_at = 0;
    };
    struct Chunk {
        // Written: queued to the writer. Failed (write_failed()): the write failed; the file
        // has ended and the sender has been told.
        enum Kind { Ignored, Written, Failed } kind = Ignored;
        int transfer_id = -1;
        std::uint64_t bytes_received = 0;
        std::uint64_t announced_size = 0;
        QString error;
        // Written: time to show the progress (at most every PROGRESS_INTERVAL_MS per file).
        bool show_progress = false;
    };
    struct End {
        // Finishing: the writer closes the file; file_written() tells how it ended.
        // Differs: a confirmed file whose copy is not the sender's (`error` says how).
        enum Kind { Ignored, Finishing, Received, Failed, Differs } kind = Ignored;
        int transfer_id = -1;
        QString name; // as shown at the start
        QString error;
        // A confirmed file: the digest of what was written, and where the file now is.
        std::optional<extension::Digest> digest;
        QString path;
    };
    struct PeerCancel {
        // FileCancelled: the file being received was cancelled by its sender.
        // DroppedFileEnded: the closing packet of a file this side had dropped.
        // SendCancelled: the peer, as receiver, stopped the file we are streaming.
        // OfferWithdrawn: the sender gave up on a file still waiting for the user's answer.
        // Ignored: none of these (no send of ours runs).
        // SentFileRefused: the receiver stopped a file of ours after its end, before
        // confirming it (`reason`).
        enum Kind {
            FileCancelled,
            DroppedFileEnded,
            SendCancelled,
            Ignored,
            OfferWithdrawn,
            SentFileRefused
        } kind = Ignored;
        std::optional<int> transfer_id; // FileCancelled, OfferWithdrawn, SentFileRefused
        QString reason; // FileCancelled, SentFileRefused: the row's text after "Failed: "
    };
    // What the receiver said of a file that we sent whole (the extension).
    struct Confirmation {
        // Pending: not yet said. Delivered: the receiver's copy has our digest. Differs: it
        // has not. Refused: the receiver stopped the file after its end (`reason`).
        // NotConfirmed: the connection ended before the confirmation came.
        enum Kind { Pending, Delivered, Differs, Refused, NotConfirmed } kind = Pending;
        int transfer_id = -1;
        extension::Digest ours{};
        extension::Digest theirs{};
        QString reason;
    };
    struct Cancel {
        bool send_cancelled = false;  // a send worker of that id was told to stop
        bool receive_dropped = false; // the file being received was dropped
        bool too_late = false;        // the send had already committed to its FILE_END
    };

    // How often a file coming in shows its progress: each chunk's row update costs the
    // window far more than the chunk's handling.
    static constexpr qint64 PROGRESS_INTERVAL_MS = 100;

    TransferSession();
    TransferSession(const TransferSession &) = delete;
    TransferSession &operator=(const TransferSession &) = delete;

    // The current connection's socket, set at its setup; teardown() clears it.
    void set_socket(DirectSocketPtr sock);
    const DirectSocketPtr &socket() const { return sock; }
    // What the peer said in the extension's first exchange, set at the connection's setup;
    // nothing for a peer that does not speak the extension. teardown() clears it.
    void set_peer_capabilities(std::optional<extension::Capabilities> caps);
    // The current peer speaks the extension: files travel with the XFILE_* packets.
    bool extension() const { return peer_caps.has_value(); }
    const std::optional<extension::Capabilities> &peer_capabilities() const { return peer_caps; }

    // Transfer ids are shared by sends and receives and never reused.
    int take_transfer_id() { return next_id++; }
    int next_transfer_id() const { return next_id; }

    // FILE_START: takes an id, opens the file in `folder` and, once it exists, answers
    // FILE_ACK and marks the file in flight. A file that cannot be created is refused at once
    // with FILE_CANCEL (under the rule of send_receiver_cancel), so that its sender stops.
    // With `ask`, the file is held for the user's answer instead (accept or decline).
    Start file_start(const QString &filename, std::uint64_t filesize, const QString &folder,
                     bool ask = false);
    // The user accepts the file held as transfer_id: created in `folder` and acknowledged as
    // any file. A transfer_id of -1 in the result: it is no longer held (its sender moved on).
    Start accept(int transfer_id, const QString &folder);
    // The user declines it: FILE_CANCEL under the rule of send_receiver_cancel. False when it
    // is no longer held.
    bool decline(int transfer_id);
    // The connection ends: the file held for an answer, if any, is given up.
    std::optional<int> withdraw_offer();
    Chunk file_chunk(const QByteArray &data);
    // Chunks of the file being received went to its writer without the window: its progress,
    // at most as often as file_chunk shows it.
    Chunk file_progress();
    End file_end();
    // The writer's reports (FileWriter's finished and write_failed).
    End file_written(int transfer_id, const QString &error);
    Chunk write_failed(int transfer_id, const QString &error);
    PeerCancel file_cancel();
    // FILE_ACK: for the newest send still waiting for one.
    void file_ack();

    // The extension's file packets. A packet that names an id that is not (or no longer)
    // ours to act on changes nothing and is said on the console.
    Start xfile_start(const extension::FileStart &start, const QString &folder, bool ask = false);
    void xfile_ack(const extension::FileAck &ack);
    // XFILE_PREFIX: the sender's digest of the bytes a resumed part holds, for the writer to
    // compare.
    void xfile_prefix(const extension::FileDigest &prefix);
    // The writer found a resumed part not to be the beginning of the sender's file: the file
    // ends here, its record goes, and the sender is told (XFILE_CANCEL, PrefixMismatch) to
    // send it again from 0. Returns the transfer id of the row, if it was the file received.
    std::optional<int> prefix_mismatch(int transfer_id);
    // The records of partial files kept for a resume, read and checked against `folder`.
    void load_resume_records(const QString &folder);
    const std::shared_ptr<ResumeRecords> &resume_records() const { return records; }
    void xfile_waiting(std::uint32_t id);
    End xfile_end(const extension::FileDigest &end);
    // The writer's report on a file that xfile_end() handed over; answers XFILE_CONFIRM (or
    // XFILE_CANCEL when it could not be written).
    End xfile_written(int transfer_id, const QString &error, const QByteArray &digest, bool same,
                      const QString &path);
    PeerCancel xfile_cancel(const extension::FileCancel &cancel);
    // XFILE_CONFIRM: the confirmation, when it ends a send of ours now; nothing otherwise.
    std::optional<Confirmation> xfile_confirm(const extension::FileConfirm &confirm);
    // A send of ours has ended whole: nothing for a send without the extension (its row is
    // complete as it is), else where its confirmation stands.
    std::optional<Confirmation> sent(int transfer_id);
    // After a teardown: the sends still waiting for their confirmation, which now never comes.
    std::vector<Confirmation> take_unconfirmed();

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
    // writer drops what it holds and ends (waited for as long). Returns the workers and the
    // writer for the owner to release.
    std::vector<QThread *> stop(int wait_ms);

    ReceiveSlot &receive_slot() { return slot; }
    const ReceiveSlot &receive_slot() const { return slot; }
    SendRegistry &send_registry() { return sends; }
    const SendRegistry &send_registry() const { return sends; }

private:
    struct Offer {
        int transfer_id;
        QString name;
        std::uint64_t size;
        std::optional<std::uint32_t> peer_id;
        std::optional<extension::FileStart> announced;
    };
    // A send of ours that has ended whole (or is about to), until its confirmation is shown.
    struct Awaiting {
        std::optional<extension::Digest> ours; // known once its worker is taken out
        std::optional<extension::FileConfirm> confirm;
        std::optional<extension::CancelReason> refused;
        bool lost = false; // the connection ended first
    };
    // XFILE_CANCEL from the receiver's side of `start`'s file (or FILE_CANCEL without the
    // extension), with `reason`.
    void refuse(const Start &start, extension::CancelReason reason);
    void send_extension_cancel(std::uint32_t peer_id, extension::CancelReason reason);
    // The confirmation of an awaited send, once both our digest and the receiver's word are
    // known; Pending otherwise.
    Confirmation resolve(int transfer_id, const Awaiting &awaiting) const;
    // Ids the peer used for its files on this connection, so that a late packet for one of
    // them is told from one for an id never announced.
    void remember_peer_id(std::uint32_t id);
    bool known_peer_id(std::uint32_t id) const;
    // The "Ask before receiving" reminder: XFILE_WAITING for the held file.
    void remind_sender();
    // A file announced by the peer and not acknowledged is refused (FILE_CANCEL, or marked in
    // flight when that cannot be sent).
    void refuse_announced_file();
    // Creates the file of `start` and answers FILE_ACK, or refuses it.
    void open_and_acknowledge(Start &start, std::uint64_t filesize, const QString &folder,
                              const std::optional<extension::FileStart> &announced = std::nullopt);
    // The current peer's instance id, or empty.
    QByteArray peer_instance() const;
    // A file or empty folder of a tree sent by the peer: its folders made below `folder`
    // (the tree's own folder chosen once per tree), and `resume` pointed at them. Returns
    // the folder to create the file in (for an empty folder: the folder itself), or empty
    // with start.error set.
    QString make_tree_folders(Start &start, const extension::FileStart &announced,
                              const QString &folder, ResumeFrom &resume);
    // An empty folder of a tree has been made: acknowledged, and confirmed at its XFILE_END.
    void acknowledge_folder(Start &start, const QString &path);
    End folder_end(const extension::FileDigest &end);

    ReceiveSlot slot;
    std::optional<Offer> offer; // a FILE_START held for the user's answer
    SendRegistry sends;
    DirectSocketPtr sock;
    std::optional<extension::Capabilities> peer_caps;
    std::map<int, Awaiting> awaiting;
    std::shared_ptr<ResumeRecords> records;
    std::map<int, ResumeKey> receive_keys; // the record of each file received with one
    std::set<int> lost_confirmations;      // ended with the connection, reported later
    std::deque<std::uint32_t> peer_ids;    // the last few, newest last
    // The folder made for each tree the peer sent (its instance id and tree id): every file
    // of one sending arrives in one folder, "photos (1)" when "photos" was taken already.
    // Kept for the program's run, so that the rest of a tree follows a reconnect.
    std::map<std::pair<QByteArray, std::uint32_t>, QString> tree_roots;
    // Empty folders acknowledged and awaiting their XFILE_END, by the sender's id.
    struct FolderEntry {
        int transfer_id;
        QString name;
        QString path;
    };
    std::map<std::uint32_t, FolderEntry> folder_entries;
    QTimer waiting_timer;
    int next_id = 0;
    // When the file coming in last showed its progress.
    QElapsedTimer progress_clock;
};
