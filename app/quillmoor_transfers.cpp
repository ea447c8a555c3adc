#include "app/quillmoor.h"

#include <exception>
#include <string_view>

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
    if (FileTransferManager *worker = send_registry.take(transfer_id, 5000))
        retired_threads.release(worker);
}

void Quillmoor::cancel_transfer(int transfer_id)
{
    if (!transfers_table->has_row(transfer_id))
        return;
    if (FileTransferManager *worker = send_registry.find(transfer_id))
        worker->cancel();

    // The sender stops at this; the rest of the file's packets are dropped on arrival.
    if (receive_slot.drop(transfer_id))
        send_receiver_cancel();
    transfers_table->mark_cancelled(transfer_id);
}

bool Quillmoor::send_registered() const
{
    return !send_registry.empty();
}

void Quillmoor::send_receiver_cancel()
{
    // FILE_CANCEL names no direction. While a send of ours is announced (its FILE_START on the
    // wire, its end not yet), the peer is receiving from us and would take the cancel for the
    // end of our file: then the rest of the peer's file is only dropped here.
    if (send_registry.any_running() || !peer_socket())
        return;
    try {
        peer_socket()->post_data(std::string_view(), DataPacketType::FILE_CANCEL);
    } catch (const std::exception &) {
        // The connection is gone; its loss is reported by the packet listener.
    }
}

DirectSocketPtr Quillmoor::peer_socket() const
{
    return peer_connection ? peer_connection->socket() : nullptr;
}

void Quillmoor::set_status(const QString &text)
{
    connection_panel->set_status(text);
}
