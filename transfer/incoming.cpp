/*
 * Builds the download folder row and turns the peer's file messages into what the user sees. Each
 * message handler returns at once when stopped is set, and otherwise passes the message to
 * transfer_session. The answers to start, chunk, end and cancel decide what happens to the table
 * row, the console and the chat. The transfer id in them ties later messages to the row that
 * handle_file_start added.
 */
#include "app/quillmoor.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>

#include "ui/ui_hooks.h"
#include "common/console.h"
#include "common/format_file_size.h"
#include "common/settings_store.h"
#include "transfer/transfer_groups.h"

QGroupBox *build_download_group(Quillmoor &window)
{
    auto *group = new QGroupBox(QStringLiteral("Download Folder"));
    auto *layout = new QHBoxLayout(group);
    window.download_path_input = new QLineEdit(window.download_directory);
    // Read-only, so that the path changes through browse_download_folder alone, which keeps this
    // field, download_directory and the stored setting equal.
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
    // An empty answer means the dialog was cancelled: folder, field and setting stay as they are.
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
    const TransferSession::Start start =
        transfer_session.file_start(filename, filesize, download_directory);
    console_line(
        QStringLiteral("FILE RECEIVE: %1 (%2)").arg(start.name, format_file_size(filesize)));
    // The row is added before start.ok is looked at, so that a file refused at its start also has
    // a row for complete_transfer to mark as failed. It shows the session's name for the file,
    // which may differ from the announced one.
    add_transfer_to_table(start.transfer_id, QStringLiteral("Receive"), start.name, filesize);
    if (start.ok) {
        console_line(QStringLiteral("FILE RECEIVE: ACK sent"));
        return;
    }
    console_line(QStringLiteral("FILE RECEIVE: Error: ") + start.error);
    complete_transfer(start.transfer_id, false, start.error);
}

void Quillmoor::handle_file_chunk(const QByteArray &data)
{
    if (stopped)
        return;
    const TransferSession::Chunk chunk = transfer_session.file_chunk(data);
    if (chunk.kind == TransferSession::Chunk::Ignored)
        return;
    const int transfer_id = chunk.transfer_id;
    if (chunk.kind == TransferSession::Chunk::Failed) {
        complete_transfer(transfer_id, false, chunk.error);
        return;
    }
    const std::uint64_t done = chunk.bytes_received;
    const auto size = transfer_sizes.find(transfer_id);
    // The size recorded for the row wins; the announced size is used only when the row has none.
    const std::uint64_t total = size != transfer_sizes.end() ? size->second : chunk.announced_size;
    update_transfer_progress(
        transfer_id, done, total,
        QStringLiteral("Receiving %1 / %2").arg(format_file_size(done), format_file_size(total)));
}

void Quillmoor::handle_file_end()
{
    if (stopped)
        return;
    const TransferSession::End ended = transfer_session.file_end();
    if (ended.kind == TransferSession::End::Ignored)
        return;
    if (ended.kind == TransferSession::End::Failed) {
        complete_transfer(ended.transfer_id, false, ended.error);
        return;
    }
    complete_transfer(ended.transfer_id, true);
    // The chat line is HTML and the name comes from the peer, so it is escaped: an angle bracket
    // or ampersand in it shows as text instead of becoming markup.
    append_chat_line(QStringLiteral("<span style='color: green;'>--- Received: %1 ---</span>")
                         .arg(ended.name.toHtmlEscaped()));
    ui_hooks::alert(this);
}

void Quillmoor::handle_file_cancel()
{
    if (stopped)
        return;
    const TransferSession::PeerCancel cancel = transfer_session.file_cancel();
    if (cancel.kind != TransferSession::PeerCancel::FileCancelled)
        return;
    // A cancel may come without a transfer id. There is then no row to end, but the chat still
    // tells of it.
    if (cancel.transfer_id)
        complete_transfer(*cancel.transfer_id, false, QStringLiteral("Cancelled by sender"));
    append_chat_line(
        QStringLiteral("<span style='color: red;'>--- Transfer cancelled by peer ---</span>"));
}

void Quillmoor::handle_file_ack()
{
    if (stopped)
        return;
    // Printed before the worker is woken, whose own lines follow it.
    console_line(QStringLiteral("Received FILE_ACK"));
    transfer_session.file_ack();
}
