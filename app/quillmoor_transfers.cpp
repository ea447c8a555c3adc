#include "app/quillmoor.h"

#include "connection/connection_panel.h"
#include "connection/peer_connection.h"
#include "transfer/file_transfer_manager.h"
#include "transfer/transfers_table.h"

void Quillmoor::add_transfer_to_table(int transfer_id, const QString &direction,
                                      const QString &filename, std::uint64_t size)
{
    transfers_table->add(transfer_id, direction, filename, size, download_directory);
}

void Quillmoor::update_transfer_progress(int transfer_id, std::uint64_t done, std::uint64_t total,
                                         const QString &status)
{
    transfers_table->update_progress(transfer_id, done, total, status);
}

void Quillmoor::complete_transfer(int transfer_id, bool success, const QString &message)
{
    if (!transfers_table->has_row(transfer_id))
        return;
    transfers_table->complete(transfer_id, success, message);
    // The end signal is the worker's last act, so this wait is normally short.
    if (FileTransferManager *worker = transfer_session.take_send(transfer_id, 5000))
        retired_threads.release(worker);
}

void Quillmoor::cancel_transfer(int transfer_id)
{
    if (!transfers_table->has_row(transfer_id))
        return;
    if (send_queue.remove(transfer_id)) {
        transfers_table->end_with(transfer_id, QStringLiteral("Cancelled"));
        update_send_button();
        return;
    }
    const TransferSession::Cancel cancel = transfer_session.cancel(transfer_id);
    // Too late once the send's FILE_END is on its way: its row turns "Complete" at once.
    if (cancel.too_late)
        return;
    // A send's row ends when its worker reports its end.
    transfers_table->mark_cancelled(transfer_id, !cancel.send_cancelled);
}

bool Quillmoor::send_registered() const
{
    return transfer_session.any_send_registered();
}

DirectSocketPtr Quillmoor::peer_socket() const
{
    return peer_connection ? peer_connection->socket() : nullptr;
}

void Quillmoor::set_status(const QString &text)
{
    connection_panel->set_status(text);
}
