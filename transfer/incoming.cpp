#include "app/quillmoor.h"

#include <algorithm>
#include <exception>
#include <string_view>

#include <QFile>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>

#include "app/ui_hooks.h"
#include "common/console.h"
#include "common/format_file_size.h"
#include "net/socket_listener.h"
#include "transfer/exclusive_file.h"
#include "transfer/file_transfer_manager.h"
#include "transfer/receive_names.h"
#include "transfer/transfer_groups.h"

namespace {

// File packets that an earlier connection's listener queued before it stopped belong to
// that connection, not to the current one.
bool from_old_listener(QObject *sender, SocketListener *current)
{
    auto *listener = qobject_cast<SocketListener *>(sender);
    return listener && listener != current;
}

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
    settings->setValue(QStringLiteral("download_directory"), folder);
}

void Quillmoor::handle_file_start(const QString &filename, quint64 filesize)
{
    const SocketListener::Handled handled(sender());
    if (stopped || from_old_listener(sender(), listener_thread))
        return;
    const QString name = receive_names::final_component(filename);
    console_line(QStringLiteral("FILE RECEIVE: %1 (%2)").arg(name, format_file_size(filesize)));
    const int transfer_id = next_transfer_id++;
    current_transfer_id = transfer_id;
    add_transfer_to_table(transfer_id, QStringLiteral("Receive"), name, filesize);
    incoming_filename = name;
    incoming_filesize = filesize;
    incoming_bytes_received = 0;

    // A new file supersedes the earlier one whether or not it can be created: chunks from
    // now on belong to the new file.
    if (incoming_file)
        incoming_file->close();
    incoming_file.reset();
    receiving_file = false;
    peer_file_in_flight.reset();

    try {
        ExclusiveFile target =
            create_exclusive_file(download_directory, receive_names::safe_name(name));
        incoming_file = std::move(target.file);
        receiving_file = true;
        send_empty(current_peer_socket, DataPacketType::FILE_ACK);
        peer_file_in_flight = current_peer_socket;
        console_line(QStringLiteral("FILE RECEIVE: ACK sent"));
    } catch (const std::exception &e) {
        const QString error = QString::fromUtf8(e.what());
        console_line(QStringLiteral("FILE RECEIVE: Error: ") + error);
        complete_transfer(transfer_id, false, error);
    }
}

void Quillmoor::handle_file_chunk(const QByteArray &data)
{
    const SocketListener::Handled handled(sender());
    if (stopped || from_old_listener(sender(), listener_thread))
        return;
    if (!receiving_file || !incoming_file || !current_transfer_id)
        return;

    const int transfer_id = *current_transfer_id;
    // A short write (a disk filling up within the chunk) leaves no error behind; writing the
    // rest again meets the system's own error, so that the row can name it.
    qint64 written = 0;
    while (written < data.size()) {
        const qint64 n = incoming_file->write(data.constData() + written, data.size() - written);
        if (n <= 0)
            break;
        written += n;
    }
    if (written != data.size()) {
        // A file with a hole is not a received file: end it here and stop the sender.
        QString error = incoming_file->errorString();
        incoming_file->close();
        incoming_file.reset();
        receiving_file = false;
        complete_transfer(transfer_id, false, error);
        send_receiver_cancel();
        return;
    }
    incoming_bytes_received += static_cast<std::uint64_t>(data.size());

    const auto size = transfer_sizes.find(transfer_id);
    const std::uint64_t total = size != transfer_sizes.end() ? size->second : incoming_filesize;
    update_transfer_progress(
        transfer_id, incoming_bytes_received, total,
        QStringLiteral("Receiving %1 / %2")
            .arg(format_file_size(incoming_bytes_received), format_file_size(total)));
}

void Quillmoor::handle_file_end()
{
    const SocketListener::Handled handled(sender());
    if (stopped || from_old_listener(sender(), listener_thread))
        return;
    peer_file_in_flight.reset();
    if (!receiving_file || !incoming_file)
        return;

    const bool flushed = incoming_file->flush();
    incoming_file->close();
    const bool ok = flushed && incoming_file->error() == QFileDevice::NoError;
    const QString error = incoming_file->errorString();
    incoming_file.reset();
    receiving_file = false;
    if (!current_transfer_id)
        return;
    if (!ok) {
        complete_transfer(*current_transfer_id, false, error);
        return;
    }
    complete_transfer(*current_transfer_id, true);
    append_chat_line(QStringLiteral("<span style='color: green;'>--- Received: %1 ---</span>")
                         .arg(incoming_filename.toHtmlEscaped()));
    ui_hooks::alert(this);
}

void Quillmoor::handle_file_cancel()
{
    const SocketListener::Handled handled(sender());
    if (stopped || from_old_listener(sender(), listener_thread))
        return;
    if (receiving_file && incoming_file) {
        peer_file_in_flight.reset();
        incoming_file->close();
        incoming_file.reset();
        receiving_file = false;
        if (current_transfer_id)
            complete_transfer(*current_transfer_id, false, QStringLiteral("Cancelled by sender"));
        append_chat_line(
            QStringLiteral("<span style='color: red;'>--- Transfer cancelled by peer ---</span>"));
        return;
    }
    // The end of a file that this side dropped: the peer's own stop, not a cancel of ours.
    const DirectSocketPtr in_flight = peer_file_in_flight.lock();
    if (in_flight && in_flight == current_peer_socket) {
        peer_file_in_flight.reset();
        return;
    }
    // Otherwise the peer, as receiver, has dropped the file that this side is streaming.
    for (auto it = transfer_managers.rbegin(); it != transfer_managers.rend(); ++it) {
        FileTransferManager *worker = it->second;
        if (worker->isRunning() && worker->is_ack_received()) {
            worker->cancel_by_receiver();
            return;
        }
    }
}

void Quillmoor::handle_file_ack()
{
    const SocketListener::Handled handled(sender());
    if (stopped || from_old_listener(sender(), listener_thread))
        return;
    console_line(QStringLiteral("Received FILE_ACK"));
    FileTransferManager *waiting = nullptr;
    for (const auto &entry : transfer_managers) {
        if (entry.second->isRunning() && !entry.second->is_ack_received())
            waiting = entry.second;
    }
    if (waiting)
        waiting->acknowledge_received();
    else if (transfer_manager)
        transfer_manager->acknowledge_received();
}

void Quillmoor::send_receiver_cancel()
{
    // FILE_CANCEL names no direction. While a send of ours is announced (its FILE_START on the
    // wire, its end not yet), the peer is receiving from us and would take the cancel for the
    // end of our file: then the rest of the peer's file is only dropped here.
    const bool own_send_announced =
        std::any_of(transfer_managers.begin(), transfer_managers.end(),
                    [](const auto &entry) { return entry.second->isRunning(); });
    if (own_send_announced || !current_peer_socket)
        return;
    try {
        current_peer_socket->post_data(std::string_view(), DataPacketType::FILE_CANCEL);
    } catch (const std::exception &) {
        // The connection is gone; its loss is reported by the packet listener.
    }
}
