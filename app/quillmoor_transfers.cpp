#include "app/quillmoor.h"

#include "connection/connection_panel.h"
#include "connection/peer_connection.h"
#include "transfer/file_transfer_manager.h"
#include "transfer/transfers_table.h"

void Quillmoor::add_transfer_to_table(int transfer_id, const QString &direction,
                                      const QString &filename, std::uint64_t size)
{
    transfers_table->add(transfer_id, direction, filename, size, file_exchange.download_folder());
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
    if (!transfers_table->has_row(transfer_id) || transfers_table->finished(transfer_id))
        return;
    // A send, queued or running, is the queue's to end.
    if (send_queue.cancel_send(transfer_id))
        return;
    // The file being received is dropped; the sender is told.
    transfer_session.cancel(transfer_id);
    transfers_table->mark_cancelled(transfer_id);
}

DirectSocketPtr Quillmoor::peer_socket() const
{
    return peer_connection ? peer_connection->socket() : nullptr;
}

void Quillmoor::set_status(const QString &text)
{
    connection_panel->set_status(text);
}
