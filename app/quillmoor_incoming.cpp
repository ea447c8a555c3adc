#include "app/quillmoor.h"

#include <algorithm>
#include <exception>
#include <string_view>

#include "common/console.h"
#include "common/format_file_size.h"
#include "common/settings_store.h"
#include "connection/chat_tab.h"
#include "transfer/file_transfer_manager.h"
#include "transfer/file_transfer_tab.h"
#include "transfer/receive_names.h"
#include "transfer/receive_slot.h"
#include "transfer/transfers_table.h"
#include "ui/ui_hooks.h"

namespace {

void send_empty(const DirectSocketPtr &sock, DataPacketType type)
{
    if (!sock)
        throw std::runtime_error("Not connected");
    sock->post_data(std::string_view(), type);
}

} // namespace

void Quillmoor::browse_download_folder()
{
    const QString folder = ui_hooks::get_existing_directory(
        this, QStringLiteral("Select Download Folder"), download_directory);
    if (folder.isEmpty())
        return;
    download_directory = folder;
    file_transfer_tab->show_download_folder(folder);
    settings->set_download_directory(folder);
}

void Quillmoor::handle_file_start(const QString &filename, quint64 filesize)
{
    if (stopped)
        return;
    const QString name = receive_names::final_component(filename);
    console_line(QStringLiteral("FILE RECEIVE: %1 (%2)").arg(name, format_file_size(filesize)));
    const int transfer_id = next_transfer_id++;
    add_transfer_to_table(transfer_id, QStringLiteral("Receive"), name, filesize);

    const ReceiveSlot::Begin opened =
        receive_slot.begin(transfer_id, name, filesize, download_directory);
    QString error = opened.error;
    if (opened.opened) {
        try {
            send_empty(peer_socket(), DataPacketType::FILE_ACK);
            receive_slot.mark_in_flight(peer_socket());
            console_line(QStringLiteral("FILE RECEIVE: ACK sent"));
            return;
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
        }
    }
    console_line(QStringLiteral("FILE RECEIVE: Error: ") + error);
    complete_transfer(transfer_id, false, error);
}

void Quillmoor::handle_file_chunk(const QByteArray &data)
{
    if (stopped)
        return;
    const ReceiveSlot::Write written = receive_slot.write(data);
    if (written.kind == ReceiveSlot::Write::Ignored)
        return;
    const int transfer_id = written.transfer_id;
    if (written.kind == ReceiveSlot::Write::Failed) {
        // A file with a hole is not a received file: it has ended; the sender is stopped.
        complete_transfer(transfer_id, false, written.error);
        send_receiver_cancel();
        return;
    }
    transfers_table->show_progress(transfer_id, QStringLiteral("Receiving"),
                                   receive_slot.bytes_received(), receive_slot.size());
}

void Quillmoor::handle_file_end()
{
    if (stopped)
        return;
    const ReceiveSlot::End ended = receive_slot.end();
    if (ended.kind == ReceiveSlot::End::Ignored)
        return;
    if (ended.kind == ReceiveSlot::End::Failed) {
        complete_transfer(ended.transfer_id, false, ended.error);
        return;
    }
    complete_transfer(ended.transfer_id, true);
    chat_tab->show_notice(QStringLiteral("green"),
                          QStringLiteral("Received: ") + receive_slot.name());
    ui_hooks::alert(this);
}

void Quillmoor::handle_file_cancel()
{
    if (stopped)
        return;
    const ReceiveSlot::PeerCancel cancel = receive_slot.peer_cancel(peer_socket());
    if (cancel.kind == ReceiveSlot::PeerCancel::FileCancelled) {
        if (cancel.transfer_id)
            complete_transfer(*cancel.transfer_id, false, QStringLiteral("Cancelled by sender"));
        chat_tab->show_notice(QStringLiteral("red"), QStringLiteral("Transfer cancelled by peer"));
        return;
    }
    // The end of a file that this side dropped: the peer's own stop, not a cancel of ours.
    if (cancel.kind == ReceiveSlot::PeerCancel::DroppedFileEnded)
        return;
    // Otherwise the peer, as receiver, has dropped the file that this side is streaming.
    send_registry.cancel_by_receiver();
}

void Quillmoor::handle_file_ack()
{
    if (stopped)
        return;
    console_line(QStringLiteral("Received FILE_ACK"));
    send_registry.route_ack();
}
