#include "app/quillmoor.h"

#include "app/desktop_notifier.h"
#include "common/console.h"
#include "connection/chat_tab.h"
#include "transfer/file_transfer_tab.h"
#include "transfer/held_file.h"
#include "transfer/sha256.h"
#include "transfer/transfers_table.h"
#include "ui/ui_hooks.h"

// The file packets of a peer that speaks the extension. Each names its file by the sender's
// transfer id; the session decides, the window shows.

namespace {

const QString DIFFERS = QStringLiteral("the received copy differs");

QString digest_tooltip(const extension::Digest &digest)
{
    return digest_text(digest, true);
}

} // namespace

void Quillmoor::handle_xfile_start(const extension::FileStart &start)
{
    if (stopped)
        return;
    accept_all.file_offered();
    show_announced_file(
        transfer_session.xfile_start(start, download_directory, hold_offered_file()), start.size);
}

void Quillmoor::handle_xfile_ack(const extension::FileAck &ack)
{
    if (stopped)
        return;
    console_line(QStringLiteral("Received XFILE_ACK #%1").arg(ack.id));
    transfer_session.xfile_ack(ack);
}

void Quillmoor::handle_xfile_waiting(quint32 id)
{
    if (stopped)
        return;
    transfer_session.xfile_waiting(id);
}

void Quillmoor::handle_xfile_end(const extension::FileDigest &end)
{
    if (stopped)
        return;
    // A file's row ends once the writer has closed and checked it (handle_part_written); an
    // empty folder's at once.
    show_verified_end(transfer_session.xfile_end(end));
}

void Quillmoor::handle_part_written(int transfer_id, const QString &error, const QByteArray &digest,
                                    bool same, const QString &path)
{
    if (stopped)
        return;
    show_verified_end(transfer_session.xfile_written(transfer_id, error, digest, same, path));
}

void Quillmoor::show_verified_end(const TransferSession::End &ended)
{
    if (ended.kind == TransferSession::End::Ignored ||
        ended.kind == TransferSession::End::Finishing)
        return;
    if (ended.digest)
        transfers_table->set_digest(ended.transfer_id, digest_tooltip(*ended.digest));
    switch (ended.kind) {
    case TransferSession::End::Received:
        transfers_table->set_saved_path(ended.transfer_id, ended.path);
        console_line(QStringLiteral("FILE RECEIVE: Verified - ") + digest_text(*ended.digest));
        complete_transfer(ended.transfer_id, true);
        if (!receive_queue_log.in_queue(ended.transfer_id))
            chat_tab->show_notice(QStringLiteral("green"),
                                  QStringLiteral("Received: ") + ended.name);
        ui_hooks::alert(this);
        notifier->file_received(ended.name);
        break;
    case TransferSession::End::Differs:
        console_line(QStringLiteral("FILE RECEIVE: The received copy differs - ") +
                     (ended.digest ? digest_text(*ended.digest) : QString()));
        complete_transfer(ended.transfer_id, false, ended.error);
        break;
    default:
        complete_transfer(ended.transfer_id, false, ended.error);
        break;
    }
}

void Quillmoor::handle_xfile_cancel(const extension::FileCancel &cancel)
{
    if (stopped)
        return;
    const TransferSession::PeerCancel result = transfer_session.xfile_cancel(cancel);
    switch (result.kind) {
    case TransferSession::PeerCancel::OfferWithdrawn:
        held_file::end(*transfers_table, *result.transfer_id, held_file::Ending::WithdrawnBySender);
        break;
    case TransferSession::PeerCancel::FileCancelled:
        if (result.transfer_id)
            complete_transfer(*result.transfer_id, false, result.reason);
        if (!result.transfer_id || !receive_queue_log.in_queue(*result.transfer_id))
            chat_tab->show_notice(QStringLiteral("red"),
                                  QStringLiteral("Transfer cancelled by peer"));
        break;
    case TransferSession::PeerCancel::SentFileRefused:
        complete_transfer(*result.transfer_id, false, result.reason);
        break;
    default:
        // A running send ends through its worker's report.
        break;
    }
}

void Quillmoor::handle_xfile_prefix(const extension::FileDigest &prefix)
{
    if (stopped)
        return;
    transfer_session.xfile_prefix(prefix);
}

void Quillmoor::handle_prefix_mismatch(int transfer_id, const QString &why)
{
    if (stopped)
        return;
    if (const std::optional<int> ended = transfer_session.prefix_mismatch(transfer_id)) {
        console_line(QStringLiteral("FILE RECEIVE: Not resumed: ") + why);
        complete_transfer(*ended, false,
                          QStringLiteral("the part held here differs; the sender starts again"));
    }
}

void Quillmoor::handle_xfile_confirm(const extension::FileConfirm &confirm)
{
    if (stopped)
        return;
    if (const std::optional<TransferSession::Confirmation> done =
            transfer_session.xfile_confirm(confirm))
        show_confirmation(*done);
}

void Quillmoor::show_confirmation(const TransferSession::Confirmation &confirmation)
{
    const int id = confirmation.transfer_id;
    transfers_table->set_digest(id, digest_tooltip(confirmation.ours));
    const QString ours = digest_text(confirmation.ours);
    switch (confirmation.kind) {
    case TransferSession::Confirmation::Pending:
        transfers_table->mark_sent(id, QStringLiteral("Sent, waiting for confirmation"));
        break;
    case TransferSession::Confirmation::Delivered:
        console_line(QStringLiteral("FILE SEND: Delivered - ") + ours);
        transfers_table->deliver(id, QStringLiteral("Delivered"));
        break;
    case TransferSession::Confirmation::Differs:
        console_line(QStringLiteral("FILE SEND: The received copy differs - sent %1, received %2")
                         .arg(ours, digest_text(confirmation.theirs)));
        complete_transfer(id, false, DIFFERS);
        break;
    case TransferSession::Confirmation::Refused:
        complete_transfer(id, false, confirmation.reason);
        break;
    case TransferSession::Confirmation::NotConfirmed:
        console_line(QStringLiteral("FILE SEND: Sent, not confirmed (connection lost) - ") + ours);
        transfers_table->end_with(id, QStringLiteral("Sent, not confirmed (connection lost)"));
        break;
    }
}
