#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include "net/extension_packet.h"
#include "transfer/accept_all.h"
#include "transfer/receive_queue_log.h"
#include "transfer/transfer_session.h"

// The peer's file packets and the file writer's reports, as they arrive: the session decides
// what each does, the console is told, and what there is to show comes out as a signal. Holds
// the download folder and "Accept all" for the files the peer offers. Nothing here touches a
// widget. Also keeps the chat's account of the queues that the peer announces. GUI thread only.
class FileExchange : public QObject {
    Q_OBJECT
public:
    FileExchange(TransferSession &session, const QString &download_folder,
                 QObject *parent = nullptr);

    // Where received files go.
    const QString &download_folder() const { return folder; }
    void set_download_folder(const QString &download_folder) { folder = download_folder; }
    AcceptAll &accept_all() { return accept_all_state; }
    const AcceptAll &accept_all() const { return accept_all_state; }
    // Whether a file the peer offers now waits for the user's answer; asked at each offer.
    void set_hold_rule(std::function<bool()> rule) { hold_rule = std::move(rule); }
    // The chat's lines for the peer's queues; told of each file's row as it ends.
    ReceiveQueueLog &receive_queue_log() { return queue_log; }
    // The file belongs to a queue being received (or the last one): its end has no chat
    // line of its own.
    bool in_queue(int transfer_id) const { return queue_log.in_queue(transfer_id); }
    // The connection ends: a queue still arriving ends with it.
    void connection_ended() { queue_log.connection_ended(); }
    // The program is stopping: nothing that arrives from here on changes anything.
    void shut_down() { stopped = true; }

    // The basic protocol's file packets.
    void handle_file_start(const QString &filename, quint64 filesize);
    void handle_file_chunk(const QByteArray &data);
    void handle_file_progress();
    void handle_file_end();
    void handle_file_cancel();
    void handle_file_ack();
    // The file writer's reports: a file handed over by its FILE_END is closed, or a write of
    // the file being received failed.
    void handle_file_written(int transfer_id, const QString &error);
    void handle_write_failed(int transfer_id, const QString &error);
    // The extension's file packets (a peer that speaks it names each file by its id).
    void handle_xfile_start(const extension::FileStart &start);
    void handle_xfile_ack(const extension::FileAck &ack);
    void handle_xfile_waiting(quint32 id);
    void handle_xfile_end(const extension::FileDigest &end);
    void handle_xfile_cancel(const extension::FileCancel &cancel);
    void handle_xfile_confirm(const extension::FileConfirm &confirm);
    void handle_xfile_prefix(const extension::FileDigest &prefix);
    // The sender's word on its queue: started, grown or ended.
    void handle_xqueue(const extension::QueueState &queue);
    // The writer found a resumed part not to be the beginning of the sender's file.
    void handle_prefix_mismatch(int transfer_id, const QString &why);
    // The file writer's report on a confirmed file: renamed from its ".part", or not.
    void handle_part_written(int transfer_id, const QString &error, const QByteArray &digest,
                             bool same, const QString &path);

signals:
    // A file announced by the peer, held for the user's answer or started.
    void file_announced(const TransferSession::Start &start, quint64 filesize);
    // Time to show how far the file coming in is.
    void receive_progress(int transfer_id, std::uint64_t received, std::uint64_t size);
    // A file of the basic protocol has been received whole.
    void file_received(const TransferSession::End &ended);
    // A confirmed file (or empty folder) has ended, received or not.
    void verified_end(const TransferSession::End &ended);
    // A transfer has failed; `reason` is its row's text after "Failed: ".
    void transfer_failed(int transfer_id, const QString &reason);
    // The sender gave up on a file still waiting for the user's answer.
    void offer_withdrawn(int transfer_id);
    // The sender cancelled the file being received (its row, if it has one, ends with
    // `reason`).
    void cancelled_by_peer(std::optional<int> transfer_id, const QString &reason);
    // The receiver's word on a file that we sent whole.
    void confirmed(const TransferSession::Confirmation &confirmation);

private:
    // A file the peer offers: its files are still coming; whether it is held for an answer.
    bool file_offered();
    // A file offered by the peer has its row: counted for the queue log, then shown.
    void announce(const TransferSession::Start &start, quint64 filesize);
    // A confirmed file (or empty folder) that has ended: said on the console and reported.
    void end_verified(const TransferSession::End &ended);
    // Shows how far the file coming in is, and looks again a little later: the chunks that
    // arrive after the last one shown (a stream that stalls on a full disk) are then shown
    // too, without a timer that runs while nothing comes in.
    void show_progress(const TransferSession::Chunk &chunk);
    void catch_up_progress();

    TransferSession &session;
    QString folder;
    AcceptAll accept_all_state;
    std::function<bool()> hold_rule;
    ReceiveQueueLog queue_log;
    bool stopped = false;
    QTimer progress_catch_up;
    std::uint64_t shown_bytes = 0;
    int shown_id = -1;
};
