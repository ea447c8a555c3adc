/*
 * Turns the checked outcome of a file into its row's state, log lines and notices.
 * show_verified_end handles the receiving side and show_confirmation the sending side; both put a
 * digest on the row before settling its status, and both report a failure through
 * complete_transfer.
 */
#include "app/quillmoor.h"

#include "app/desktop_notifier.h"
#include "common/console.h"
#include "connection/chat_tab.h"
#include "transfer/sha256.h"
#include "transfer/transfers_table.h"
#include "ui/ui_hooks.h"

// What the extension's confirmed files came to, on either side: the rows, the console and the
// chat.

namespace {

const QString DIFFERS = QStringLiteral("the received copy differs");

QString digest_tooltip(const extension::Digest &digest)
{
    return digest_text(digest, true);
}

} // namespace

void Quillmoor::show_verified_end(const TransferSession::End &ended)
{
    if (ended.digest)
        transfers_table->set_digest(ended.transfer_id, digest_tooltip(*ended.digest));
    // Any kind but Received counts as a failure, so the saved path, the chat line and the alerts
    // below belong to received files only.
    if (ended.kind != TransferSession::End::Received) {
        complete_transfer(ended.transfer_id, false, ended.error);
        return;
    }
    transfers_table->set_saved_path(ended.transfer_id, ended.path);
    complete_transfer(ended.transfer_id, true);
    // A queue's files are told in the chat by the queue's own lines.
    if (!file_exchange.in_queue(ended.transfer_id))
        chat_tab->show_notice(QStringLiteral("green"), QStringLiteral("Received: ") + ended.name);
    // Reached for queued files too: a queue of five received files gives five alerts but no chat
    // line from here.
    ui_hooks::alert(this);
    notifier->file_received(ended.name);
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
        // Both digests go to the console, while the row carries just the short reason.
        console_line(QStringLiteral("FILE SEND: The received copy differs - sent %1, received %2")
                         .arg(ours, digest_text(confirmation.theirs)));
        complete_transfer(id, false, DIFFERS);
        break;
    case TransferSession::Confirmation::Refused:
        complete_transfer(id, false, confirmation.reason);
        break;
    // No verdict came back, so the row ends with its own text instead of going through
    // complete_transfer as a failure.
    case TransferSession::Confirmation::NotConfirmed:
        console_line(QStringLiteral("FILE SEND: Sent, not confirmed (connection lost) - ") + ours);
        transfers_table->end_with(id, QStringLiteral("Sent, not confirmed (connection lost)"));
        break;
    }
}
