#include "app/quillmoor.h"

#include <algorithm>
#include <exception>
#include <string_view>

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>

#include "ui/ui_hooks.h"
#include "common/console.h"
#include "common/format_file_size.h"
#include "common/settings_store.h"
#include "transfer/file_transfer_manager.h"
#include "transfer/receive_slot.h"
#include "transfer/receive_names.h"
#include "transfer/transfer_groups.h"

namespace {

void send_empty(const DirectSocketPtr &sock, DataPacketType type)
{
    if (!sock)
        throw std::runtime_error("Not connected");
    sock->post_data(std::string_view(), type);
}

} // namespace

QGroupBox *build_download_group(Quillmoor &window)
{
    auto *group = new QGroupBox(QStringLiteral("Download Folder"));
    auto *layout = new QHBoxLayout(group);
    window.download_path_input = new QLineEdit(window.download_directory);
    window.download_path_input->setReadOnly(true);
    window.download_path_input->setAccessibleName(QStringLiteral("Download Folder"));
    layout->addWidget(window.download_path_input, 1);
    auto *browse = new QPushButton(QStringLiteral("Browse..."));
    QObject::connect(browse, &QPushButton::clicked, &window, &Quillmoor::browse_download_folder);
    layout->addWidget(browse);
    return group;
}

void Quillmoor::browse_download_folder()
{
    const QString folder = ui_hooks::get_existing_directory(
        this, QStringLiteral("Select Download Folder"), download_directory);
    if (folder.isEmpty())
        return;
    download_directory = folder;
    download_path_input->setText(folder);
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
    const std::uint64_t done = receive_slot.bytes_received();
    const auto size = transfer_sizes.find(transfer_id);
    const std::uint64_t total = size != transfer_sizes.end() ? size->second : receive_slot.size();
    update_transfer_progress(
        transfer_id, done, total,
        QStringLiteral("Receiving %1 / %2").arg(format_file_size(done), format_file_size(total)));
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
    append_chat_line(QStringLiteral("<span style='color: green;'>--- Received: %1 ---</span>")
                         .arg(receive_slot.name().toHtmlEscaped()));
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
        append_chat_line(
            QStringLiteral("<span style='color: red;'>--- Transfer cancelled by peer ---</span>"));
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
